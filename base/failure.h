#pragma once
// The Console's failures. Peers see a failure as its kind's prefix followed by its message
// ("Bad state: no free port in 9754..9763"); orders are answered with that text, never thrown past
// the dispatcher.
#include <QString>
#include <exception>
#include <string>

class Failure : public std::exception {
public:
    explicit Failure(QString message) : _message(std::move(message)), _utf8(text().toStdString()) {}
    ~Failure() override = default;

    // The message alone (what a reply built from a caught format failure carries).
    const QString &message() const { return _message; }
    // Prefix + message: what a peer sees.
    QString text() const { return prefix() + _message; }
    const char *what() const noexcept override { return _utf8.c_str(); }

    virtual QString prefix() const { return QStringLiteral("Exception: "); }

private:
    QString _message;
    std::string _utf8;

protected:
    // Subclasses call this after construction so what() carries their own prefix.
    void refreshWhat() { _utf8 = text().toStdString(); }
};

// A call at a moment when the object cannot serve it ("Bad state: ").
class StateError : public Failure {
public:
    explicit StateError(QString message) : Failure(std::move(message)) { refreshWhat(); }
    QString prefix() const override { return QStringLiteral("Bad state: "); }
};

// A value the caller passed that cannot be used ("Invalid argument(s): ").
class ArgumentError : public Failure {
public:
    explicit ArgumentError(QString message) : Failure(std::move(message)) { refreshWhat(); }
    QString prefix() const override { return QStringLiteral("Invalid argument(s): "); }
};

// Text that does not have the expected form ("FormatException: ").
class FormatError : public Failure {
public:
    explicit FormatError(QString message) : Failure(std::move(message)) { refreshWhat(); }
    QString prefix() const override { return QStringLiteral("FormatException: "); }
};

// What a peer sees of something thrown: a failure's own text, any other exception as
// "Exception: " + what() (call it inside a catch with std::current_exception()).
inline QString failureText(const std::exception_ptr &thrown)
{
    try {
        std::rethrow_exception(thrown);
    } catch (const Failure &failure) {
        return failure.text();
    } catch (const std::exception &error) {
        return QStringLiteral("Exception: ") + QString::fromUtf8(error.what());
    } catch (...) {
        return QStringLiteral("Exception: unknown failure");
    }
}

#pragma once
// Helpers every Console test binary shares.
//
// The binary gets one application object before the first test runs: QCoreApplication by default;
// a test that needs widgets defines GP_TEST_QT_APP as QApplication before including this header
// (and runs under xvfb or QT_QPA_PLATFORM=offscreen).
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/app_paths.h"
#include "base/run_log.h"

#ifndef GP_TEST_QT_APP
#define GP_TEST_QT_APP QCoreApplication
#endif

// gtest prints a QString as its text.
inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace gp::test {

// The build's install image copied to `to`, as an installation starts: without the logs a test that
// ran the image in place left there.
inline bool copyStageTree(const QString &to)
{
    QDir().mkpath(to);
    if (QProcess::execute(QStringLiteral("cp"),
                          {QStringLiteral("-a"), qEnvironmentVariable("GP_BUILD_DIR") + QStringLiteral("/stage/."), to})
        != 0)
        return false;
    QDir(to + QStringLiteral("/console/logs")).removeRecursively();
    return true;
}

class QtAppEnvironment : public ::testing::Environment {
public:
    void SetUp() override { app(); }

    static QCoreApplication &app()
    {
        static int argc = 1;
        static char name[] = "gp_test";
        static char *argv[] = {name, nullptr};
        if (!QCoreApplication::instance())
            static GP_TEST_QT_APP instance(argc, argv);
        return *QCoreApplication::instance();
    }
};

inline const bool qtAppRegistered = (::testing::AddGlobalTestEnvironment(new QtAppEnvironment), true);

// Processes events until the condition holds or the deadline passes; true when it held.
inline bool waitUntil(const std::function<bool()> &condition, int timeoutMs = 5000)
{
    QtAppEnvironment::app();
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return condition();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (!condition())
            QThread::msleep(1);
    }
    return true;
}

// Whether a developer log file of the run log holds the text.
inline bool devLogHas(const QString &text)
{
    QDir dir(RunLog::folder());
    for (const QString &name : dir.entryList({QStringLiteral("dev-*.log")})) {
        QFile file(dir.filePath(name));
        if (file.open(QIODevice::ReadOnly) && QString::fromUtf8(file.readAll()).contains(text))
            return true;
    }
    return false;
}

// Lets the event loop run for a while (for "nothing else happens" checks, bounded by a deadline).
inline void processEventsFor(int ms)
{
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
}

namespace detail {
template <typename T>
struct TaskState {
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
};
template <>
struct TaskState<void> {
    bool done = false;
    std::exception_ptr error;
};

// Parameters are copied into the coroutine frame, so the state outlives a timed-out wait.
template <typename T>
QCoro::Task<> drive(QCoro::Task<T> task, std::shared_ptr<TaskState<T>> state)
{
    try {
        if constexpr (std::is_void_v<T>)
            co_await std::move(task);
        else
            state->value.emplace(co_await std::move(task));
    } catch (...) {
        state->error = std::current_exception();
    }
    state->done = true;
}
} // namespace detail

// Runs a coroutine to completion on the event loop. A failure thrown by the coroutine is rethrown
// here; a coroutine that does not finish by the deadline fails the test and throws.
template <typename T>
T runTask(QCoro::Task<T> task, int timeoutMs = 5000)
{
    auto state = std::make_shared<detail::TaskState<T>>();
    auto driver = std::make_shared<QCoro::Task<>>(detail::drive<T>(std::move(task), state));
    if (!waitUntil([&] { return state->done; }, timeoutMs)) {
        // Keep the unfinished coroutine alive (leaked) rather than destroy a suspended frame.
        new std::shared_ptr<QCoro::Task<>>(driver);
        ADD_FAILURE() << "coroutine did not finish within " << timeoutMs << " ms";
        throw std::runtime_error("coroutine timed out");
    }
    if (state->error)
        std::rethrow_exception(state->error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*state->value);
}

// A private home for one test: HOME and the XDG folders point into a temporary folder for the
// test's lifetime, and the program seems to run from <home>/app/console/Console.
class TempHome {
public:
    TempHome()
    {
        if (!_dir.isValid())
            throw std::runtime_error("cannot create a temporary home");
        const QString root = _dir.path();
        set("HOME", root);
        set("XDG_CONFIG_HOME", root + QStringLiteral("/config"));
        set("XDG_DATA_HOME", root + QStringLiteral("/data"));
        set("XDG_CACHE_HOME", root + QStringLiteral("/cache"));
        set("XDG_RUNTIME_DIR", root + QStringLiteral("/run"));
        set("APPDATA", root + QStringLiteral("/config"));
        QDir().mkpath(root + QStringLiteral("/run"));
        QDir().mkpath(root + QStringLiteral("/app/console"));
        AppPaths::setProgramPathOverride(root + QStringLiteral("/app/console/Console"));
    }
    ~TempHome()
    {
        AppPaths::setProgramPathOverride(QString());
        for (const auto &[name, old] : _saved) {
            if (old)
                qputenv(name.c_str(), *old);
            else
                qunsetenv(name.c_str());
        }
    }
    TempHome(const TempHome &) = delete;
    TempHome &operator=(const TempHome &) = delete;

    QString path() const { return _dir.path(); }
    QString path(const QString &relative) const { return _dir.path() + QLatin1Char('/') + relative; }

private:
    void set(const char *name, const QString &value)
    {
        if (!_saved.count(name))
            _saved[name] = qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name)) : std::nullopt;
        qputenv(name, value.toUtf8());
    }

    QTemporaryDir _dir;
    std::map<std::string, std::optional<QByteArray>> _saved;
};

} // namespace gp::test

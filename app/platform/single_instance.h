#pragma once
// Keeps the Console to one instance per user: the first start holds a lock file in the runtime
// folder for its whole life and listens on a local socket; a later start hands its arguments to the
// first over that socket (so a link it carries is not lost) and ends.
#include <QLocalServer>
#include <QObject>
#include <QStringList>

#include <memory>

class SingleInstance : public QObject {
    Q_OBJECT
public:
    ~SingleInstance() override;

    struct Claim {
        // Set when this process holds the lock.
        std::unique_ptr<SingleInstance> instance;
        // Another Console holds the lock: this start hands over and ends.
        bool heldElsewhere = false;
        // Neither: the lock file cannot be opened or locked (why); the Console runs without it.
        QString unavailable;
    };
    static Claim acquire();
    // Hands the arguments to the running first instance; true when it took them.
    static bool handOver(const QStringList &arguments, int timeoutMs = 3000);

    static QString lockPath();
    static QString socketPath();

    // Longest message a second start may send.
    static constexpr qint64 kMaxMessageBytes = 64 * 1024;
    // A connection whose message has not come whole by then is dropped.
    static inline int idleTimeoutMs = 5000;

    // The arguments in a second start's message (a JSON array of texts, one line); anything else
    // carries none, and still asks for the raise.
    static QStringList argumentsOf(const QByteArray &message);

signals:
    // A second start asked for this instance, with its arguments.
    void secondStart(const QStringList &arguments);

private:
    explicit SingleInstance(int lockFd);
    bool listen();
    void onConnection();

    int _lockFd;
    QLocalServer _server;
};

#pragma once
// A program the Console starts and watches: started directly with its argument list (never through
// a shell), its output not read, its end reported with the exit code.
#include <QObject>
#include <QProcess>
#include <QStringList>

#include <qcoro/qcorotask.h>

class ChildProcess : public QObject {
    Q_OBJECT
public:
    explicit ChildProcess(QObject *parent = nullptr);
    ~ChildProcess() override;

    // Adds a variable to the environment the program starts with (the Console's own otherwise).
    void setEnvironmentValue(const QString &name, const QString &value);
    // True once the program runs; false with errorString() when it could not be started.
    QCoro::Task<bool> start(const QString &program, const QStringList &arguments);
    QString errorString() const { return _process.errorString(); }
    qint64 pid() const { return _process.processId(); }
    bool running() const { return _process.state() != QProcess::NotRunning; }

    // True when the program has ended within the time.
    QCoro::Task<bool> waitForExit(int timeoutMs);
    // Ends the program at once (it gets no chance to refuse).
    void terminate();

signals:
    void exited(int exitCode);
    // The start either succeeded or failed.
    void startSettled();

private:
    QProcess _process;
    bool _started = false;
};

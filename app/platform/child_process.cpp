#include "platform/child_process.h"

#include "base/signal_wait.h"

ChildProcess::ChildProcess(QObject *parent) : QObject(parent)
{
    _process.setStandardOutputFile(QProcess::nullDevice());
    _process.setStandardErrorFile(QProcess::nullDevice());
    _process.setStandardInputFile(QProcess::nullDevice());
    connect(&_process, &QProcess::finished, this,
            [this](int exitCode, QProcess::ExitStatus) { emit exited(exitCode); });
    connect(&_process, &QProcess::started, this, [this] {
        _started = true;
        emit startSettled();
    });
    connect(&_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            emit startSettled();
    });
}

ChildProcess::~ChildProcess()
{
    _process.disconnect(this);
    if (_process.state() != QProcess::NotRunning) {
        _process.kill();
        _process.waitForFinished(1000);
    }
}

void ChildProcess::setEnvironmentValue(const QString &name, const QString &value)
{
    QProcessEnvironment environment = _process.processEnvironment();
    if (environment.isEmpty())
        environment = QProcessEnvironment::systemEnvironment();
    environment.insert(name, value);
    _process.setProcessEnvironment(environment);
}

QCoro::Task<bool> ChildProcess::start(const QString &program, const QStringList &arguments)
{
    // QProcess executes the program itself with exactly these arguments; no shell sees them.
    _started = false;
    _process.start(program, arguments);
    if (_process.state() == QProcess::Starting)
        co_await SignalWait(-1).on(this, &ChildProcess::startSettled, 0);
    // A program that starts and ends at once has still started.
    co_return _started;
}

QCoro::Task<bool> ChildProcess::waitForExit(int timeoutMs)
{
    if (_process.state() == QProcess::NotRunning)
        co_return true;
    co_await SignalWait(timeoutMs).on(&_process, &QProcess::finished, 0);
    co_return _process.state() == QProcess::NotRunning;
}

void ChildProcess::terminate()
{
    if (_process.state() != QProcess::NotRunning)
        _process.kill();
}

#include "platform/child_process.h"

#include <QPointer>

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
    QPointer<ChildProcess> self(this);
    _started = false;
    _process.start(program, arguments);
    // The wait also ends when this object goes (its owner went away): the caller's frame completes
    // instead of staying suspended for ever, and nothing of this object is read after it.
    if (_process.state() == QProcess::Starting)
        co_await SignalWait(-1).on(this, &ChildProcess::startSettled, 0).on(this, &QObject::destroyed, 1);
    // A program that starts and ends at once has still started.
    co_return self &&_started;
}

QCoro::Task<bool> ChildProcess::waitForExit(int timeoutMs)
{
    QPointer<ChildProcess> self(this);
    if (_process.state() == QProcess::NotRunning)
        co_return true;
    co_await SignalWait(timeoutMs).on(&_process, &QProcess::finished, 0).on(this, &QObject::destroyed, 1);
    // Destroyed meanwhile: the destructor ended the program.
    co_return !self || _process.state() == QProcess::NotRunning;
}

void ChildProcess::terminate()
{
    if (_process.state() != QProcess::NotRunning)
        _process.kill();
}

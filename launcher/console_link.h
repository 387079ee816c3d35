#pragma once
// The launcher's view of the Console of its install tree: the processes running its program, the
// Console's own socket (to bring a running one forward) and the launcher's socket, on which a
// Console started with --via-launcher says it is ready and hears that the splash is done.
#include "splash_machine.h"

#include <QList>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QString>

class ConsoleLink : public QObject, public SplashHost {
public:
    // root: the install tree (the launcher's own folder).
    explicit ConsoleLink(const QString &root, QObject *parent = nullptr);

    // Starts listening on the launcher's socket; false when it cannot.
    bool listen();
    static QString launcherSocketPath();
    static QString consoleSocketPath();

    bool askConsoleForward() override;
    int consoleProcessCount() override;
    bool startConsole() override;
    bool startedConsoleRunning() override;
    bool consoleReady() override { return _ready; }
    ConsoleWindow consoleWindow() override;
    bool areaWindowShown() override;
    void terminateConsoles() override;
    void killConsoles() override;
    void sendSplashDone() override;

    QList<qint64> consoleProcesses() const;

private:
    void _onConnection();
    void _signalAll(int signal);

    QString _program;
    QString _renderer;
    QLocalServer _server;
    QPointer<QLocalSocket> _console;
    qint64 _startedPid = 0;
    bool _ready = false;
};

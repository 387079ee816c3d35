/*
 * Connects to the launcher's socket, sends one line, then blocks until a line comes back, the
 * connection ends or the time runs out.
 */
#include "platform/launcher_handshake.h"

#include "base/run_log.h"
#include "base/app_paths.h"

#include <QDeadlineTimer>
#include <QLocalSocket>

QString LauncherHandshake::socketPath()
{
    return AppPaths::runtimeDir() + QStringLiteral("/glimmerpane-launcher.sock");
}

void LauncherHandshake::run(int waitMs)
{
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    if (!socket.waitForConnected(500))
        return;
    socket.write("ConsoleWindowReady\n");
    socket.waitForBytesWritten(500);
    RunLog::bootMark(QStringLiteral("splash wait"));
    QDeadlineTimer deadline(waitMs);
    // Loops because one wake-up may bring only part of a line; the deadline is shared by all
    // rounds, so trickling bytes cannot extend the wait.
    while (!socket.canReadLine() && socket.state() == QLocalSocket::ConnectedState && !deadline.hasExpired())
        socket.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
    RunLog::bootMark(QStringLiteral("splash done"));
}

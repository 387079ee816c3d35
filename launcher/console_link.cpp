/*
 * Finds, starts, signals and talks to the Console of one install tree. Processes are recognised by
 * comparing their /proc executable link with _program, so a Console run from another folder is
 * neither counted nor signalled. Readiness arrives through the event loop on the launcher's
 * socket, and the connection that reported it later receives SplashDone. Asking a running Console
 * forward uses the Console's socket instead and blocks the caller.
 */
#include "console_link.h"

#include "base/app_paths.h"
#include "desktop_windows.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <cstdio>

#include <signal.h>

namespace {

constexpr int kAskTimeoutMs = 1000;
constexpr qint64 kMaxLineBytes = 256;

// Empty when the process is gone or its link cannot be read.
QString executableOf(qint64 pid)
{
    return QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid));
}

} // namespace

// The paths are made canonical because /proc links name the resolved file; an install folder
// reached through a symlink would otherwise match no process.
ConsoleLink::ConsoleLink(const QString &root, QObject *parent)
    : QObject(parent), _program(QFileInfo(root + QStringLiteral("/console/Console")).canonicalFilePath())
{
    // canonicalFilePath() is empty for a missing file. The plain path keeps _program non-empty, so
    // an unreadable process link cannot equal it.
    if (_program.isEmpty())
        _program = root + QStringLiteral("/console/Console");
    _renderer = QFileInfo(root + QStringLiteral("/renderer/Renderer")).canonicalFilePath();
}

QString ConsoleLink::launcherSocketPath()
{
    return AppPaths::runtimeDir() + QStringLiteral("/glimmerpane-launcher.sock");
}

QString ConsoleLink::consoleSocketPath()
{
    return AppPaths::runtimeDir() + QStringLiteral("/glimmerpane-console.sock");
}

bool ConsoleLink::listen()
{
    AppPaths::makePrivateDir(AppPaths::runtimeDir());
    // A socket file left by a launcher that ended abruptly would make listen() fail. The folder
    // has to exist and the access option has to be set before listening.
    QLocalServer::removeServer(launcherSocketPath());
    _server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&_server, &QLocalServer::newConnection, this, &ConsoleLink::_onConnection);
    return _server.listen(launcherSocketPath());
}

void ConsoleLink::_onConnection()
{
    while (QLocalSocket *socket = _server.nextPendingConnection()) {
        // A closed socket deletes itself, and the QPointer _console then turns null on its own.
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            while (socket->canReadLine()) {
                // The latest connection to send this line becomes the one that gets SplashDone;
                // _ready is not reset when it closes.
                if (socket->readLine(kMaxLineBytes).trimmed() == "ConsoleWindowReady") {
                    _console = socket;
                    _ready = true;
                }
            }
            // What remains after the loop has no line end yet; beyond 256 bytes the connection is
            // dropped rather than buffered further.
            if (socket->bytesAvailable() > kMaxLineBytes)
                socket->abort();
        });
    }
}

// The Console's single-instance socket: an empty argument list only asks it to come forward. A
// Console that answers is healthy, however slow its window is.
bool ConsoleLink::askConsoleForward()
{
    QLocalSocket socket;
    socket.connectToServer(consoleSocketPath());
    if (!socket.waitForConnected(kAskTimeoutMs))
        return false;
    socket.write("[]\n");
    if (!socket.waitForBytesWritten(kAskTimeoutMs))
        return false;
    // The timeout restarts with each piece of data, so it limits the silence between pieces, not
    // the whole wait.
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(kAskTimeoutMs))
            return false;
    }
    const bool answered = socket.readLine(kMaxLineBytes).trimmed() == "ok";
    if (answered)
        std::fprintf(stderr, "[LAUNCHER] running Console asked to come forward\n");
    return answered;
}

QList<qint64> ConsoleLink::consoleProcesses() const
{
    QList<qint64> pids;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        // Entries such as "self" are not numbers and are skipped. Processes whose link this user
        // may not read give an empty path and do not match.
        if (number && executableOf(pid) == _program)
            pids.append(pid);
    }
    return pids;
}

int ConsoleLink::consoleProcessCount()
{
    return int(consoleProcesses().size());
}

bool ConsoleLink::startConsole()
{
    qint64 pid = 0;
    // Detached: the Console outlives the launcher.
    if (!QProcess::startDetached(_program, {QStringLiteral("--via-launcher")}, QDir::currentPath(), &pid)) {
        std::fprintf(stderr, "[LAUNCHER] cannot start %s\n", qPrintable(_program));
        return false;
    }
    _startedPid = pid;
    std::fprintf(stderr, "[LAUNCHER] Console started pid=%lld\n", pid);
    return true;
}

bool ConsoleLink::startedConsoleRunning()
{
    // Comparing the program as well as the pid keeps an unrelated process that was given the same
    // pid from counting as the started Console.
    return _startedPid > 0 && executableOf(_startedPid) == _program;
}

// A window on screen wins at once; a minimised one is only remembered, since a later window in the
// list may still be shown.
SplashHost::ConsoleWindow ConsoleLink::consoleWindow()
{
    ConsoleWindow found = ConsoleWindow::none;
    for (const DesktopWindow &window : desktopWindows()) {
        if (!(window.viewable || window.minimised) || window.pid <= 0 || executableOf(window.pid) != _program)
            continue;
        if (window.viewable)
            return ConsoleWindow::shown;
        if (window.minimised)
            found = ConsoleWindow::minimised;
    }
    return found;
}

// Without the _renderer test, a missing renderer would match windows that give no pid: both paths
// would be empty and so equal.
bool ConsoleLink::areaWindowShown()
{
    for (const DesktopWindow &window : desktopWindows()) {
        if (window.viewable
            && (window.title.startsWith("GPArea-") || (!_renderer.isEmpty() && executableOf(window.pid) == _renderer)))
            return true;
    }
    return false;
}

void ConsoleLink::_signalAll(int signal)
{
    // The process list is read anew for each signal, so pids found for SIGTERM are not reused for
    // SIGKILL.
    for (const qint64 pid : consoleProcesses()) {
        std::fprintf(stderr, "[LAUNCHER] Console pid=%lld does not answer, signal %d\n", pid, signal);
        ::kill(pid_t(pid), signal);
    }
}

void ConsoleLink::terminateConsoles()
{
    _signalAll(SIGTERM);
}

void ConsoleLink::killConsoles()
{
    _signalAll(SIGKILL);
}

void ConsoleLink::sendSplashDone()
{
    if (!_console)
        return;
    _console->write("SplashDone\n");
    // write() only queues the line; this pushes it out for up to 500 ms without needing the event
    // loop to run again.
    _console->waitForBytesWritten(500);
    std::fprintf(stderr, "[LAUNCHER] splash done\n");
}

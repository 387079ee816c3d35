/*
 * The process that gets the flock in acquire() is the first instance and opens the socket.
 * handOver() is the other end: it sends the arguments as one JSON line, onConnection() parses them
 * in the first process, answers "ok" and emits secondStart. Ownership rests on the lock alone, so
 * the socket file may be replaced by whoever holds it.
 */
#include "platform/single_instance.h"

#include "base/app_paths.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

QString SingleInstance::lockPath()
{
    return AppPaths::runtimeDir() + QStringLiteral("/glimmerpane-console.lock");
}

QString SingleInstance::socketPath()
{
    return AppPaths::runtimeDir() + QStringLiteral("/glimmerpane-console.sock");
}

SingleInstance::SingleInstance(int lockFd) : _lockFd(lockFd) {}

SingleInstance::~SingleInstance()
{
    // The server closes first: closing the descriptor frees the lock, and another start may then
    // create its own socket at the same path.
    _server.close();
    if (_lockFd >= 0)
        ::close(_lockFd);
}

SingleInstance::Claim SingleInstance::acquire()
{
    Claim claim;
    AppPaths::makePrivateDir(AppPaths::runtimeDir());
    const QByteArray path = QFile::encodeName(lockPath());
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        claim.unavailable = lockPath() + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
        return claim;
    }
    // LOCK_NB makes a held lock fail at once instead of blocking. The kernel drops the lock when
    // the process dies, so a lock file left by a crash does not block the next start.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved because close() may change errno.
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK)
            claim.heldElsewhere = true;
        else
            claim.unavailable = lockPath() + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(error));
        return claim;
    }
    claim.instance.reset(new SingleInstance(fd));
    claim.instance->listen();
    return claim;
}

bool SingleInstance::listen()
{
    // The lock proves no other Console listens: a socket file left by a crash is stale.
    QLocalServer::removeServer(socketPath());
    _server.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&_server, &QLocalServer::newConnection, this, &SingleInstance::onConnection);
    return _server.listen(socketPath());
}

void SingleInstance::onConnection()
{
    while (QLocalSocket *socket = _server.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        // Counted from the connection, not from the last data. With the socket as context, the
        // timer does nothing once the socket is deleted.
        QTimer::singleShot(idleTimeoutMs, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        });
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            // Tested before looking for a newline, so a line that never ends cannot grow without
            // limit. 65536 bytes with the newline still pass, matching the limit in handOver().
            if (socket->bytesAvailable() > kMaxMessageBytes) {
                socket->abort();
                return;
            }
            if (!socket->canReadLine())
                return;
            const QStringList arguments = argumentsOf(socket->readLine(kMaxMessageBytes));
            socket->write("ok\n");
            socket->flush();
            socket->disconnectFromServer();
            // Emitted after the answer is flushed, so slow receivers do not keep the second start
            // waiting.
            emit secondStart(arguments);
        });
    }
}

QStringList SingleInstance::argumentsOf(const QByteArray &message)
{
    QStringList arguments;
    // Broken JSON or a non-array gives an empty array; an element that is not text becomes an
    // empty string, so ["a",1] yields "a" and "".
    for (const QJsonValue &value : QJsonDocument::fromJson(message.trimmed()).array())
        arguments.append(value.toString());
    return arguments;
}

bool SingleInstance::handOver(const QStringList &arguments, int timeoutMs)
{
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    if (!socket.waitForConnected(timeoutMs))
        return false;
    QByteArray line = QJsonDocument(QJsonArray::fromStringList(arguments)).toJson(QJsonDocument::Compact) + '\n';
    if (line.size() > kMaxMessageBytes)
        line = "[]\n"; // too long to carry: only the raise is asked for
    socket.write(line);
    if (!socket.waitForBytesWritten(timeoutMs))
        return false;
    // Each wait gets the full timeoutMs, so the whole call can take longer than that.
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(timeoutMs))
            return false;
    }
    return socket.readLine().trimmed() == "ok";
}

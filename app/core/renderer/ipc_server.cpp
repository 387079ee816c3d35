/*
 * Listens on one loopback port, binds each connection to an area once it presents that area's
 * secret, and hands its later messages to the owner's callbacks. Bytes pass from the socket
 * through the connection's own line reader to the message handler; commands go out through the
 * area lookup. A connection is in _subscriptions from its acceptance until it is let go, and in
 * _areaOf as well once identified. Callbacks run in the middle of line handling and may remove the
 * very connection being read, so the tables are checked again after them.
 */
#include "core/renderer/ipc_server.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include "base/failure.h"
#include "base/run_log.h"
#include "platform/socket_write.h"
#include "platform/secure_random.h"

namespace {

QByteArray encodeLine(const Json &message)
{
    QByteArray line = QByteArray::fromStdString(jsonUtf8(message));
    line.append('\n');
    return line;
}

} // namespace

IpcServer::IpcServer(QObject *parent) : QObject(parent) {}

IpcServer::~IpcServer()
{
    // Connections are children of this object; make sure no callback runs while they go.
    onEvent = nullptr;
    onReady = nullptr;
    onDisconnect = nullptr;
    for (QTcpSocket *connection : _subscriptions.keys())
        connection->disconnect(this);
}

QCoro::Task<int> IpcServer::start()
{
    // With the default base of 9753 and ten ports, the last candidate is 9762.
    const int last = basePort + portCount - 1;
    for (int candidate = basePort; candidate <= last; ++candidate) {
        auto *server = new QTcpServer(this);
        if (server->listen(QHostAddress::LocalHost, quint16(candidate))) {
            _server = server;
            _port = candidate;
            connect(server, &QTcpServer::newConnection, this, &IpcServer::_accept);
            co_return _port;
        }
        delete server;
    }
    throw StateError(QStringLiteral("no free port in %1..%2").arg(basePort).arg(last));
}

QString IpcServer::issueSecret(const QString &area)
{
    const QByteArray secret = secureRandomBytes(32).toHex();
    // Replaces the area's earlier secret. The 32 random bytes become 64 hexadecimal characters, so
    // the Latin-1 conversion loses nothing.
    _secrets.insert(area, secret);
    return QString::fromLatin1(secret);
}

bool IpcServer::_secretMatches(const QString &area, const Json &message) const
{
    const QByteArray expected = _secrets.value(area);
    const Json *given = jsonMember(message, "secret");
    // An area for which no secret was issued has an empty one here and is refused, even if the
    // message gives an empty secret too.
    if (expected.isEmpty() || !given || !given->is_string())
        return false;
    const std::string &text = given->get_ref<const std::string &>();
    // Equal lengths also keep the index into text within bounds in the loop below.
    if (text.size() != size_t(expected.size()))
        return false;
    // Constant time: the answer does not tell how much of a guess was right.
    unsigned char difference = 0;
    // One differing byte leaves a bit set for good: 'a' ^ 'b' is 0x61 ^ 0x62 = 3.
    for (qsizetype i = 0; i < expected.size(); ++i)
        difference |= static_cast<unsigned char>(text[size_t(i)] ^ expected[i]);
    return difference == 0;
}

void IpcServer::_accept()
{
    while (QTcpSocket *connection = _server->nextPendingConnection()) {
        // Each identified connection is in both tables, so the difference counts those still
        // waiting: 18 subscriptions with 2 identified leave 16, and the next one is refused at the
        // default limit.
        if (_subscriptions.size() - _areaOf.size() >= maxPendingConnections) {
            RunLog::writeDev(QStringLiteral("[IPC] too many connections waiting to identify; one refused"));
            connection->abort();
            connection->deleteLater();
            continue;
        }
        connection->setParent(this);
        // Lines go out as they are written (see send); none waits for the one before to be acknowledged.
        connection->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        // The socket is the timer's context, so the timer goes with it.
        QTimer::singleShot(identifyTimeoutMs, connection, [this, connection] {
            if (_subscriptions.contains(connection) && !_areaOf.contains(connection)) {
                RunLog::writeDev(QStringLiteral("[IPC] a connection did not identify in time"));
                _disconnect(connection);
            }
        });
        _subscriptions.insert(connection, std::make_shared<Subscription>(Subscription{LineReader(maxLineBytes)}));
        connect(connection, &QTcpSocket::readyRead, this, [this, connection] { _onReadable(connection); });
        connect(connection, &QTcpSocket::disconnected, this, [this, connection] { _onEnded(connection); });
        connect(connection, &QTcpSocket::errorOccurred, this, [this, connection] { _onEnded(connection); });
        // Data or the end may have come before the signals were connected and would not be
        // announced again. If _onReadable already let the connection go, its deletion is deferred,
        // and _onEnded finds no subscription and does nothing.
        if (connection->bytesAvailable() > 0)
            _onReadable(connection);
        if (connection->state() != QAbstractSocket::ConnectedState)
            _onEnded(connection);
    }
}

void IpcServer::_onReadable(QTcpSocket *connection)
{
    // The shared pointer keeps the reader alive if a callback removes the table entry while the
    // lines are handled.
    auto subscription = _subscriptions.value(connection);
    if (!subscription)
        return;
    const QList<QString> lines = subscription->reader.feed(connection->readAll());
    if (!_handleLines(connection, lines))
        return;
    if (subscription->reader.failed())
        _disconnect(connection);
}

void IpcServer::_onEnded(QTcpSocket *connection)
{
    // One ending can raise both an error and a disconnect; the second call finds no subscription
    // and stops here.
    auto subscription = _subscriptions.value(connection);
    if (!subscription)
        return;
    // Bytes that arrived with the end still count, and so does a last line without its line end.
    QList<QString> lines = subscription->reader.feed(connection->readAll());
    if (!subscription->reader.failed())
        lines += subscription->reader.finish();
    if (!_handleLines(connection, lines))
        return;
    _disconnect(connection);
}

bool IpcServer::_handleLines(QTcpSocket *connection, const QList<QString> &lines)
{
    for (const QString &line : lines) {
        // The callback for the line before may have kicked this connection.
        if (!_subscriptions.contains(connection))
            return false;
        if (line.trimmed().isEmpty())
            continue;
        const std::optional<Json> message = parseJson(line.toUtf8());
        if (!message || !message->is_object())
            continue;
        _handleMessage(connection, *message);
    }
    return _subscriptions.contains(connection);
}

void IpcServer::_handleMessage(QTcpSocket *connection, const Json &message)
{
    const Json *eventMember = jsonMember(message, "event");
    const QString event = eventMember && eventMember->is_string() ? qstr(*eventMember) : QString();
    if (event == QStringLiteral("ready")) {
        const Json *name = jsonMember(message, "name");
        if (!name || !name->is_string() || name->get_ref<const std::string &>().empty())
            return;
        const QString area = qstr(*name);
        if (!_secretMatches(area, message)) {
            RunLog::writeDev(QStringLiteral("[IPC] refused \"ready\" without the secret of ") + area.left(100));
            _disconnect(connection);
            return;
        }
        QTcpSocket *previous = _byArea.value(area);
        if (previous && previous != connection) {
            // The newer renderer takes the area over; the old one goes without a disconnect callback.
            _byArea.remove(area);
            // With the area entry already removed, _disconnect finds no match and skips
            // onDisconnect.
            _disconnect(previous);
        }
        // A connection serves one name: a renamed renderer leaves its older name unbound.
        const auto older = _areaOf.constFind(connection);
        if (older != _areaOf.constEnd() && *older != area && _byArea.value(*older) == connection)
            _byArea.remove(*older);
        _byArea.insert(area, connection);
        _areaOf.insert(connection, area);
        // A repeated "ready" on the same connection gets here too, so onReady can run more than
        // once for it.
        if (onReady)
            onReady(area);
        return;
    }
    const auto bound = _areaOf.constFind(connection);
    if (bound == _areaOf.constEnd())
        return;
    // A copy, because the callback may change _areaOf and so invalidate the iterator.
    const QString area = *bound;
    if (onEvent)
        onEvent(area, message);
    if (event == QStringLiteral("closed") && _subscriptions.contains(connection))
        _disconnect(connection);
}

void IpcServer::_disconnect(QTcpSocket *connection)
{
    const QString area = _areaOf.value(connection);
    const bool hadArea = _areaOf.contains(connection);
    _areaOf.remove(connection);
    _unsubscribe(connection);
    // Only the area's present holder reports its end. The tables are updated before the callback,
    // which therefore sees the area as free.
    if (hadArea && _byArea.value(area) == connection) {
        _byArea.remove(area);
        if (onDisconnect)
            onDisconnect(area);
    }
    _close(connection);
}

void IpcServer::_close(QTcpSocket *connection)
{
    // Lines already written still go out (a "close" right before a kick); a peer that never reads
    // them is cut off after a second.
    QObject::connect(connection, &QTcpSocket::disconnected, connection, &QObject::deleteLater);
    QTimer::singleShot(1000, connection, [connection] {
        connection->abort();
        connection->deleteLater();
    });
    connection->disconnectFromHost();
    // A socket that is already unconnected emits no further signal to trigger the deletion above.
    if (connection->state() == QAbstractSocket::UnconnectedState)
        connection->deleteLater();
}

void IpcServer::_unsubscribe(QTcpSocket *connection)
{
    _subscriptions.remove(connection);
    connection->disconnect(this);
}

bool IpcServer::send(const QString &area, const Json &message)
{
    QTcpSocket *connection = _byArea.value(area);
    if (!connection || connection->state() != QAbstractSocket::ConnectedState)
        return false;
    // Out now rather than on the loop's next turn: a display command would wait behind the rest of
    // the order's work.
    return writeNow(connection, encodeLine(message));
}

void IpcServer::broadcast(const Json &message)
{
    const QByteArray line = encodeLine(message);
    for (QTcpSocket *connection : std::as_const(_byArea)) {
        if (connection->state() == QAbstractSocket::ConnectedState)
            connection->write(line);
    }
}

void IpcServer::kick(const QString &area)
{
    // Leaving both tables before closing means nothing this connection still sends, nor its end,
    // reaches a callback.
    QTcpSocket *connection = _byArea.take(area);
    if (!connection)
        return;
    _areaOf.remove(connection);
    _unsubscribe(connection);
    _close(connection);
}

void IpcServer::drop(const QString &area)
{
    if (QTcpSocket *connection = _byArea.value(area))
        _onEnded(connection);
}

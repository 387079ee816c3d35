/*
 * Carries the line protocol over one local socket. Incoming bytes are cut into lines by the reader
 * and emitted as commands when they parse to a JSON object; each event leaves as one line of
 * compact JSON.
 */
#include "player/renderer_client.h"

#include <QHostAddress>
#include <QJsonDocument>

#include "core/renderer/ipc_server.h"
#include "platform/socket_write.h"

RendererClient::RendererClient(QObject *parent)
    : QObject(parent), _secret(qEnvironmentVariable(IpcServer::secretVariable))
{
    qunsetenv(IpcServer::secretVariable);
    connect(&_socket, &QTcpSocket::connected, this, [this] {
        // Events go out as they are written (see sendEvent); none waits for the one before to be acknowledged.
        _socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
        emit connected();
    });
    connect(&_socket, &QTcpSocket::readyRead, this, &RendererClient::_read);
    connect(&_socket, &QTcpSocket::disconnected, this, &RendererClient::lost);
    // A connection that never came up emits no disconnected signal, so its failure becomes lost
    // here. While still connected, an error is left to that signal.
    connect(&_socket, &QTcpSocket::errorOccurred, this, [this] {
        if (_socket.state() != QAbstractSocket::ConnectedState)
            emit lost();
    });
}

void RendererClient::connectTo(quint16 port)
{
    _socket.connectToHost(QHostAddress::LocalHost, port);
}

void RendererClient::identify(const QString &area)
{
    sendEvent(QStringLiteral("ready"), {{QStringLiteral("name"), area}, {QStringLiteral("secret"), _secret}});
}

void RendererClient::sendEvent(const QString &event, QJsonObject members)
{
    members.insert(QStringLiteral("event"), event);
    // Compact JSON escapes line breaks inside strings, so the newline added below is the only one
    // in the line.
    QByteArray line = QJsonDocument(members).toJson(QJsonDocument::Compact);
    line.append('\n');
    // Out now: "display_done" would otherwise wait behind the rest of the load's work on this thread.
    writeNow(&_socket, line);
}

void RendererClient::flush(int timeoutMs)
{
    if (_socket.state() == QAbstractSocket::ConnectedState && _socket.bytesToWrite() > 0)
        _socket.waitForBytesWritten(timeoutMs);
}

void RendererClient::_read()
{
    // A line that is not a JSON object is skipped, and the ones after it still count.
    for (const QString &line : _reader.feed(_socket.readAll())) {
        const QJsonDocument document = QJsonDocument::fromJson(line.toUtf8());
        if (document.isObject())
            emit command(document.object());
    }
    // Checked after the complete lines were handed on. Dropping the connection leads to lost.
    if (_reader.failed())
        _socket.abort();
}

#pragma once
// A raw HTTP/1.1 client for the content tests: sends bytes as given and keeps every byte of the
// answer, so status lines, headers and short bodies are seen exactly as the server wrote them.
#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QTcpSocket>

#include <memory>

#include "qt_test_support.h"

namespace gp::test {

struct RawAnswer {
    int status = 0;
    QMap<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
    bool complete = false; // the head arrived and the connection closed

    QByteArray header(const QByteArray &name) const { return headers.value(name.toLower()); }
    bool has(const QByteArray &name) const { return headers.contains(name.toLower()); }
};

// One request on its own connection; the answer collects as the event loop runs. `from` is the
// loopback address the connection comes from (another peer, e.g. 127.0.0.2), 127.0.0.1 when null.
class RawRequest {
public:
    RawRequest(quint16 port, const QByteArray &request, bool read = true, const QHostAddress &from = {})
        : _socket(std::make_unique<QTcpSocket>())
    {
        if (!from.isNull())
            _socket->bind(from);
        if (!read)
            _socket->setReadBufferSize(1);
        QObject::connect(_socket.get(), &QTcpSocket::readyRead, [this] {
            if (_reading)
                _raw += _socket->readAll();
        });
        QObject::connect(_socket.get(), &QTcpSocket::disconnected, [this] {
            if (_socket->isOpen())
                _raw += _socket->readAll();
            _closed = true;
        });
        _reading = read;
        _socket->connectToHost(QHostAddress::LocalHost, port);
        _socket->write(request);
    }

    // Host names the server's own port when given (the content server accepts nothing else).
    static QByteArray get(const QByteArray &target, const QList<QByteArray> &headers = {}, quint16 port = 0)
    {
        const QByteArray host = port ? "127.0.0.1:" + QByteArray::number(port) : QByteArray("127.0.0.1");
        QByteArray r = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
        for (const auto &h : headers)
            r += h + "\r\n";
        return r + "\r\n";
    }

    bool headArrived() const { return _raw.contains("\r\n\r\n"); }
    bool closed() const { return _closed; }
    qint64 rawSize() const { return _raw.size(); }
    QTcpSocket &socket() { return *_socket; }

    RawAnswer answer() const
    {
        RawAnswer a;
        const qsizetype split = _raw.indexOf("\r\n\r\n");
        if (split < 0)
            return a;
        const QList<QByteArray> lines = _raw.left(split).split('\n');
        const QList<QByteArray> statusLine = lines.value(0).trimmed().split(' ');
        a.status = statusLine.value(1).toInt();
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon > 0)
                a.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
        }
        a.body = _raw.mid(split + 4);
        a.complete = _closed;
        return a;
    }

private:
    std::unique_ptr<QTcpSocket> _socket;
    QByteArray _raw;
    bool _closed = false;
    bool _reading = true;
};

// Sends one request and waits for the whole answer (the server closes after "Connection: close").
inline RawAnswer fetch(quint16 port, const QByteArray &request, int timeoutMs = 10000)
{
    RawRequest r(port, request);
    if (!waitUntil([&] { return r.closed(); }, timeoutMs))
        ADD_FAILURE() << "no complete answer for " << request.constData();
    return r.answer();
}

inline RawAnswer get(quint16 port, const QByteArray &target, const QList<QByteArray> &headers = {})
{
    return fetch(port, RawRequest::get(target, headers, port));
}

} // namespace gp::test

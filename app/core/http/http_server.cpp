/*
 * Serves HTTP/1.1 on a QTcpServer with one self-deleting HttpConnection per client. A connection
 * goes through phases: it peeks and parses the head, reads the body, runs the handler coroutine on
 * an HttpResponse, then either closes or goes back for the next request. An accepted upgrade
 * leaves this path, and its socket is handed over with the handshake unread. The parser callbacks
 * fill the request and pause the parser at the end of the head and of the message. One timer
 * limits slow clients in the phases that wait for them.
 */
#include "core/http/http_server.h"

#include <QSocketNotifier>
#include <QTimer>
#include <QUrl>

#include <sys/sendfile.h>

#include <algorithm>
#include <cerrno>

#include "base/failure.h"
#include "base/signal_wait.h"
#include "platform/socket_write.h"

#include <http_parser.h>

namespace {

bool sameName(QByteArrayView a, QByteArrayView b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

} // namespace

// One client connection: reads requests one after the other, runs the handler for each.
class HttpConnection : public QObject {
public:
    HttpConnection(HttpServer *server, QTcpSocket *socket);
    ~HttpConnection() override { delete _response; }

    // Also true while the socket is closing, since only the connected state counts as present.
    bool gone() const { return _gone || !_socket || _socket->state() != QAbstractSocket::ConnectedState; }
    const QHostAddress &peer() const { return _peer; }
    QTcpSocket *socket() const { return _socket; }
    const HttpServer::Limits &limits() const { return _limits; }
    void drop();

private:
    // Draining: an answer is out, but the next request waits until the client has read enough of it.
    enum class Phase { Head, Body, Handling, Draining, Closing };

    void onReadyRead();
    void readHead();
    void readBody();
    void answerAndClose(int status);
    QCoro::Task<> run();
    void afterResponse();
    void readNext();
    void consume(qsizetype n);

    static int onUrl(http_parser *p, const char *at, size_t len);
    static int onHeaderField(http_parser *p, const char *at, size_t len);
    static int onHeaderValue(http_parser *p, const char *at, size_t len);
    static int onHeadersComplete(http_parser *p);
    static int onBody(http_parser *p, const char *at, size_t len);
    static int onMessageComplete(http_parser *p);
    static const http_parser_settings &settings();

    QPointer<HttpServer> _server;
    QPointer<QTcpSocket> _socket;
    // Handler, hooks and limits are copied when the connection is made, so later changes on the
    // server reach new connections only.
    HttpServer::Handler _handler;
    HttpServer::UpgradeDecider _upgradeDecide;
    HttpServer::UpgradeAdopter _upgradeAdopt;
    HttpServer::Limits _limits;
    QHostAddress _peer;

    http_parser _parser{};
    Phase _phase = Phase::Head;
    QByteArray _carry; // bytes read past the end of the previous request
    HttpRequest _request;
    // The parser may deliver a name or value in pieces; this tells a new header from the
    // continuation of the current name.
    bool _lastWasValue = false;
    // These two flags tell which callback paused the parser: the one at the end of the head or the
    // one at the end of the message.
    bool _headersDone = false;
    bool _messageDone = false;
    bool _keepAlive = false;
    int _tooLarge = 0; // status for a request that broke a size limit
    bool _gone = false;
    // True while the handler coroutine runs, suspended or not. The connection must not delete
    // itself then, as the coroutine still uses it; afterResponse() does so later.
    bool _running = false;
    // Owned here and valid for one request: a handler must not keep its reference after its
    // coroutine ends.
    HttpResponse *_response = nullptr;
    // Runs from the start of the head to the end of the body without a restart, so headerTimeoutMs
    // covers both.
    QTimer _headTimer;
};

// ---- HttpRequest ----

QByteArray HttpRequest::header(QByteArrayView name) const
{
    // With repeated headers the first one wins. An absent header and an empty one both give an
    // empty value; hasHeader() tells them apart.
    for (const auto &h : headers)
        if (sameName(h.first, name))
            return h.second;
    return {};
}

bool HttpRequest::hasHeader(QByteArrayView name) const
{
    for (const auto &h : headers)
        if (sameName(h.first, name))
            return true;
    return false;
}

QString HttpRequest::queryItem(const QString &name) const
{
    QUrlQuery q(QString::fromUtf8(query));
    // Percent escapes are decoded, but QUrlQuery leaves "+" as a plus sign, not a space.
    return q.queryItemValue(name, QUrl::FullyDecoded);
}

bool HttpRequest::hasQueryItem(const QString &name) const
{
    return QUrlQuery(QString::fromUtf8(query)).hasQueryItem(name);
}

// ---- HttpResponse ----

void HttpResponse::setHeader(const QByteArray &name, const QByteArray &value)
{
    // Replaces a header whose name differs only in case, so an answer cannot carry two lengths or
    // types set through here.
    for (auto &h : _headers) {
        if (sameName(h.first, name)) {
            h.second = value;
            return;
        }
    }
    _headers.append({name, value});
}

bool HttpResponse::clientGone() const
{
    return _connection->gone();
}

QTcpSocket *HttpResponse::socket() const
{
    return _connection->socket();
}

void HttpResponse::sendHead()
{
    // The head goes out once; a status or header set after that has no effect on the client.
    if (_headSent)
        return;
    _headSent = true;
    bool hasLength = false;
    // These answers end with their head by the HTTP rules, whatever length they name.
    const bool bodyless = _headOnly || _status == 204 || _status == 304 || (_status >= 100 && _status < 200);
    for (const auto &h : _headers) {
        if (!sameName(h.first, "Content-Length"))
            continue;
        hasLength = true;
        bool ok = false;
        const qint64 length = h.second.trimmed().toLongLong(&ok);
        // Kept only when a body must follow; otherwise end() would take a HEAD answer for one cut
        // short.
        if (ok && !bodyless)
            _declaredLength = length;
    }
    // Bodies are not sent chunked, so without a length only the closing connection tells the
    // client where the body ends.
    if (!hasLength && !bodyless)
        _closeAfter = true;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(_status) + ' ' + HttpServer::reasonPhrase(_status) + "\r\n";
    for (const auto &h : _headers)
        head += h.first + ": " + h.second + "\r\n";
    head += _closeAfter ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
    head += "\r\n";
    if (!clientGone())
        writeNow(_connection->socket(), head);
}

QCoro::Task<bool> HttpResponse::write(QByteArray data)
{
    if (clientGone())
        co_return false;
    sendHead();
    if (_headOnly || data.isEmpty())
        co_return true;
    HttpConnection *c = _connection;
    writeNow(c->socket(), data);
    _bodyBytes += data.size();
    // All the data is queued at once; the caller is then held until the queue is down to the
    // high-water mark, so a slow reader cannot make memory grow with each write. The time limit
    // starts anew after each progress, so it bounds a stall and not the whole transfer.
    while (!c->gone() && c->socket()->bytesToWrite() > c->limits().writeHighWater) {
        QTcpSocket *s = c->socket();
        const int woke = co_await SignalWait(c->limits().stallTimeoutMs)
                             .on(s, &QIODevice::bytesWritten, 1)
                             .on(s, &QAbstractSocket::disconnected, 0)
                             .on(s, &QAbstractSocket::errorOccurred, 0);
        if (woke != 1) {
            c->drop();
            co_return false;
        }
    }
    co_return !c->gone();
}

QCoro::Task<bool> HttpResponse::sendFile(int fileDescriptor, qint64 offset, qint64 length)
{
    if (clientGone())
        co_return false;
    sendHead();
    if (_headOnly || length <= 0)
        co_return true;
    HttpConnection *c = _connection;
    QTcpSocket *s = c->socket();
    // What Qt still holds goes first; then the socket is ours until the file is sent.
    while (!c->gone() && s->bytesToWrite() > 0) {
        // sendfile() bypasses Qt's buffer, so bytes still queued there, the head among them, would
        // otherwise land behind or inside the file data.
        const int woke = co_await SignalWait(c->limits().stallTimeoutMs)
                             .on(s, &QIODevice::bytesWritten, 1)
                             .on(s, &QAbstractSocket::disconnected, 0);
        if (woke != 1) {
            c->drop();
            co_return false;
        }
    }
    const int socketFd = int(s->socketDescriptor());
    // sendfile() advances this variable itself and leaves the descriptor's own file offset alone.
    off_t position = off_t(offset);
    qint64 left = length;
    // One notifier for the whole file, armed only while the socket is full.
    QSocketNotifier writable(socketFd, QSocketNotifier::Write);
    // A socket is writable most of the time, so an armed notifier would keep waking the event
    // loop.
    writable.setEnabled(false);
    while (left > 0 && !c->gone()) {
        // At most 8 MiB per call, so a 20 MiB range takes at least three calls.
        const ssize_t sent = ::sendfile(socketFd, fileDescriptor, &position, size_t(qMin<qint64>(left, 8 << 20)));
        if (sent > 0) {
            left -= sent;
            _bodyBytes += sent;
            continue;
        }
        // EAGAIN means the socket's buffer is full; EINTR takes the same path and goes on when the
        // socket is writable.
        if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
            writable.setEnabled(true);
            const int woke = co_await SignalWait(c->limits().stallTimeoutMs)
                                 .on(&writable, &QSocketNotifier::activated, 1)
                                 .on(s, &QAbstractSocket::disconnected, 0);
            writable.setEnabled(false);
            if (woke == 1)
                continue;
        }
        c->drop(); // closed by the client, stalled, or the file ended early
        co_return false;
    }
    co_return !c->gone();
}

void HttpResponse::end()
{
    // Covers a handler that wrote nothing: the client still gets a status line and headers.
    sendHead();
    _ended = true;
    // A body short of its length cannot be finished: what was written goes out, then the connection
    // closes, so the client sees it cut instead of waiting on a kept-alive connection.
    if (_declaredLength >= 0 && _bodyBytes < _declaredLength)
        _closeAfter = true;
}

void HttpResponse::abort()
{
    _ended = true;
    _closeAfter = true;
    _connection->drop();
}

void HttpResponse::send(int status, const QByteArray &contentType, const QByteArray &body,
                        const QList<QPair<QByteArray, QByteArray>> &extraHeaders)
{
    _status = status;
    if (!contentType.isEmpty())
        setHeader("Content-Type", contentType);
    for (const auto &h : extraHeaders)
        setHeader(h.first, h.second);
    // Set last, so a length among the extra headers is overruled. A HEAD answer also names the
    // size of the body it leaves out.
    setHeader("Content-Length", QByteArray::number(body.size()));
    sendHead();
    if (!_headOnly && !body.isEmpty() && !clientGone())
        writeNow(_connection->socket(), body);
    // Counted as complete even when the body was held back for HEAD.
    _bodyBytes = body.size();
    _ended = true;
}

// ---- HttpConnection ----

const http_parser_settings &HttpConnection::settings()
{
    static const http_parser_settings s = [] {
        http_parser_settings v{};
        v.on_url = &HttpConnection::onUrl;
        v.on_header_field = &HttpConnection::onHeaderField;
        v.on_header_value = &HttpConnection::onHeaderValue;
        v.on_headers_complete = &HttpConnection::onHeadersComplete;
        v.on_body = &HttpConnection::onBody;
        v.on_message_complete = &HttpConnection::onMessageComplete;
        return v;
    }();
    return s;
}

HttpConnection::HttpConnection(HttpServer *server, QTcpSocket *socket)
    : _server(server), _socket(socket), _handler(server->_handler), _upgradeDecide(server->_upgradeDecide),
      _upgradeAdopt(server->_upgradeAdopt), _limits(server->_limits), _peer(socket->peerAddress())
{
    // As a child, the socket is destroyed with the connection, unless an upgrade takes it out
    // first.
    socket->setParent(this);
    _headTimer.setSingleShot(true);
    connect(&_headTimer, &QTimer::timeout, this, [this] { drop(); });
    // While closing or draining, the same timer is the stall limit for the answers still queued.
    connect(socket, &QIODevice::bytesWritten, this, [this] {
        // The queue has drained enough, so the next request may be read; until then each write
        // that makes progress restarts the stall limit.
        if (_phase == Phase::Draining && _socket && _socket->bytesToWrite() <= _limits.writeHighWater)
            readNext();
        else if (_phase == Phase::Closing || _phase == Phase::Draining)
            _headTimer.start(_limits.stallTimeoutMs);
    });
    connect(socket, &QIODevice::readyRead, this, [this] { onReadyRead(); });
    connect(socket, &QAbstractSocket::disconnected, this, [this] {
        _gone = true;
        // With a handler running, only the flag is set, and the handler's next write sees it and
        // returns false.
        if (!_running)
            deleteLater();
    });
    _headTimer.start(_limits.headerTimeoutMs);
    // Bytes that came before the signal was connected cause no new readyRead. The read is deferred
    // to the event loop, after construction is complete.
    if (socket->bytesAvailable() > 0)
        QTimer::singleShot(0, this, [this] { onReadyRead(); });
}

void HttpConnection::drop()
{
    // Set before the abort, which can emit disconnected at once and re-enter this object.
    _gone = true;
    _headTimer.stop();
    if (_socket)
        _socket->abort();
    if (!_running)
        deleteLater();
}

void HttpConnection::onReadyRead()
{
    if (_gone || !_socket)
        return;
    // While an answer is being made, further bytes stay in the socket and are read once the
    // connection is back in the Head phase.
    if (_phase == Phase::Head)
        readHead();
    else if (_phase == Phase::Body)
        readBody();
    else if ((_phase == Phase::Handling || _phase == Phase::Draining)
             && _socket->bytesAvailable() > _limits.maxHeaderBytes + _limits.maxBodyBytes)
        drop(); // a client that floods while its answer is being made or read
}

void HttpConnection::consume(qsizetype n)
{
    // Carried bytes are older than those in the socket and go first: for n = 500 with 200 carried,
    // 200 leave the carry and 300 are skipped in the socket.
    const qsizetype fromCarry = qMin(n, _carry.size());
    _carry.remove(0, fromCarry);
    if (n > fromCarry)
        _socket->skip(n - fromCarry);
}

// Parses the head from peeked bytes, so that an upgrade can still be handed over untouched.
void HttpConnection::readHead()
{
    // One byte more than the limit is enough to see that a head is too long. With a limit of 8192
    // and 100 bytes carried, up to 8093 are peeked.
    const qint64 want = qMax<qint64>(0, _limits.maxHeaderBytes + 1 - _carry.size());
    const QByteArray data = _carry + _socket->peek(want);
    if (data.isEmpty())
        return;

    // Peeked bytes stay in the socket, so each arrival parses the head again from its first byte;
    // parser, request and flags must all start fresh or the pieces would be appended twice.
    http_parser_init(&_parser, HTTP_REQUEST);
    _parser.data = this;
    _request = HttpRequest{};
    _request.peer = _socket->peerAddress();
    _lastWasValue = false;
    _headersDone = _messageDone = false;
    _tooLarge = 0;

    const size_t n = http_parser_execute(&_parser, &settings(), data.constData(), size_t(data.size()));
    const auto err = HTTP_PARSER_ERRNO(&_parser);
    if (err == HPE_PAUSED && _headersDone) {
        _request.upgrade = _parser.upgrade;
        if (_request.upgrade && _upgradeDecide) {
            _phase = Phase::Handling;
            _headTimer.stop();
            _response = new HttpResponse(this);
            _response->_closeAfter = true;
            // Carried bytes have already left the socket and the adopter could not read them, so
            // an upgrade is offered only when there are none.
            if (_carry.isEmpty() && _upgradeDecide(_request, *_response) && !_response->headSent()) {
                // Hand the socket over as it stands: the adopter reads the handshake itself.
                QTcpSocket *s = _socket;
                // Cut all ties first: the socket's signals must no longer reach this object, and
                // without a parent it survives the deleteLater() below.
                disconnect(s, nullptr, this, nullptr);
                s->setParent(nullptr);
                _socket = nullptr;
                _gone = true;
                if (_upgradeAdopt)
                    _upgradeAdopt(s);
                else
                    s->deleteLater();
                deleteLater();
                return;
            }
            // The decider refused without an answer of its own, so the client gets a 400. A
            // refused upgrade always closes the connection.
            if (!_response->headSent())
                _response->send(400, "text/plain", {});
            _response->_ended = true;
            afterResponse();
            return;
        }
        // From here the head is really taken from the socket, as no upgrade hook needs it any
        // more.
        consume(qsizetype(n));
        _phase = Phase::Body;
        http_parser_pause(&_parser, 0);
        // Called directly because a request without a body may be complete already, and no further
        // readyRead would come for it.
        readBody();
        return;
    }
    // Tested before the parser error, because a callback that breaks off for size also leaves an
    // error, which would turn 413 or 414 into 400.
    if (_tooLarge)
        return answerAndClose(_tooLarge);
    if (err != HPE_OK)
        return answerAndClose(400);
    // No error and no end of the head yet: more bytes are awaited, unless the limit is already
    // passed.
    if (data.size() > _limits.maxHeaderBytes)
        return answerAndClose(431);
}

void HttpConnection::readBody()
{
    _carry += _socket->readAll();
    if (_carry.isEmpty() && !_messageDone)
        return;
    const size_t n = http_parser_execute(&_parser, &settings(), _carry.constData(), size_t(_carry.size()));
    const auto err = HTTP_PARSER_ERRNO(&_parser);
    // What the parser did not use belongs to the next request, sent early by the client, and waits
    // in the carry.
    _carry.remove(0, qsizetype(n));
    if (err == HPE_PAUSED && _messageDone) {
        _phase = Phase::Handling;
        _headTimer.stop();
        _response = new HttpResponse(this);
        // An upgrade request reaches this point only when no decider is set; it is answered like
        // any other, but the connection is not reused.
        _response->_closeAfter = !_keepAlive || _request.upgrade;
        _response->_headOnly = _request.method == "HEAD";
        // Not awaited: the coroutine finishes by itself and continues the connection through
        // afterResponse().
        run();
        return;
    }
    if (_tooLarge)
        return answerAndClose(_tooLarge);
    if (err != HPE_OK)
        return answerAndClose(400);
}

// After a broken or oversized request the start of the next one is unknown, so the connection
// cannot be reused.
void HttpConnection::answerAndClose(int status)
{
    _phase = Phase::Handling;
    _headTimer.stop();
    delete _response;
    _response = new HttpResponse(this);
    _response->_closeAfter = true;
    _response->send(status, "text/plain", {});
    afterResponse();
}

QCoro::Task<> HttpConnection::run()
{
    _running = true;
    try {
        if (_handler)
            co_await _handler(_request, *_response);
        else
            _response->send(404, "text/plain", {});
    } catch (...) {
        // An exception before the head becomes a 500. After the head the status cannot be changed,
        // so the connection is cut and the client does not take the answer for a whole one.
        if (!_response->headSent()) {
            _response->_closeAfter = true;
            _response->send(500, "text/plain", {});
        } else {
            _response->_closeAfter = true;
            drop();
        }
    }
    // Cleared before afterResponse(), which deletes the connection only when no handler is
    // running.
    _running = false;
    if (!_response->_ended)
        _response->end();
    afterResponse();
}

void HttpConnection::afterResponse()
{
    // The client left, or the connection was dropped, while the handler ran; the deletion put off
    // until now happens here.
    if (gone()) {
        _gone = true;
        if (!_running)
            deleteLater();
        return;
    }
    if (_response->_closeAfter) {
        _phase = Phase::Closing;
        // Qt reads nothing more once closing; a client that also stops reading cannot keep it open.
        _headTimer.start(_limits.stallTimeoutMs);
        _socket->disconnectFromHost(); // flushes what is queued, then closes
        return;
    }
    delete _response;
    _response = nullptr;
    // Without this wait a client could send request after request, read nothing, and let the
    // queued answers pile up.
    if (_socket->bytesToWrite() > _limits.writeHighWater) {
        _phase = Phase::Draining;
        _headTimer.start(_limits.stallTimeoutMs);
        return;
    }
    readNext();
}

void HttpConnection::readNext()
{
    _phase = Phase::Head;
    _headTimer.start(_limits.headerTimeoutMs);
    // Bytes already here cause no new signal. Going through the event loop also keeps a run of
    // early requests from nesting calls ever deeper.
    if (!_carry.isEmpty() || _socket->bytesAvailable() > 0)
        QTimer::singleShot(0, this, [this] { onReadyRead(); });
}

int HttpConnection::onUrl(http_parser *p, const char *at, size_t len)
{
    auto *c = static_cast<HttpConnection *>(p->data);
    // The target can come in pieces, so the limit is applied to the sum before appending. A
    // non-zero return stops the parser.
    if (c->_request.target.size() + qsizetype(len) > c->_limits.maxTargetBytes) {
        c->_tooLarge = 414;
        return 1;
    }
    c->_request.target.append(at, qsizetype(len));
    return 0;
}

int HttpConnection::onHeaderField(http_parser *p, const char *at, size_t len)
{
    auto *c = static_cast<HttpConnection *>(p->data);
    // A name that follows a value opens a new header; otherwise the piece extends the current
    // name, so "Ho" and "st" give "Host".
    if (c->_lastWasValue || c->_request.headers.isEmpty())
        c->_request.headers.append(QPair<QByteArray, QByteArray>());
    c->_request.headers.last().first.append(at, qsizetype(len));
    c->_lastWasValue = false;
    return 0;
}

int HttpConnection::onHeaderValue(http_parser *p, const char *at, size_t len)
{
    auto *c = static_cast<HttpConnection *>(p->data);
    if (c->_request.headers.isEmpty())
        return 1;
    c->_request.headers.last().second.append(at, qsizetype(len));
    c->_lastWasValue = true;
    return 0;
}

int HttpConnection::onHeadersComplete(http_parser *p)
{
    auto *c = static_cast<HttpConnection *>(p->data);
    c->_headersDone = true;
    c->_keepAlive = http_should_keep_alive(p) != 0;
    c->_request.method = http_method_str(http_method(p->method));
    // For "/a?x=1#f" the path is "/a" and the query "x=1"; the target keeps the full text.
    const qsizetype q = c->_request.target.indexOf('?');
    c->_request.path = q < 0 ? c->_request.target : c->_request.target.left(q);
    c->_request.query = q < 0 ? QByteArray() : c->_request.target.mid(q + 1);
    const qsizetype hash = c->_request.query.indexOf('#');
    if (hash >= 0)
        c->_request.query.truncate(hash);
    // The parser uses ULLONG_MAX for a length that was not given. An announced length over the
    // limit is refused before any of the body is read.
    if (p->content_length != ULLONG_MAX && p->content_length > quint64(c->_limits.maxBodyBytes)) {
        c->_tooLarge = 413;
        // Not 1 or 2, which the parser takes here as "no body follows" instead of an error.
        return -1;
    }
    // Stops between head and body, so that readHead() can decide on an upgrade before any byte is
    // consumed.
    http_parser_pause(p, 1);
    return 0;
}

int HttpConnection::onBody(http_parser *p, const char *at, size_t len)
{
    auto *c = static_cast<HttpConnection *>(p->data);
    // A chunked body announces no total, so the bytes are also counted as they arrive.
    if (c->_request.body.size() + qsizetype(len) > c->_limits.maxBodyBytes) {
        c->_tooLarge = 413;
        return 1;
    }
    c->_request.body.append(at, qsizetype(len));
    return 0;
}

int HttpConnection::onMessageComplete(http_parser *p)
{
    auto *c = static_cast<HttpConnection *>(p->data);
    c->_messageDone = true;
    // Without the pause the parser would run on into a following request and mix it into this one.
    http_parser_pause(p, 1);
    return 0;
}

// ---- HttpServer ----

HttpServer::HttpServer(QObject *parent) : QObject(parent)
{
    connect(&_tcp, &QTcpServer::newConnection, this, &HttpServer::onNewConnection);
}

HttpServer::~HttpServer()
{
    close();
}

bool HttpServer::listen(const QHostAddress &address, quint16 port)
{
    return _tcp.listen(address, port);
}

int HttpServer::listenInRange(const QHostAddress &address, int first, int count)
{
    // The range includes both ends: first 9756 and count 10 try 9756 to 9765.
    const int last = first + count - 1;
    for (int port = first; port <= last; ++port)
        if (listen(address, quint16(port))) // without SO_REUSEPORT: no other process shares it
            return port;
    throw StateError(QStringLiteral("no free port in %1..%2").arg(first).arg(last));
}

void HttpServer::close()
{
    // Stops accepting first, then drops the clients. A connection whose handler is still running
    // is only marked and deletes itself when the handler returns.
    _tcp.close();
    for (const auto &c : std::as_const(_connections))
        if (c)
            static_cast<HttpConnection *>(c.data())->drop();
    _connections.clear();
}

void HttpServer::setUpgradeHook(UpgradeDecider decide, UpgradeAdopter adopt)
{
    _upgradeDecide = std::move(decide);
    _upgradeAdopt = std::move(adopt);
}

void HttpServer::onNewConnection()
{
    // Connections delete themselves and leave null pointers here; these must go before the counts
    // below, or they would use up places.
    _connections.removeIf([](const QPointer<QObject> &c) { return c.isNull(); });
    while (QTcpSocket *socket = _tcp.nextPendingConnection()) {
        const QHostAddress peer = socket->peerAddress();
        const auto fromPeer =
            std::count_if(_connections.cbegin(), _connections.cend(), [&](const QPointer<QObject> &c) {
                return c && static_cast<HttpConnection *>(c.data())->peer() == peer;
            });
        // Over either limit the socket is cut without an HTTP answer, and the loop goes on with
        // the next pending client.
        if (_connections.size() >= _limits.maxConnections || fromPeer >= _limits.maxConnectionsPerPeer) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // The list only observes: the connection has no parent and decides itself when to be
        // deleted.
        _connections.append(new HttpConnection(this, socket));
    }
}

QByteArray HttpServer::reasonPhrase(int status)
{
    switch (status) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    // Clients go by the number, so a code not listed gets a neutral word.
    default: return "Status";
    }
}

#pragma once
// The Console's one HTTP/1.1 server: QTcpServer for the sockets, libhttp-parser for the requests.
// Each server built on it (content server, file host, discovery, agent gateway) decides status,
// headers and streamed bodies itself. Upgrade requests go to an optional hook that either answers
// them (403/404) or takes the untouched socket (e.g. QWebSocketServer::handleConnection).
#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>

#include <qcoro/qcorotask.h>

#include <functional>

class HttpConnection;

struct HttpRequest {
    QByteArray method;
    QByteArray target;                            // the request target as received
    QByteArray path;                              // target up to '?', not percent-decoded
    QByteArray query;                             // after '?', not decoded
    QList<QPair<QByteArray, QByteArray>> headers; // names as received
    QByteArray body;
    bool upgrade = false;
    QHostAddress peer;

    // First header of that name (case-insensitive), or a null array.
    QByteArray header(QByteArrayView name) const;
    bool hasHeader(QByteArrayView name) const;
    // Decoded value of a query parameter, empty when missing.
    QString queryItem(const QString &name) const;
    bool hasQueryItem(const QString &name) const;
};

// One answer. The head goes out with the first body write (or at end()); without a Content-Length
// the connection closes after the body.
class HttpResponse {
public:
    void setStatus(int status) { _status = status; }
    int status() const { return _status; }
    void setHeader(const QByteArray &name, const QByteArray &value);
    bool headSent() const { return _headSent; }

    // Streams a piece of the body. Waits while the client is behind; false when the client went away
    // or stopped reading for longer than the server's stall limit (the connection is then dropped).
    QCoro::Task<bool> write(QByteArray data);
    // Streams `length` bytes of an open file from `offset` straight from the kernel (sendfile);
    // same result as write().
    QCoro::Task<bool> sendFile(int fileDescriptor, qint64 offset, qint64 length);
    // Ends the answer (sends the head when nothing was written yet). After a body shorter than its
    // Content-Length the connection closes once the bytes written are out.
    void end();
    // Drops the connection at once (the client sees a short body).
    void abort();
    // Whole answer in one go.
    void send(int status, const QByteArray &contentType, const QByteArray &body,
              const QList<QPair<QByteArray, QByteArray>> &extraHeaders = {});
    // The client is gone; writes are dropped.
    bool clientGone() const;
    // The client's socket, to wait on its disconnection while the body is not ready yet.
    QTcpSocket *socket() const;

private:
    friend class HttpConnection;
    explicit HttpResponse(HttpConnection *connection) : _connection(connection) {}
    void sendHead();

    HttpConnection *_connection;
    int _status = 200;
    QList<QPair<QByteArray, QByteArray>> _headers;
    bool _headSent = false;
    bool _ended = false;
    bool _closeAfter = false;
    bool _headOnly = false;
    qint64 _declaredLength = -1; // the Content-Length sent with a head that announces a body
    qint64 _bodyBytes = 0;
};

class HttpServer : public QObject {
    Q_OBJECT
public:
    using Handler = std::function<QCoro::Task<>(const HttpRequest &, HttpResponse &)>;
    // Called for a request that asks for an upgrade. Answer on the response and return false, or
    // return true to take the socket as it stands (nothing of the request read from it).
    using UpgradeDecider = std::function<bool(const HttpRequest &, HttpResponse &)>;
    using UpgradeAdopter = std::function<void(QTcpSocket *)>;

    struct Limits {
        int maxHeaderBytes = 16 * 1024; // request line + headers
        int maxTargetBytes = 8 * 1024;  // request line target
        qint64 maxBodyBytes = 1024 * 1024;
        // A request (head and body) must have arrived within this of the connection or of the previous
        // answer, however it trickles in; it also ends idle keep-alive connections.
        int headerTimeoutMs = 5'000;
        int stallTimeoutMs = 60'000; // a client that reads nothing for this long is dropped (also while closing)
        // Answers waiting in the socket above this hold back the writer, and the next request is
        // not read until they are out (a client that sends without reading gets no more answers).
        qint64 writeHighWater = 1024 * 1024;
        // Open connections; one more is closed at once.
        int maxConnections = 256;
        // Open connections from one address, so that one host cannot take every place.
        int maxConnectionsPerPeer = 32;
    };

    explicit HttpServer(QObject *parent = nullptr);
    ~HttpServer() override;

    bool listen(const QHostAddress &address, quint16 port);
    // Listens on the first free port of first .. first + count - 1, in ascending order, and returns
    // it; throws a state failure "no free port in <first>..<last>" when none is free.
    int listenInRange(const QHostAddress &address, int first, int count);
    quint16 port() const { return _tcp.serverPort(); }
    bool isListening() const { return _tcp.isListening(); }
    // Stops listening and drops every open connection.
    void close();

    void setHandler(Handler handler) { _handler = std::move(handler); }
    void setUpgradeHook(UpgradeDecider decide, UpgradeAdopter adopt);
    void setLimits(const Limits &limits) { _limits = limits; }
    const Limits &limits() const { return _limits; }

    static QByteArray reasonPhrase(int status);

private:
    friend class HttpConnection;
    void onNewConnection();

    QTcpServer _tcp;
    Handler _handler;
    UpgradeDecider _upgradeDecide;
    UpgradeAdopter _upgradeAdopt;
    Limits _limits;
    QList<QPointer<QObject>> _connections;
};

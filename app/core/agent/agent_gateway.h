#pragma once
// The local agent interface: one HTTP server on every IPv4 address that serves the protocol document,
// upgrades requests with a valid token on "/agent/v1" to WebSocket connections, carries each agent's
// JSON requests to the owner's two handlers and pushes events and progress to every agent. What a
// request does is the handlers' business; the gateway only authenticates, limits and frames.
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

#include "base/json.h"
#include "core/agent/agent_throttle.h"
#include "core/http/http_server.h"

class AppConfig;

class QTcpSocket;
class QWebSocket;
class QWebSocketServer;

class AgentGateway : public QObject {
    Q_OBJECT
public:
    using CommandHandler = std::function<QCoro::Task<QString>(QString mid, Json command)>;
    using QueryHandler = std::function<QCoro::Task<Json>(QString method, Json params)>;

    static constexpr int defaultBasePort = 9770;
    static constexpr int portCount = 10;
    static constexpr int kMaxMessageBytes = 65536;
    static constexpr int kMaxMessagesPerWindow = 60;
    static constexpr qint64 kRateWindowMs = 1000;
    static constexpr int kMaxPending = 8;
    static constexpr int kDefaultMaxClients = 32;
    static constexpr qint64 kDefaultMaxQueuedBytes = 4 * 1024 * 1024;

    AgentGateway(CommandHandler onCommand, std::function<QCoro::Task<>()> consumePairCode, QueryHandler onQuery,
                 std::function<QString()> readPairCode, std::function<qint64()> readPairExpires,
                 std::function<QString()> readSessionToken, QObject *parent = nullptr);
    ~AgentGateway() override;

    // A gateway whose pairing code, its expiry and the session token are the settings' own.
    static AgentGateway *forSettings(AppConfig *config, CommandHandler onCommand, QueryHandler onQuery,
                                     QObject *parent);

    // First port tried; the range is basePort .. basePort + 9. A setting so tests run in parallel.
    int basePort = defaultBasePort;
    // The bound port: 0 until the first start, kept after a close.
    int port = 0;
    // Agents connected at once; a connection beyond them is closed with 1008 "too many connections".
    int maxClients = kDefaultMaxClients;
    // Bytes that may wait to go out to one agent. An agent that falls further behind (it stopped
    // reading) is dropped, so pushes to it cannot pile up without bound.
    qint64 maxQueuedBytes = kDefaultMaxQueuedBytes;
    // Limits of the HTTP server, taken at the next start.
    HttpServer::Limits limits;

    // Binds the first free port of the range (a running gateway just returns its port); throws a
    // state failure "no free port in <first>..<last>" when none is free.
    QCoro::Task<int> start();
    // Every agent is closed with 1001 "server stopped", then the server.
    QCoro::Task<> close();
    bool isRunning() const;
    void broadcast(const Json &event);
    void progress(const QString &mid, const Json &fields);
    int clientCount() const { return int(_clients.size()); }

    // The protocol document as served: it names the port actually bound.
    QString document() const;

private:
    struct _AgentClient {
        int pending = 0;
        qint64 windowStart = 0;
        int windowCount = 0;
    };
    // An upgrade between the token check and the WebSocket handshake's end.
    struct _Upgrade {
        bool pairing = false;
    };
    enum class TokenKind { none, session, pairing };

    QCoro::Task<> _onRequest(const HttpRequest &request, HttpResponse &response);
    // Decides an upgrade request: answers it (403/404/429) and returns false, or takes it.
    bool _decideUpgrade(const HttpRequest &request, HttpResponse &response);
    // The token check shared by upgrade requests that are and are not valid handshakes: the kind of
    // token presented, or an answer already sent.
    TokenKind _checkToken(const HttpRequest &request, HttpResponse &response);
    void _adopt(QTcpSocket *socket);
    void _onNewConnection();
    QCoro::Task<> _accepted(QPointer<QWebSocket> connection, bool pairing);
    void _onMessage(QWebSocket *connection, const QString &text);
    QCoro::Task<> _handle(QPointer<QWebSocket> connection, QString text);
    void _send(QWebSocket *connection, const Json &object);
    void _sendToAll(const Json &message);
    // Adds an encoded message to a connection, or drops the connection when it is too far behind.
    void _deliver(QWebSocket *connection, const QString &text, qint64 bytes);
    void _reject(QWebSocket *connection, int code, const QString &reason);
    void _remove(QWebSocket *connection);
    static void _json(HttpResponse &response, int status, const Json &object);

    CommandHandler _onCommand;
    std::function<QCoro::Task<>()> _consumePairCode;
    QueryHandler _onQuery;
    std::function<QString()> _readPairCode;
    std::function<qint64()> _readPairExpires;
    std::function<QString()> _readSessionToken;

    std::unique_ptr<HttpServer> _server;
    QWebSocketServer *_sockets;
    // Accepted connections, in the order of connection.
    QList<QWebSocket *> _order;
    QHash<QWebSocket *, _AgentClient> _clients;
    QHash<QTcpSocket *, _Upgrade> _upgrades;
    _Upgrade _nextUpgrade;
    AgentAuthThrottle _throttle;
    qint64 _midCounter = 0;
    bool _pairing = false;
    bool _stopping = false;
};

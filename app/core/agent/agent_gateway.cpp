/*
 * Serves the protocol document over HTTP and turns requests with a valid token into WebSocket
 * connections. An upgrade passes from _decideUpgrade to _adopt, through the QWebSocketServer to
 * _onNewConnection, and ends in _accepted, which uses up the pairing code if there was one. From
 * then on each text message passes the limits in _onMessage, and _handle awaits the owner's
 * handler and sends the answer. _clients and _order hold the same connections and change together.
 * Being in _clients is what makes a connection count: _remove comes before a close, so late
 * messages and answers find no entry and are dropped.
 */
#include "core/agent/agent_gateway.h"

#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include "base/clock.h"
#include "base/failure.h"
#include "base/run_log.h"
#include "core/agent/agent_protocol_doc.h"
#include "core/settings/app_config.h"

namespace {

const QByteArray kDocsPath = QByteArrayLiteral("/agent/v1/docs");
const QByteArray kSocketPath = QByteArrayLiteral("/agent/v1");
// Frames beyond our own limit are still read up to this size, so they get our close reason; larger
// ones are cut off by the WebSocket layer itself (with the same code, 1009).
constexpr quint64 kReadLimit = 4 * AgentGateway::kMaxMessageBytes;

void logDev(const QString &text)
{
    RunLog::writeDev(QStringLiteral("[AGENT] ") + text);
}

// Why a text is no JSON document, in the parser's own words. Nothing is built, so a document nested
// too deep for parseJson is read through too.
QString jsonFailure(const QByteArray &utf8)
{
    // Each callback returns true to read on and false to stop. Only the nesting depth and the
    // first failure's message are kept.
    struct Reader : nlohmann::json_sax<Json> {
        bool null() override { return true; }
        bool boolean(bool) override { return true; }
        bool number_integer(number_integer_t) override { return true; }
        bool number_unsigned(number_unsigned_t) override { return true; }
        bool number_float(number_float_t, const string_t &) override { return true; }
        bool string(string_t &) override { return true; }
        bool binary(binary_t &) override { return true; }
        bool start_object(std::size_t) override { return deeper(); }
        bool key(string_t &) override { return true; }
        // The comma lowers the depth first and then yields true, so closing a container never
        // stops the reading.
        bool end_object() override { return --depth, true; }
        bool start_array(std::size_t) override { return deeper(); }
        bool end_array() override { return --depth, true; }
        bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &error) override
        {
            // Without the library's "[json.exception.parse_error.101] " tag.
            const std::string what = error.what();
            const std::size_t tag = what.find("] ");
            message = QString::fromStdString(tag == std::string::npos ? what : what.substr(tag + 2));
            return false;
        }
        bool deeper()
        {
            // The outermost container is level 1: a document of exactly kJsonMaxDepth levels
            // passes, and one more opening bracket ends the reading with this message.
            if (++depth <= kJsonMaxDepth)
                return true;
            message = QStringLiteral("nesting deeper than %1 levels").arg(kJsonMaxDepth);
            return false;
        }
        int depth = 0;
        QString message;
    } reader;
    Json::sax_parse(utf8.cbegin(), utf8.cend(), &reader);
    // The message stays empty when this reader finds no fault in a text that parseJson refused;
    // the general wording covers that case.
    return reader.message.isEmpty() ? QStringLiteral("invalid JSON") : reader.message;
}

// What the WebSocket layer needs of a handshake (RFC 6455 4.2.1); it drops a request without it
// unanswered, so it is checked, and answered, here.
bool isHandshake(const HttpRequest &request)
{
    // A proper key is 24 base64 characters that decode to 16 bytes. With the abort option an
    // illegal character gives an empty array, whose size of 0 fails the comparison instead of
    // being skipped over.
    return request.method == "GET" && request.header("sec-websocket-version").trimmed() == "13"
           && QByteArray::fromBase64(request.header("sec-websocket-key").trimmed(),
                                     QByteArray::AbortOnBase64DecodingErrors)
                      .size()
                  == 16;
}

} // namespace

AgentGateway::AgentGateway(CommandHandler onCommand, std::function<QCoro::Task<>()> consumePairCode,
                           QueryHandler onQuery, std::function<QString()> readPairCode,
                           std::function<qint64()> readPairExpires, std::function<QString()> readSessionToken,
                           QObject *parent)
    : QObject(parent), _onCommand(std::move(onCommand)), _consumePairCode(std::move(consumePairCode)),
      _onQuery(std::move(onQuery)), _readPairCode(std::move(readPairCode)),
      _readPairExpires(std::move(readPairExpires)), _readSessionToken(std::move(readSessionToken)),
      _sockets(new QWebSocketServer(QStringLiteral("Glimmerpane"), QWebSocketServer::NonSecureMode, this))
{
    // The QWebSocketServer is never told to listen. It only does the handshake on sockets that
    // _adopt passes to it, and this signal then reports the finished connection.
    connect(_sockets, &QWebSocketServer::newConnection, this, &AgentGateway::_onNewConnection);
}

AgentGateway *AgentGateway::forSettings(AppConfig *config, CommandHandler onCommand, QueryHandler onQuery,
                                        QObject *parent)
{
    // The lambdas read the settings at each call, so a new code or token counts from the next
    // check on without a new gateway. The config has to outlive the gateway.
    return new AgentGateway(
        std::move(onCommand), [config] { return config->consumeAgentPairCode(); }, std::move(onQuery),
        [config] { return config->agentPairCode; }, [config] { return config->agentPairExpires; },
        [config] { return config->agentToken; }, parent);
}

AgentGateway::~AgentGateway()
{
    for (QWebSocket *connection : std::as_const(_order))
        connection->abort();
    // The server's callbacks capture this. Left to member destruction it would go after _sockets,
    // _clients and _upgrades, which are declared later, so it is ended here while they still
    // exist.
    _server.reset();
}

bool AgentGateway::isRunning() const
{
    return _server && _server->isListening();
}

QCoro::Task<int> AgentGateway::start()
{
    if (isRunning())
        co_return port;
    // Left set by an earlier close, this would make _accepted close every new connection.
    _stopping = false;
    auto server = std::make_unique<HttpServer>();
    server->setLimits(limits);
    server->setHandler(
        [this](const HttpRequest &request, HttpResponse &response) { return _onRequest(request, response); });
    server->setUpgradeHook(
        [this](const HttpRequest &request, HttpResponse &response) { return _decideUpgrade(request, response); },
        [this](QTcpSocket *socket) { _adopt(socket); });
    // Agents are on the local network: every IPv4 address, by design.
    port = server->listenInRange(QHostAddress::AnyIPv4, basePort, portCount);
    // Stored only once the port is bound: if no port is free, the exception leaves both _server
    // and port as they were, and isRunning stays false.
    _server = std::move(server);
    logDev(QStringLiteral("server port=%1").arg(port));
    co_return port;
}

QCoro::Task<> AgentGateway::close()
{
    // Set for connections whose pairing code is still being consumed; _accepted looks at it when
    // it resumes.
    _stopping = true;
    // A copy, because _remove takes entries out of _order during the loop.
    const QList<QWebSocket *> connections = _order;
    for (QWebSocket *connection : connections) {
        _remove(connection);
        // The connection outlives the gateway long enough to finish its closing handshake; a peer
        // that never answers the close is dropped a little later.
        disconnect(connection, nullptr, this, nullptr);
        connection->setParent(nullptr);
        connect(connection, &QWebSocket::disconnected, connection, &QObject::deleteLater);
        connection->close(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("server stopped"));
        // The connection is the timer's context, so if it has been deleted by then, the timer does
        // nothing.
        QTimer::singleShot(3000, connection, &QObject::deleteLater);
    }
    if (_server) {
        _server->close();
        _server.reset();
    }
    co_return;
}

QString AgentGateway::document() const
{
    // Before the first start port is 0, and the document names the first port that will be tried.
    return agentProtocolDocument(port ? port : basePort);
}

// ---- HTTP ----

void AgentGateway::_json(HttpResponse &response, int status, const Json &object)
{
    response.send(status, "application/json; charset=utf-8", QByteArray::fromStdString(jsonUtf8(object)));
}

QCoro::Task<> AgentGateway::_onRequest(const HttpRequest &request, HttpResponse &response)
{
    // Answered before any token check, so reading the document never counts as an attempt in the
    // throttle.
    if (request.method == "GET" && request.path == kDocsPath) {
        response.send(200, "text/markdown; charset=utf-8", document().toUtf8());
        co_return;
    }
    if (request.path == kSocketPath && request.header("upgrade").toLower() == "websocket") {
        // Asks for an upgrade but is no valid handshake: the token still comes first.
        if (_checkToken(request, response) != TokenKind::none)
            response.send(400, "text/plain", {});
        co_return;
    }
    _json(response, 404, Json{{"error", "not found"}});
}

// Returns none only after sending an answer itself, so callers just stop. A locked peer is turned
// away before any comparison, then the session token is tried, then the pairing code. Only a
// presented token that matches neither counts as a failure; the two 429 answers record nothing.
AgentGateway::TokenKind AgentGateway::_checkToken(const HttpRequest &request, HttpResponse &response)
{
    const QString peer = request.peer.toString();
    if (_throttle.peerLocked(peer)) {
        _json(response, 429, Json{{"error", "too many attempts"}});
        return TokenKind::none;
    }
    // The query wins once it names a token, even an empty one.
    QString presented;
    if (request.hasQueryItem(QStringLiteral("token")))
        presented = request.queryItem(QStringLiteral("token"));
    else if (request.hasHeader("x-agent-token"))
        presented = QString::fromUtf8(request.header("x-agent-token"));
    const QByteArray given = presented.toUtf8();

    // Tried before the pairing lock is looked at, so agents that hold the session token still get
    // in while pairing is locked. The empty tests keep a missing token from matching an unset one.
    const QString session = _readSessionToken();
    if (!given.isEmpty() && !session.isEmpty() && constantTimeEquals(given, session.toUtf8())) {
        _throttle.recordSuccess(peer);
        return TokenKind::session;
    }
    // While pairing is locked no code is compared at all, so the answer tells nothing about it.
    if (_throttle.pairingLocked()) {
        _json(response, 429, Json{{"error", "too many attempts"}});
        return TokenKind::none;
    }
    const QString code = _readPairCode();
    // The expiry moment itself is already too late: with an expiry of 5000 the code counts at 4999
    // and no longer at 5000. A correct but expired code is recorded as a failure like a wrong one.
    const bool codeMatches = !given.isEmpty() && !code.isEmpty() && constantTimeEquals(given, code.toUtf8())
                             && Clock::current().nowMs() < _readPairExpires();
    if (!codeMatches) {
        _throttle.recordFailure(peer);
        _json(response, 403, Json{{"error", "bad token"}});
        return TokenKind::none;
    }
    _throttle.recordSuccess(peer);
    return TokenKind::pairing;
}

bool AgentGateway::_decideUpgrade(const HttpRequest &request, HttpResponse &response)
{
    if (request.path != kSocketPath || request.header("upgrade").toLower() != "websocket") {
        _json(response, 404, Json{{"error", "not found"}});
        return false;
    }
    const TokenKind kind = _checkToken(request, response);
    if (kind == TokenKind::none)
        return false;
    // Checked before the pairing slot is taken, so a malformed handshake cannot leave _pairing set
    // with no connection to clear it.
    if (!isHandshake(request)) {
        response.send(400, "text/plain", {}, {{"Sec-WebSocket-Version", "13"}});
        return false;
    }
    if (kind == TokenKind::pairing) {
        // The code stays readable until _consumePairCode has run, so a second upgrade could
        // present it meanwhile; this flag lets one through at a time. It is cleared when the setup
        // fails, when the client limit refuses the connection, or when _accepted is done with the
        // code.
        if (_pairing) {
            _json(response, 403, Json{{"error", "pairing in progress"}});
            return false;
        }
        _pairing = true;
    }
    // The adopter runs right after this returns, for this request's socket.
    _nextUpgrade = _Upgrade{kind == TokenKind::pairing};
    return true;
}

void AgentGateway::_adopt(QTcpSocket *socket)
{
    // Recorded before handleConnection below, because _onNewConnection needs the entry to learn
    // whether this socket came with a pairing code.
    _upgrades.insert(socket, _nextUpgrade);
    _nextUpgrade = {};
    // The WebSocket layer refuses a bad handshake (400) and drops the socket: the upgrade failed.
    connect(socket, &QObject::destroyed, this, [this, socket] {
        // An entry still here means the handshake never produced a connection. After a successful
        // one _onNewConnection has taken it out, and this is just the socket's normal end. The
        // pointer serves only as a key, since the object is being destroyed.
        const auto found = _upgrades.find(socket);
        if (found == _upgrades.end())
            return;
        if (found->pairing)
            _pairing = false;
        _upgrades.erase(found);
        logDev(QStringLiteral("connection setup failed"));
    });
    // Replies and pushes are small messages that an agent waits on: none is held back for the next.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    _sockets->handleConnection(socket);
}

// ---- connections ----

void AgentGateway::_onNewConnection()
{
    while (QWebSocket *connection = _sockets->nextPendingConnection()) {
        bool pairing = false;
        // A QWebSocket does not give out its QTcpSocket, so the two are matched by the peer's
        // address and port. Two agents on one host share the address but differ in port.
        for (auto it = _upgrades.begin(); it != _upgrades.end(); ++it) {
            if (it.key()->peerPort() == connection->peerPort()
                && it.key()->peerAddress() == connection->peerAddress()) {
                pairing = it->pairing;
                _upgrades.erase(it);
                break;
            }
        }
        connection->setParent(this);
        // The new connection is not in _clients yet: with a limit of 32 and 32 agents connected,
        // this one is the 33rd and is refused.
        if (clientCount() >= maxClients) {
            // Refused before it counts; a pairing code presented with it stays unused.
            if (pairing)
                _pairing = false;
            connect(connection, &QWebSocket::disconnected, connection, &QObject::deleteLater);
            connection->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("too many connections"));
            QTimer::singleShot(3000, connection, &QObject::deleteLater);
            logDev(QStringLiteral("client limited: too many connections"));
            continue;
        }
        // 4 * 65536 = 262144 bytes. A message of 65537 to 262144 bytes is therefore delivered to
        // _onMessage, which closes with our own reason.
        connection->setMaxAllowedIncomingMessageSize(kReadLimit);
        connection->setMaxAllowedIncomingFrameSize(kReadLimit);
        _order.append(connection);
        _clients.insert(connection, _AgentClient{});
        connect(connection, &QWebSocket::textMessageReceived, this,
                [this, connection](const QString &text) { _onMessage(connection, text); });
        // Binary messages are refused at any size. The membership test keeps a connection that is
        // already being closed from being rejected again.
        connect(connection, &QWebSocket::binaryMessageReceived, this, [this, connection] {
            if (_clients.contains(connection))
                _reject(connection, QWebSocketProtocol::CloseCodeTooMuchData,
                        QStringLiteral("message too large or not text"));
        });
        connect(connection, &QWebSocket::disconnected, this, [this, connection] {
            _remove(connection);
            connection->deleteLater();
        });
        // An error ends the client's membership at once; deleting the object is left to the
        // disconnected handler above, where a second _remove does nothing.
        connect(connection, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
                [this, connection] { _remove(connection); });
        logDev(QStringLiteral("client connected (%1)").arg(clientCount()));
        // Not awaited: the task runs until it first suspends and goes on later from the event
        // loop, which is why it holds the connection in a QPointer.
        _accepted(connection, pairing);
    }
}

QCoro::Task<> AgentGateway::_accepted(QPointer<QWebSocket> connection, bool pairing)
{
    QPointer<AgentGateway> self(this);
    if (pairing) {
        bool consumed = true;
        try {
            co_await _consumePairCode();
        } catch (...) {
            consumed = false;
        }
        // The gateway may have been deleted during the wait, so no member is touched before this
        // test.
        if (!self)
            co_return;
        // Released whether or not the code was consumed; otherwise one failure would block pairing
        // for good.
        _pairing = false;
        if (!consumed) {
            if (connection) {
                _remove(connection);
                connection->close(QWebSocketProtocol::CloseCodeBadOperation, QStringLiteral("pairing failed"));
            }
            co_return;
        }
    }
    // A close began while the upgrade was under way.
    if (_stopping && connection) {
        _remove(connection);
        connection->close(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("server stopped"));
    }
}

void AgentGateway::_onMessage(QWebSocket *connection, const QString &text)
{
    // Messages can still arrive after _remove, while the close is under way; they are ignored.
    const auto found = _clients.find(connection);
    if (found == _clients.end())
        return;
    // Size, then rate, then pending, then the request itself.
    if (text.toUtf8().size() > kMaxMessageBytes) {
        _reject(connection, QWebSocketProtocol::CloseCodeTooMuchData, QStringLiteral("message too large or not text"));
        return;
    }
    _AgentClient &client = *found;
    const qint64 now = Clock::current().nowMs();
    // A fixed window that opens with a message, not on a timer. Within 1000 ms the 60th message
    // passes and the 61st closes the connection; one arriving exactly 1000 ms after the start
    // opens a new window with a count of 1.
    if (now - client.windowStart >= kRateWindowMs) {
        client.windowStart = now;
        client.windowCount = 0;
    }
    if (++client.windowCount > kMaxMessagesPerWindow) {
        _reject(connection, QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("rate limit exceeded"));
        return;
    }
    if (client.pending >= kMaxPending) {
        _reject(connection, QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("too many pending requests"));
        return;
    }
    // Counted before the call, since _handle may finish at once and lower it again. The client
    // reference must not be used after the call, because _handle can remove the entry.
    client.pending += 1;
    _handle(connection, text);
}

// Takes its arguments by value because it outlives the call. Requests of one connection can
// overlap, so answers may come in another order than the questions; the mid ties them together.
QCoro::Task<> AgentGateway::_handle(QPointer<QWebSocket> connection, QString text)
{
    QPointer<AgentGateway> self(this);
    QString mid;
    Json answer;
    // Covers parsing and both handlers, so any failure becomes an error answer and still reaches
    // the line that lowers pending. A failure before the mid is read, as for the text [1], is
    // answered with an empty mid.
    try {
        const QByteArray utf8 = text.toUtf8();
        const std::optional<Json> request = parseJson(utf8);
        if (!request)
            throw FormatError(jsonFailure(utf8));
        if (!request->is_object())
            throw FormatError(QStringLiteral("object required"));
        const Json *midValue = jsonMember(*request, "mid");
        mid = midValue && !midValue->is_null() ? textForm(*midValue) : QString();
        // A request without a mid gets "a1", "a2" and so on, counted across all connections, so
        // its answer and progress can still name it.
        if (mid.isEmpty())
            mid = QStringLiteral("a%1").arg(++_midCounter);
        const Json *methodValue = jsonMember(*request, "method");
        const QString method = methodValue && !methodValue->is_null() ? textForm(*methodValue) : QString();
        const Json *paramsValue = jsonMember(*request, "params");
        const Json params = paramsValue && paramsValue->is_object() ? *paramsValue : Json::object();
        if (method == QLatin1String("command")) {
            const Json *command = jsonMember(params, "command");
            if (!command || !command->is_object())
                throw FormatError(QStringLiteral("command required"));
            const QString replyText = co_await _onCommand(mid, *command);
            const std::optional<Json> reply = parseJson(replyText);
            // A reply that is itself JSON is nested as a value; any other text becomes a JSON
            // string.
            answer = Json{{"mid", mid.toStdString()}, {"result", reply ? *reply : jsonString(replyText)}};
        } else {
            Json result = co_await _onQuery(method, params);
            answer = Json{{"mid", mid.toStdString()}, {"result", std::move(result)}};
        }
    } catch (...) {
        answer = Json{{"mid", mid.toStdString()},
                      {"error", Json{{"message", failureText(std::current_exception()).toStdString()}}}};
    }
    if (!self || !connection)
        co_return;
    // Looked up afresh, because entries may have come and gone during the wait. No entry means the
    // connection is closing and gets no answer.
    const auto found = _clients.find(connection.data());
    if (found == _clients.end())
        co_return;
    // Must come before _send, which can remove the client and leave found dangling.
    found->pending -= 1;
    _send(connection, answer);
}

void AgentGateway::_send(QWebSocket *connection, const Json &object)
{
    const QString text = jsonText(object);
    _deliver(connection, text, text.toUtf8().size());
}

void AgentGateway::_sendToAll(const Json &message)
{
    if (_order.isEmpty())
        return;
    // Encoded and measured once for all connections. The list is copied below because _deliver may
    // remove entries from _order.
    const QString text = jsonText(message);
    const qint64 bytes = text.toUtf8().size();
    const QList<QWebSocket *> connections = _order;
    for (QWebSocket *connection : connections)
        _deliver(connection, text, bytes);
}

void AgentGateway::_deliver(QWebSocket *connection, const QString &text, qint64 bytes)
{
    // A message of its own always goes to an agent that has caught up, whatever its size.
    const qint64 queued = connection->bytesToWrite();
    // With the default limit of 4194304 bytes, 4000000 waiting plus a message of 300000 is too
    // much and drops the agent, while a message of 5000000 still goes out when nothing is waiting.
    if (queued > 0 && queued + bytes > maxQueuedBytes) {
        // A close frame would wait behind the backlog: the connection goes at once.
        _remove(connection);
        logDev(QStringLiteral("client limited: too far behind (%1 bytes waiting)").arg(queued));
        connection->abort();
        return;
    }
    if (connection->sendTextMessage(text) < 0 || !connection->isValid()) {
        _remove(connection);
        return;
    }
    // Onto the wire now rather than at the loop's next turn: what waits is then only what the
    // agent has not taken yet.
    connection->flush();
}

void AgentGateway::broadcast(const Json &event)
{
    if (_order.isEmpty())
        return;
    _sendToAll(Json{{"method", "event"}, {"params", event}});
}

// Goes to every agent, not just the one that gave the order; each recognises its own by the mid.
// The fields are copied after it, so a field called "mid" would replace it.
void AgentGateway::progress(const QString &mid, const Json &fields)
{
    if (_order.isEmpty())
        return;
    Json params{{"mid", mid.toStdString()}};
    if (fields.is_object()) {
        for (const auto &[key, value] : fields.items())
            params[key] = value;
    }
    _sendToAll(Json{{"method", "progress"}, {"params", params}});
}

void AgentGateway::_reject(QWebSocket *connection, int code, const QString &reason)
{
    // Taken out first, so messages that arrive during the closing handshake are ignored and the
    // place is free at once. The object lives on until disconnected deletes it.
    _remove(connection);
    connection->close(QWebSocketProtocol::CloseCode(code), reason);
    logDev(QStringLiteral("client limited: ") + reason);
}

void AgentGateway::_remove(QWebSocket *connection)
{
    // Close, error and disconnected can all report the same connection; only the first call finds
    // the entry, so the count is logged once. This neither closes nor deletes the connection,
    // which stays with the caller and the disconnected handler.
    if (!_clients.remove(connection))
        return;
    _order.removeOne(connection);
    logDev(QStringLiteral("client closed (%1)").arg(clientCount()));
}

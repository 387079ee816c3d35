/*
 * Runs a small HTTP server on the first free port of a range and answers "/ping" with the owner's
 * info object plus the bound port. start() creates and configures the server and keeps it only
 * once it listens; close() drops it. Requests come back through _onRequest, where a preflight gets
 * 204 and anything unknown a JSON 404, each with the CORS headers a browser page needs to read the
 * answer.
 */
#include "core/discovery/discovery_server.h"

#include "base/run_log.h"

namespace {

const QList<QPair<QByteArray, QByteArray>> kCorsHeaders = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Methods", "GET, OPTIONS"},
};
const QByteArray kJson = QByteArrayLiteral("application/json; charset=utf-8");

} // namespace

DiscoveryServer::DiscoveryServer(InfoProvider info, QObject *parent) : QObject(parent), _info(std::move(info)) {}

DiscoveryServer::~DiscoveryServer() = default;

bool DiscoveryServer::isRunning() const
{
    return _server && _server->isListening();
}

QCoro::Task<int> DiscoveryServer::start()
{
    if (isRunning())
        co_return port;
    auto server = std::make_unique<HttpServer>();
    server->setLimits(limits);
    server->setHandler(
        [this](const HttpRequest &request, HttpResponse &response) { return _onRequest(request, response); });
    // Found from other machines: every IPv4 address, by design.
    port = server->listenInRange(QHostAddress::AnyIPv4, basePort, portCount);
    // Stored only after the bind worked: if no port is free, the exception destroys the local
    // server and _server stays as it was.
    _server = std::move(server);
    RunLog::writeDev(QStringLiteral("[LAN] discovery server port=%1").arg(port));
    co_return port;
}

QCoro::Task<> DiscoveryServer::close()
{
    if (_server) {
        _server->close();
        _server.reset();
    }
    co_return;
}

QCoro::Task<> DiscoveryServer::_onRequest(const HttpRequest &request, HttpResponse &response)
{
    if (request.method == "OPTIONS") {
        response.send(204, {}, {}, kCorsHeaders);
        co_return;
    }
    if (request.method == "GET" && request.path == "/ping") {
        Json answer = Json::object();
        const Json info = _info ? _info() : Json::object();
        if (info.is_object())
            for (const auto &[key, value] : info.items())
                answer[key] = value;
        // Written after the info members, so a "port" from the provider cannot replace the bound
        // one.
        answer["port"] = port;
        response.send(200, kJson, QByteArray::fromStdString(jsonUtf8(answer)), kCorsHeaders);
        co_return;
    }
    response.send(404, kJson, QByteArrayLiteral(R"({"ret":"error","msg":"not found"})"), kCorsHeaders);
}

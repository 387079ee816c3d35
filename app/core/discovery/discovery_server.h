#pragma once
// The screen's discovery endpoint: a small HTTP server on every IPv4 address whose "/ping" tells
// other programs of the local network (a remote-control page in a browser, an agent, a setup tool)
// what this screen is. It answers any origin by design and carries nothing secret; what it answers
// comes from the owner's info provider at each request.
#include <QObject>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

#include "base/json.h"
#include "core/http/http_server.h"

class DiscoveryServer : public QObject {
    Q_OBJECT
public:
    // The info object at the moment of the call (without "port", which the server adds).
    using InfoProvider = std::function<Json()>;

    static constexpr int defaultBasePort = 9756;
    static constexpr int portCount = 10;

    explicit DiscoveryServer(InfoProvider info, QObject *parent = nullptr);
    ~DiscoveryServer() override;

    // First port tried; the range is basePort .. basePort + 9. A setting so tests run in parallel.
    int basePort = defaultBasePort;
    // The bound port: 0 until the first start, kept after a close.
    int port = 0;
    // Limits of the HTTP server, taken at the next start.
    HttpServer::Limits limits;

    // Binds the first free port of the range (a running endpoint just returns its port); throws a
    // state failure "no free port in <first>..<last>" when none is free.
    QCoro::Task<int> start();
    // Drops every open connection and stops listening.
    QCoro::Task<> close();
    bool isRunning() const;

private:
    QCoro::Task<> _onRequest(const HttpRequest &request, HttpResponse &response);

    InfoProvider _info;
    std::unique_ptr<HttpServer> _server;
};

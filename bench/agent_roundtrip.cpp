// Round trip of agent requests through the agent gateway and the device service: a QWebSocket client
// sends "screen.list" queries and control commands for area a1, whose renderer is the renderer probe
// (a real process on the renderer line server), and waits for each reply. In the same run, the same
// client measures a bare QWebSocketServer echo server. Prints p50/p99 of both and their ratio.
//
//   agent_roundtrip [requests] [rounds]
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_home.h"
#include "base/app_paths.h"
#include "base/run_log.h"
#include "core/renderer/ipc_server.h"
#include "core/renderer/renderer_manager.h"
#include "core/service/device_service.h"
#include "core/service/display_controller.h"
#include "core/settings/app_config.h"
#include "no_windows.h"
#include "platform/preference_store.h"

using Steady = std::chrono::steady_clock;

namespace {

struct Result {
    std::vector<double> ms;
    double p(double q) const
    {
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        return sorted.empty() ? 0 : sorted[std::min(sorted.size() - 1, size_t(q * double(sorted.size())))];
    }
};

bool waitFor(const std::function<bool()> &done, int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Runs a coroutine to its end on the event loop (parameters live in the frame, not in a closure).
QCoro::Task<> drive(QCoro::Task<> task, bool *done)
{
    co_await std::move(task);
    *done = true;
}
QCoro::Task<> drive(QCoro::Task<int> task, bool *done)
{
    co_await std::move(task);
    *done = true;
}
template <typename Task>
void await(Task task)
{
    bool done = false;
    QCoro::Task<> driver = drive(std::move(task), &done);
    if (!waitFor([&] { return done; }, 20000))
        throw std::runtime_error("a start did not finish");
}

const char kControl[] = R"({"command":{"control":{"area":"a1","send":{"cmd":"tick"}}}})";

QString request(const QString &mid, const char *method, const char *params)
{
    return QStringLiteral("{\"mid\":\"%1\",\"method\":\"%2\",\"params\":%3}").arg(mid, method, params);
}

// One request at a time, each waiting for the answer that carries its mid. Requests take turns over
// the sockets, so no agent connection goes past the gateway's 60 messages a second.
Result roundTrips(const std::vector<QWebSocket *> &sockets, int n, const char *prefix)
{
    Result result;
    QString awaited;
    bool answered = false;
    std::vector<QMetaObject::Connection> listening;
    for (QWebSocket *socket : sockets)
        listening.push_back(QObject::connect(socket, &QWebSocket::textMessageReceived, [&](const QString &text) {
            if (!awaited.isEmpty() && text.contains(awaited))
                answered = true;
        }));
    for (int i = 0; i < n; ++i) {
        const QString mid = QStringLiteral("%1%2").arg(QLatin1String(prefix)).arg(i);
        awaited = QStringLiteral("\"mid\":\"") + mid + u'"';
        answered = false;
        const auto sent = Steady::now();
        sockets[size_t(i) % sockets.size()]->sendTextMessage(i % 2 ? request(mid, "command", kControl)
                                                                   : request(mid, "screen.list", "{}"));
        if (!waitFor([&] { return answered; }, 10000))
            throw std::runtime_error("no reply to " + mid.toStdString());
        result.ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - sent).count());
    }
    for (const auto &connection : listening)
        QObject::disconnect(connection);
    return result;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    // A private home: settings and logs stay out of the user's folders.
    QTemporaryDir home;
    useBenchHome(home);
    // Area a1's renderer is the probe, which answers the line protocol and records what reaches it.
    QDir().mkpath(home.path() + QStringLiteral("/probe"));
    qputenv("GP_PROBE_DIR", (home.path() + QStringLiteral("/probe")).toUtf8());

    PreferenceStore store(PreferenceStore::defaultFilePath());
    AppConfig config(&store);
    await(config.load());
    config.mode = QStringLiteral("screen");
    const int basePort = 31000 + int(QCoreApplication::applicationPid() % 2000) * 10;
    config.agentBasePort = basePort;
    DisplayController display;
    IpcServer ipc;
    ipc.basePort = basePort + 10;
    await(ipc.start());
    gp::test::NoWindows noWindows;
    RendererManager renderers(&ipc);
    renderers.windows = &noWindows;
    renderers.rendererPath = QStringLiteral(GP_BENCH_RENDERER_PROBE);
    renderers.areaPath = QStringLiteral(GP_BENCH_RENDERER_PROBE);
    DeviceService service(&config, &display, &renderers);
    await(config.saveAgentEnabled(true));
    await(service._syncAgentGateway());
    if (!service.agents().running()) {
        std::fprintf(stderr, "the agent gateway did not start: %s\n", qPrintable(service.logs().join(u'\n')));
        return 1;
    }
    // Area a1 shows a web page in a running renderer (the probe), so control commands reach it.
    await(renderers.ensure(QStringLiteral("a1"), RendererManager::rectOf({0, 0, 1920, 1080, 0})));
    if (!waitFor([&] { return ipc.hasRenderer(QStringLiteral("a1")); }, 10000)) {
        std::fprintf(stderr, "the renderer probe did not connect\n");
        return 1;
    }

    // Agents enough that none of them goes past 60 messages a second.
    std::vector<std::unique_ptr<QWebSocket>> agents;
    std::vector<QWebSocket *> agentSockets;
    for (int i = 0; i < 50; ++i) {
        agents.push_back(std::make_unique<QWebSocket>());
        agents.back()->open(QUrl(
            QStringLiteral("ws://127.0.0.1:%1/agent/v1?token=%2").arg(service.agentPort()).arg(config.agentToken)));
        agentSockets.push_back(agents.back().get());
    }
    if (!waitFor(
            [&] {
                return std::all_of(agentSockets.begin(), agentSockets.end(),
                                   [](QWebSocket *s) { return s->state() == QAbstractSocket::ConnectedState; });
            },
            10000)) {
        std::fprintf(stderr, "the agents could not connect\n");
        return 1;
    }
    agentSockets[0]->sendTextMessage(QStringLiteral(
        R"({"mid":"w","method":"command","params":{"command":{"web":{"area":"a1","url":"http://127.0.0.1/page"}}}})"));

    // The bare echo server and its client.
    QWebSocketServer echo(QStringLiteral("echo"), QWebSocketServer::NonSecureMode);
    echo.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&echo, &QWebSocketServer::newConnection, [&] {
        while (QWebSocket *socket = echo.nextPendingConnection())
            QObject::connect(socket, &QWebSocket::textMessageReceived, socket,
                             [socket](const QString &text) { socket->sendTextMessage(text); });
    });
    QWebSocket echoClient;
    echoClient.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(echo.serverPort())));
    if (!waitFor([&] { return echoClient.state() == QAbstractSocket::ConnectedState; }, 5000)) {
        std::fprintf(stderr, "the echo client could not connect\n");
        return 1;
    }

    const std::vector<QWebSocket *> echoSockets{&echoClient};
    roundTrips(agentSockets, 200, "warm"); // warm-up
    roundTrips(echoSockets, 200, "warm");

    std::printf("agent round trip (screen.list and a control command to a renderer probe) vs a bare QWebSocket "
                "echo server, %d requests per round\n",
                n);
    std::printf("%-6s %12s %12s %12s %12s %8s\n", "round", "agent p50", "agent p99", "echo p50", "echo p99", "ratio");
    for (int round = 1; round <= rounds; ++round) {
        const Result road = roundTrips(agentSockets, n, "a");
        const Result bare = roundTrips(echoSockets, n, "e");
        std::printf("%-6d %9.3f ms %9.3f ms %9.3f ms %9.3f ms %7.2fx\n", round, road.p(0.5), road.p(0.99), bare.p(0.5),
                    bare.p(0.99), bare.p(0.5) > 0 ? road.p(0.5) / bare.p(0.5) : 0.0);
    }
    service.stop();
    return 0;
}

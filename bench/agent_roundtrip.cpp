// Round trip of agent requests through the agent gateway and the device service: a QWebSocket client
// sends "screen.list" queries and control commands for area a1, whose renderer is the renderer probe
// (a real process on the renderer line server), and waits for each reply. In the same run, the same
// client measures a bare QWebSocketServer echo server. Prints p50/p99 of both and their ratio.
//
//   agent_roundtrip [requests] [rounds]
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>
#include <chrono>
#include <cstdio>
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

// One request at a time; each waits for the next message on the socket.
Result roundTrips(QWebSocket &socket, const std::vector<QString> &requests, int n)
{
    Result result;
    int received = 0;
    const QMetaObject::Connection counting =
        QObject::connect(&socket, &QWebSocket::textMessageReceived, [&](const QString &) { ++received; });
    for (int i = 0; i < n; ++i) {
        const int before = received;
        const auto sent = Steady::now();
        socket.sendTextMessage(requests[size_t(i) % requests.size()]);
        if (!waitFor([&] { return received > before; }, 10000))
            throw std::runtime_error("no reply");
        result.ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - sent).count());
    }
    QObject::disconnect(counting);
    return result;
}

QString request(int i, const char *method, const char *params)
{
    return QStringLiteral("{\"mid\":\"r%1\",\"method\":\"%2\",\"params\":%3}").arg(i).arg(method, params);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    // A private home; the renderer program of the install is the renderer probe.
    QTemporaryDir home;
    useBenchHome(home);
    QDir().mkpath(home.path() + QStringLiteral("/app/renderer"));
    QDir().mkpath(home.path() + QStringLiteral("/probe"));
    qputenv("GP_PROBE_DIR", (home.path() + QStringLiteral("/probe")).toUtf8());
    const QString renderer = home.path() + QStringLiteral("/app/renderer/Renderer");
    if (!QFile::copy(QStringLiteral(GP_BENCH_RENDERER_PROBE), renderer)
        || !QFile::setPermissions(renderer, QFile::permissions(renderer) | QFile::ExeOwner)) {
        std::fprintf(stderr, "cannot install the renderer probe\n");
        return 1;
    }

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

    QWebSocket agent;
    agent.open(
        QUrl(QStringLiteral("ws://127.0.0.1:%1/agent/v1?token=%2").arg(service.agentPort()).arg(config.agentToken)));
    if (!waitFor([&] { return agent.state() == QAbstractSocket::ConnectedState; }, 5000)) {
        std::fprintf(stderr, "the agent could not connect\n");
        return 1;
    }
    agent.sendTextMessage(QStringLiteral(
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

    std::vector<QString> agentRequests, echoRequests;
    for (int i = 0; i < 2; ++i) {
        agentRequests.push_back(request(2 * i, "screen.list", "{}"));
        agentRequests.push_back(
            request(2 * i + 1, "command", R"({"command":{"control":{"area":"a1","send":{"cmd":"tick"}}}})"));
    }
    for (const QString &r : agentRequests)
        echoRequests.push_back(r);
    roundTrips(agent, agentRequests, 200); // warm-up
    roundTrips(echoClient, echoRequests, 200);

    std::printf("agent round trip (screen.list and a control command to a renderer probe) vs a bare QWebSocket "
                "echo server, %d requests per round\n",
                n);
    std::printf("%-6s %12s %12s %12s %12s %8s\n", "round", "agent p50", "agent p99", "echo p50", "echo p99", "ratio");
    for (int round = 1; round <= rounds; ++round) {
        const Result road = roundTrips(agent, agentRequests, n);
        const Result bare = roundTrips(echoClient, echoRequests, n);
        std::printf("%-6d %9.3f ms %9.3f ms %9.3f ms %9.3f ms %7.2fx\n", round, road.p(0.5), road.p(0.99), bare.p(0.5),
                    bare.p(0.99), bare.p(0.5) > 0 ? road.p(0.5) / bare.p(0.5) : 0.0);
    }
    service.stop();
    return 0;
}

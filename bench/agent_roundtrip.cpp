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
#include <map>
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

// The gateway's rate window, with room for the two clocks and the loopback between them.
constexpr int kPerWindow = 60;
constexpr qint64 kWindowMs = 1000 + 20;

// Each connection's current rate window, across calls and rounds.
struct Window {
    Steady::time_point start;
    int count = 0;
};
std::map<QWebSocket *, Window> g_windows;

// One request at a time, each waiting for the answer that carries its mid. Requests take turns over
// the sockets; a socket that has sent 60 in its current window is passed over, and when every socket
// has, the next request waits (outside the measured time) for the first window to end, so no agent
// connection goes past the gateway's 60 messages a second.
Result roundTrips(const std::vector<QWebSocket *> &sockets, int n, const char *prefix)
{
    const auto free = [&](size_t k, Steady::time_point now) {
        Window &window = g_windows[sockets[k]];
        if (window.count == 0 || now - window.start >= std::chrono::milliseconds(kWindowMs)) {
            window = Window{now, 0};
            return true;
        }
        return window.count < kPerWindow;
    };
    Result result;
    QString awaited;
    bool answered = false;
    std::vector<QMetaObject::Connection> listening;
    for (QWebSocket *socket : sockets)
        listening.push_back(QObject::connect(socket, &QWebSocket::textMessageReceived, [&](const QString &text) {
            if (!awaited.isEmpty() && text.contains(awaited))
                answered = true;
        }));
    size_t next = 0;
    for (int i = 0; i < n; ++i) {
        size_t k = sockets.size();
        while (k == sockets.size()) {
            const auto now = Steady::now();
            for (size_t tried = 0; tried < sockets.size() && k == sockets.size();
                 ++tried, next = (next + 1) % sockets.size())
                if (free(next, now))
                    k = next;
            if (k == sockets.size())
                QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        }
        next = (k + 1) % sockets.size();
        g_windows[sockets[k]].count += 1;
        const QString mid = QStringLiteral("%1%2").arg(QLatin1String(prefix)).arg(i);
        awaited = QStringLiteral("\"mid\":\"") + mid + u'"';
        answered = false;
        const auto sent = Steady::now();
        sockets[k]->sendTextMessage(i % 2 ? request(mid, "command", kControl) : request(mid, "screen.list", "{}"));
        if (!waitFor([&] { return answered; }, 10000))
            throw std::runtime_error("no reply to " + mid.toStdString());
        result.ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - sent).count());
    }
    for (const auto &connection : listening)
        QObject::disconnect(connection);
    return result;
}

std::vector<QWebSocket *> connectAll(std::vector<std::unique_ptr<QWebSocket>> &owned, int count, const QUrl &url)
{
    std::vector<QWebSocket *> sockets;
    for (int i = 0; i < count; ++i) {
        owned.push_back(std::make_unique<QWebSocket>());
        owned.back()->open(url);
        sockets.push_back(owned.back().get());
    }
    if (!waitFor(
            [&] {
                return std::all_of(sockets.begin(), sockets.end(),
                                   [](QWebSocket *s) { return s->state() == QAbstractSocket::ConnectedState; });
            },
            10000))
        throw std::runtime_error("the clients could not connect to " + url.toString().toStdString());
    return sockets;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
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

    // As many connections on both sides; the gateway's default cap allows this many agents.
    const int connections = 32;
    std::vector<std::unique_ptr<QWebSocket>> owned;
    const std::vector<QWebSocket *> agentSockets = connectAll(
        owned, connections,
        QUrl(QStringLiteral("ws://127.0.0.1:%1/agent/v1?token=%2").arg(service.agentPort()).arg(config.agentToken)));
    g_windows[agentSockets[0]] = Window{Steady::now(), 1};
    agentSockets[0]->sendTextMessage(QStringLiteral(
        R"({"mid":"w","method":"command","params":{"command":{"web":{"area":"a1","url":"http://127.0.0.1/page"}}}})"));

    // The bare echo server and its clients.
    QWebSocketServer echo(QStringLiteral("echo"), QWebSocketServer::NonSecureMode);
    echo.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&echo, &QWebSocketServer::newConnection, [&] {
        while (QWebSocket *socket = echo.nextPendingConnection())
            QObject::connect(socket, &QWebSocket::textMessageReceived, socket,
                             [socket](const QString &text) { socket->sendTextMessage(text); });
    });
    const std::vector<QWebSocket *> echoSockets =
        connectAll(owned, connections, QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(echo.serverPort())));

    roundTrips(agentSockets, 200, "warm"); // warm-up
    roundTrips(echoSockets, 200, "warm");

    std::printf("agent round trip (screen.list and a control command to a renderer probe) vs a bare QWebSocket "
                "echo server, %d requests per round over %d connections each, the sides taking turns to go first\n",
                n, connections);
    std::printf("%-6s %-6s %12s %12s %12s %12s %9s %9s\n", "round", "first", "agent p50", "agent p99", "echo p50",
                "echo p99", "p50 ratio", "p99 ratio");
    std::vector<double> agent50, agent99, echo50, echo99, ratio50, ratio99;
    for (int round = 1; round <= rounds; ++round) {
        const bool agentFirst = round % 2 == 1;
        Result road, bare;
        if (agentFirst) {
            road = roundTrips(agentSockets, n, "a");
            bare = roundTrips(echoSockets, n, "e");
        } else {
            bare = roundTrips(echoSockets, n, "e");
            road = roundTrips(agentSockets, n, "a");
        }
        agent50.push_back(road.p(0.5));
        agent99.push_back(road.p(0.99));
        echo50.push_back(bare.p(0.5));
        echo99.push_back(bare.p(0.99));
        ratio50.push_back(echo50.back() > 0 ? agent50.back() / echo50.back() : 0.0);
        ratio99.push_back(echo99.back() > 0 ? agent99.back() / echo99.back() : 0.0);
        std::printf("%-6d %-6s %9.3f ms %9.3f ms %9.3f ms %9.3f ms %8.2fx %8.2fx\n", round,
                    agentFirst ? "agent" : "echo", agent50.back(), agent99.back(), echo50.back(), echo99.back(),
                    ratio50.back(), ratio99.back());
    }
    std::printf("%-13s %9.3f ms %9.3f ms %9.3f ms %9.3f ms %8.2fx %8.2fx\n", "median", median(agent50), median(agent99),
                median(echo50), median(echo99), median(ratio50), median(ratio99));
    QFile loadavg(QStringLiteral("/proc/loadavg"));
    if (loadavg.open(QIODevice::ReadOnly))
        std::printf("load average: %s", loadavg.readAll().constData());
    service.stop();
    return 0;
}

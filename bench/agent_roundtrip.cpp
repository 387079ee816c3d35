// Round trip of agent requests through the agent gateway and the device service: QWebSocket clients
// send "screen.list" queries and control commands for area a1, whose renderer is the renderer probe
// (a real process on the renderer line server), and wait for each reply. In the same run, the same
// clients measure a bare QWebSocketServer echo server over as many connections with the same pacing.
// After a warm-up round, rounds alternate which side goes first; prints each round's p50/p99 per kind
// of request with the machine's load, then per figure the median, min and max over the rounds, the
// p50 and p99 ratios among them.
//
//   agent_roundtrip [requests] [rounds]
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QPointer>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_home.h"
#include "bench_rounds.h"
#include "base/app_paths.h"
#include "base/run_log.h"
#include "core/agent/agent_gateway.h"
#include "core/renderer/ipc_server.h"
#include "core/renderer/renderer_manager.h"
#include "core/service/device_service.h"
#include "core/service/display_controller.h"
#include "core/settings/app_config.h"
#include "no_windows.h"
#include "platform/preference_store.h"

using Steady = std::chrono::steady_clock;

namespace {

// Few connections, well below the gateway's cap, each paced below its messages per second.
constexpr int kConnections = 8;
constexpr int kPerConnectionPerSecond = 50;
static_assert(kPerConnectionPerSecond < AgentGateway::kMaxMessagesPerWindow * 1000 / AgentGateway::kRateWindowMs);
constexpr auto kConnectionGap = std::chrono::microseconds(1000000 / kPerConnectionPerSecond);
// Requests spread evenly: one every kSendGap across the connections in turn.
constexpr auto kSendGap = kConnectionGap / kConnections;

// The two kinds of request take different roads through the service, so each is timed on its own:
// the median of the two mixed would fall anywhere in the gap between them.
enum Kind { list, control };
constexpr const char *kKindNames[] = {"screen.list", "control"};

struct Result {
    std::vector<double> ms[2];
    int errors = 0;
    double seconds = 0;
    double p(Kind kind, double q) const
    {
        std::vector<double> sorted = ms[kind];
        std::sort(sorted.begin(), sorted.end());
        return sorted.empty() ? 0 : sorted[std::min(sorted.size() - 1, size_t(q * double(sorted.size())))];
    }
};

double loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? file.readAll().split(' ').value(0).toDouble() : 0;
}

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

// Connections to one server, used in turn and paced: no connection sends more often than every
// kConnectionGap, and no request follows the one before by less than kSendGap. The reply to the
// awaited mid is timed where it arrives and wakes the waiting loop.
class Peer {
public:
    explicit Peer(const QString &url)
    {
        for (int i = 0; i < kConnections; ++i) {
            auto socket = std::make_unique<QWebSocket>();
            QObject::connect(socket.get(), &QWebSocket::textMessageReceived,
                             [this](const QString &text) { _received(text); });
            socket->open(QUrl(url));
            _sockets.push_back(std::move(socket));
        }
        _lastSent.assign(_sockets.size(), Steady::time_point{});
        // One time limit for every request: a timer per request would stay registered for its whole
        // time, and thousands of them slow the event loop's timer bookkeeping on both sides.
        _timeout.setSingleShot(true);
        _timeout.setInterval(10000);
        QObject::connect(&_timeout, &QTimer::timeout, [this] {
            if (_loop)
                _loop->quit();
        });
    }

    bool waitConnected()
    {
        return waitFor(
            [&] {
                return std::all_of(_sockets.begin(), _sockets.end(),
                                   [](const auto &s) { return s->state() == QAbstractSocket::ConnectedState; });
            },
            10000);
    }

    // Sends one request with this mid when its turn comes; returns the time to its reply, in ms.
    double roundTrip(const QString &mid, const QString &text, bool *error = nullptr)
    {
        const size_t turn = _next++ % _sockets.size();
        _pace(std::max(_lastAny + kSendGap, _lastSent[turn] + kConnectionGap));
        QEventLoop loop;
        _awaited = QStringLiteral("\"mid\":\"") + mid + u'"';
        _loop = &loop;
        _answered = false;
        _timeout.start();
        const auto sent = Steady::now();
        _lastSent[turn] = _lastAny = sent;
        _sockets[turn]->sendTextMessage(text);
        if (!_answered)
            loop.exec();
        _timeout.stop();
        _awaited.clear();
        if (!_answered)
            throw std::runtime_error("no reply to " + mid.toStdString());
        if (error)
            *error = _answerIsError;
        return std::chrono::duration<double, std::milli>(_answeredAt - sent).count();
    }

private:
    // Waits on the event loop (not spinning) until the moment comes, to the nearest millisecond: half a
    // millisecond early still keeps a connection well below the gateway's rate.
    static void _pace(Steady::time_point due)
    {
        const auto wait = std::chrono::round<std::chrono::milliseconds>(due - Steady::now());
        if (wait.count() <= 0)
            return;
        QEventLoop loop;
        QTimer::singleShot(wait, Qt::PreciseTimer, &loop, &QEventLoop::quit);
        loop.exec();
    }

    void _received(const QString &text)
    {
        if (_awaited.isEmpty() || _answered || !text.contains(_awaited))
            return;
        _answeredAt = Steady::now();
        _answered = true;
        _answerIsError = text.contains(QLatin1String("\"error\":"));
        if (_loop)
            _loop->quit();
    }

    std::vector<std::unique_ptr<QWebSocket>> _sockets;
    std::vector<Steady::time_point> _lastSent;
    Steady::time_point _lastAny;
    size_t _next = 0;
    QString _awaited;
    QPointer<QEventLoop> _loop;
    bool _answered = false;
    bool _answerIsError = false;
    Steady::time_point _answeredAt;
    QTimer _timeout;
};

const char kControl[] = R"({"command":{"control":{"area":"a1","send":{"cmd":"tick"}}}})";

QString request(const QString &mid, const char *method, const char *params)
{
    return QStringLiteral("{\"mid\":\"%1\",\"method\":\"%2\",\"params\":%3}").arg(mid, method, params);
}

// Queries and control commands in turn, each waiting for its reply; both peers get the same texts.
Result roundTrips(Peer &peer, int n, const QString &prefix)
{
    Result result;
    const auto start = Steady::now();
    for (int i = 0; i < n; ++i) {
        const QString mid = prefix + QString::number(i);
        const Kind kind = i % 2 ? control : list;
        bool error = false;
        result.ms[kind].push_back(peer.roundTrip(
            mid, kind == control ? request(mid, "command", kControl) : request(mid, "screen.list", "{}"), &error));
        result.errors += error ? 1 : 0;
    }
    result.seconds = std::chrono::duration<double>(Steady::now() - start).count();
    return result;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int n = argc > 1 ? std::max(2, std::atoi(argv[1])) : 2000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const double loadAtStart = loadAverage();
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

    Peer agent(QStringLiteral("ws://127.0.0.1:%1/agent/v1?token=%2").arg(service.agentPort()).arg(config.agentToken));
    if (!agent.waitConnected()) {
        std::fprintf(stderr, "the agents could not connect\n");
        return 1;
    }
    bool webFailed = false;
    agent.roundTrip(
        QStringLiteral("w"),
        QStringLiteral(
            R"({"mid":"w","method":"command","params":{"command":{"web":{"area":"a1","url":"http://127.0.0.1/page"}}}})"),
        &webFailed);
    if (webFailed) {
        std::fprintf(stderr, "area a1 did not take its web page\n");
        return 1;
    }

    // The bare echo server, in the same process and on the same event loop as the gateway.
    QWebSocketServer echo(QStringLiteral("echo"), QWebSocketServer::NonSecureMode);
    echo.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&echo, &QWebSocketServer::newConnection, [&] {
        while (QWebSocket *socket = echo.nextPendingConnection())
            QObject::connect(socket, &QWebSocket::textMessageReceived, socket,
                             [socket](const QString &text) { socket->sendTextMessage(text); });
    });
    Peer bare(QStringLiteral("ws://127.0.0.1:%1/").arg(echo.serverPort()));
    if (!bare.waitConnected()) {
        std::fprintf(stderr, "the echo clients could not connect\n");
        return 1;
    }

    const int warmUp = std::max(2, n / 5);
    roundTrips(agent, warmUp, QStringLiteral("wa"));
    roundTrips(bare, warmUp, QStringLiteral("we"));

    std::printf("agent round trip (screen.list and a control command to a renderer probe) vs a bare QWebSocket echo "
                "server\n%d requests per side and round over %d connections each, about %d per connection and second, "
                "after a warm-up of %d\n",
                n, kConnections, kPerConnectionPerSecond, warmUp);
    std::printf("%-6s %-6s %-12s %11s %11s %11s %11s %7s %7s %6s\n", "round", "first", "request", "agent p50",
                "agent p99", "echo p50", "echo p99", "p50 x", "p99 x", "load");
    RoundTable table;
    int errors = 0;
    double seconds = 0;
    for (int round = 1; round <= rounds; ++round) {
        const QString tag = QString::number(round) + u'-';
        const bool agentFirst = round % 2 == 1;
        Result road, echoed;
        if (agentFirst) {
            road = roundTrips(agent, n, QStringLiteral("a") + tag);
            echoed = roundTrips(bare, n, QStringLiteral("e") + tag);
        } else {
            echoed = roundTrips(bare, n, QStringLiteral("e") + tag);
            road = roundTrips(agent, n, QStringLiteral("a") + tag);
        }
        errors += road.errors;
        seconds += road.seconds + echoed.seconds;
        const double load = loadAverage();
        for (const Kind kind : {list, control}) {
            const double agentP50 = road.p(kind, 0.5), agentP99 = road.p(kind, 0.99);
            const double echoP50 = echoed.p(kind, 0.5), echoP99 = echoed.p(kind, 0.99);
            const std::string name = kKindNames[kind];
            table.add(name + " agent p50 ms", agentP50);
            table.add(name + " agent p99 ms", agentP99);
            table.add(name + " echo p50 ms", echoP50);
            table.add(name + " echo p99 ms", echoP99);
            table.add(name + " ratio agent/echo p50", agentP50 / echoP50, 2);
            table.add(name + " ratio agent/echo p99", agentP99 / echoP99, 2);
            std::printf("%-6d %-6s %-12s %8.3f ms %8.3f ms %8.3f ms %8.3f ms %6.2fx %6.2fx %6.2f\n", round,
                        agentFirst ? "agent" : "echo", kKindNames[kind], agentP50, agentP99, echoP50, echoP99,
                        agentP50 / echoP50, agentP99 / echoP99, load);
        }
    }
    QFile probeRecord(home.path() + QStringLiteral("/probe/renderer-a1.log"));
    probeRecord.open(QIODevice::ReadOnly);
    // The replies do not wait for the probe: its last lines may still be on their way.
    const qsizetype sentControls = warmUp / 2 + qsizetype(rounds) * (n / 2);
    qsizetype controls = 0;
    waitFor(
        [&] {
            probeRecord.seek(0);
            controls = probeRecord.readAll().count("\"cmd\":\"tick\"");
            return controls >= sentControls;
        },
        5000);

    std::printf("\nover %d rounds (load %.2f at the start, %.2f at the end):\n", rounds, loadAtStart, loadAverage());
    table.print("more requests a round");
    for (const Kind kind : {list, control}) {
        const std::string name = kKindNames[kind];
        std::printf("%s, ratio of the medians agent/echo: p50 %.2f  p99 %.2f\n", name.c_str(),
                    table.medianRatio(name + " agent p50 ms", name + " echo p50 ms"),
                    table.medianRatio(name + " agent p99 ms", name + " echo p99 ms"));
    }
    std::printf("%.1f requests per connection and second; control lines that "
                "reached the renderer probe: %lld of %lld; agent replies with an error: %d\n",
                2.0 * rounds * n / seconds / kConnections, (long long)controls, (long long)sentControls, errors);
    service.stop();
    return errors ? 2 : 0;
}

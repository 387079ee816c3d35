// Round trip of orders through the whole device road: an observer publishes screen and control orders
// on a private mosquitto, the real device library (registered at the fake cloud) hands them to the
// device service, and the observer waits for each reply on the event loop (no spinning). Area a1 is
// open with a renderer probe connected, so its control orders reach a renderer. In the same run, the
// same observer measures a bare libmosquitto echo peer on the same broker, rounds alternating which
// goes first, after a warm-up round of both that is not counted. Prints p50/p99, orders/s and the
// ratio, each as the median round with min, max and spread. (The text order to the real renderer,
// timed to its display_done, is measured by console_start.)
//
//   order_roundtrip [orders per round, 0: sized by the warm-up to about two seconds] [rounds]
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QPointer>
#include <QTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "binding/src/device.h"
#include "cloud_provisioning.h"
#include "core/settings/app_config.h"
#include "core/service/device_service.h"
#include "core/service/display_controller.h"
#include "core/renderer/ipc_server.h"
#include "core/renderer/renderer_manager.h"
#include "base/run_log.h"
#include "fake_cloud.h"
#include "mosquitto_broker.h"
#include "bench_home.h"
#include "bench_rounds.h"
#include "base/app_paths.h"
#include "platform/preference_store.h"

using Steady = std::chrono::steady_clock;

namespace {

// A libmosquitto client with its own network thread; remembers when each mid arrived.
class Client {
public:
    Client(const char *id, const gptest::MosquittoBroker &broker, const char *user, const char *password)
    {
        _m = mosquitto_new(id, true, this);
        mosquitto_int_option(_m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        mosquitto_username_pw_set(_m, user, password);
        mosquitto_message_callback_set(_m, [](mosquitto *, void *self, const mosquitto_message *message) {
            static_cast<Client *>(self)->received(message);
        });
        if (mosquitto_connect(_m, broker.host().c_str(), broker.port(), 60) != MOSQ_ERR_SUCCESS)
            throw std::runtime_error("cannot connect to the broker");
        mosquitto_loop_start(_m);
    }
    ~Client()
    {
        mosquitto_disconnect(_m);
        mosquitto_loop_stop(_m, false);
        mosquitto_destroy(_m);
    }
    void subscribe(const std::string &topic) { mosquitto_subscribe(_m, nullptr, topic.c_str(), 0); }
    void publish(const std::string &topic, const std::string &payload)
    {
        mosquitto_publish(_m, nullptr, topic.c_str(), int(payload.size()), payload.data(), 0, false);
    }
    std::optional<Steady::time_point> arrival(const std::string &mid)
    {
        std::lock_guard lock(_lock);
        const auto it = _arrivals.find(mid);
        return it == _arrivals.end() ? std::nullopt : std::optional<Steady::time_point>(it->second);
    }
    // Echo mode: every message goes back on this topic.
    std::string echoTo;

    // The loop to wake when the reply to mid arrives (set by the waiting thread before it publishes).
    void awaitReply(const std::string &mid, QEventLoop *loop)
    {
        std::lock_guard lock(_lock);
        _waitingMid = mid;
        _loop = loop;
    }

private:
    void received(const mosquitto_message *message)
    {
        const std::string payload(static_cast<const char *>(message->payload), size_t(message->payloadlen));
        if (!echoTo.empty()) {
            publish(echoTo, payload);
            return;
        }
        const auto at = Steady::now();
        const Json value = Json::parse(payload, nullptr, false);
        if (!value.is_object() || !value.contains("mid"))
            return;
        std::lock_guard lock(_lock);
        const std::string mid = value.value("mid", "");
        _arrivals.emplace(mid, at);
        if (mid == _waitingMid && _loop)
            QMetaObject::invokeMethod(_loop, &QEventLoop::quit, Qt::QueuedConnection);
    }

    mosquitto *_m;
    std::mutex _lock;
    std::map<std::string, Steady::time_point> _arrivals;
    std::string _waitingMid;
    QPointer<QEventLoop> _loop;
};

struct Result {
    std::vector<double> ms;
    double seconds = 0;
    double p(double q) const
    {
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        return sorted.empty() ? 0 : sorted[std::min(sorted.size() - 1, size_t(q * double(sorted.size())))];
    }
    double perSecond() const { return seconds > 0 ? double(ms.size()) / seconds : 0; }
};

// Publishes one order at a time and waits for its reply on the event loop, which the reply wakes.
Result roundTrips(Client &observer, const std::string &to, const std::string &prefix, int n)
{
    static const char *orders[] = {R"({"screen":{"action":"list"}})", R"({"control":{"area":"a1","zoom":2}})",
                                   R"({"screen":{"action":"info","area":"a1"}})",
                                   R"({"control":{"area":"a1","zoom":1}})"};
    Result result;
    const auto start = Steady::now();
    for (int i = 0; i < n; ++i) {
        const std::string mid = prefix + std::to_string(i);
        const std::string payload = "{\"mid\":\"" + mid + "\",\"data\":" + orders[i % 4] + "}";
        QEventLoop loop;
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        observer.awaitReply(mid, &loop);
        const auto sent = Steady::now();
        observer.publish(to, payload);
        if (!observer.arrival(mid))
            loop.exec();
        const std::optional<Steady::time_point> back = observer.arrival(mid);
        if (!back)
            throw std::runtime_error("no reply to " + mid);
        result.ms.push_back(std::chrono::duration<double, std::milli>(*back - sent).count());
    }
    result.seconds = std::chrono::duration<double>(Steady::now() - start).count();
    return result;
}

// Runs a coroutine to its end on the event loop (parameters live in the frame, not in a closure).
template <typename T>
QCoro::Task<> drive(QCoro::Task<T> task, std::optional<T> *value, bool *done)
{
    value->emplace(co_await std::move(task));
    *done = true;
}

QCoro::Task<> drive(QCoro::Task<> task, bool *done)
{
    co_await std::move(task);
    *done = true;
}

template <typename T>
T await(QCoro::Task<T> task)
{
    std::optional<T> value;
    bool done = false;
    QCoro::Task<> driver = drive(std::move(task), &value, &done);
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return std::move(*value);
}

void await(QCoro::Task<> task)
{
    bool done = false;
    QCoro::Task<> driver = drive(std::move(task), &done);
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsEmpty("MORVANE_NATIVE_LIBRARY"))
        qputenv("MORVANE_NATIVE_LIBRARY", GP_BENCH_DEVICE_LIBRARY);
    int n = argc > 1 ? std::atoi(argv[1]) : 0;
    const int rounds = std::max(1, argc > 2 ? std::atoi(argv[2]) : 5);

    // A private home: settings, logs and the device's storage stay out of the user's folders.
    QTemporaryDir home;
    useBenchHome(home);

    gptest::CloudIdentity id;
    gptest::FakeCloud cloud;
    gptest::CloudProvisioning provisioning(cloud, id);
    gptest::MosquittoBroker broker({{id.product_key + "." + id.device_key + ".ab.cd",
                                     gptest::joined_md5({id.product_secret, id.device_secret, "ab", "cd"})},
                                    {"observer", "observer-pw"}});
    if (!broker.start()) {
        std::fprintf(stderr, "broker: %s\n", broker.error().c_str());
        return 1;
    }
    // The cloud lifts the device's publish limits (60 a minute per topic by default) for the run.
    provisioning.point_at(broker.host(), broker.port(), "cl.ab.cd",
                          nlohmann::json{{"rate", {{"order", 100000000}, {"event", 100000000}}}});

    MorvaneDevice::useProduct(MvProduct{QString::fromStdString(id.product_key),
                                        QString::fromStdString(id.product_secret), QStringLiteral("glimmerpane"),
                                        QStringLiteral("linux"), QStringLiteral("bench")});
    const QString folder = home.path() + QStringLiteral("/data/Morvane/") + QString::fromStdString(id.product_key);
    QDir().mkpath(folder);
    QFile storage(folder + QStringLiteral("/storage.json"));
    storage.open(QIODevice::WriteOnly);
    storage.write(QJsonDocument(QJsonObject{{"mv.sys.device", QString::number(id.device_id)},
                                            {"mv.sys.key", QString::fromStdString(id.device_key)},
                                            {"mv.sys.secret", QString::fromStdString(id.device_secret)},
                                            {"mv.sys.host", QStringLiteral("127.0.0.1:%1").arg(cloud.port())}})
                      .toJson());
    storage.close();

    PreferenceStore store(PreferenceStore::defaultFilePath());
    AppConfig config(&store);
    await(config.load());
    config.mode = QStringLiteral("screen");
    config.contents["a1"] = Json{{"url", "tpl://image/{}"}};
    DisplayController display;
    IpcServer ipc;
    ipc.basePort = 30000 + int(QCoreApplication::applicationPid() % 2000) * 10;
    await(ipc.start());
    // Area a1's renderer is the probe, which answers the line protocol and records what reaches it.
    QDir().mkpath(home.path() + QStringLiteral("/probe"));
    qputenv("GP_PROBE_DIR", (home.path() + QStringLiteral("/probe")).toUtf8());
    RendererManager renderers(&ipc);
    renderers.rendererPath = QStringLiteral(GP_BENCH_RENDERER_PROBE);
    renderers.areaPath = QStringLiteral(GP_BENCH_RENDERER_PROBE);
    DeviceService service(&config, &display, &renderers);
    await(service.start());
    QElapsedTimer online;
    online.start();
    while (service.status() != QLatin1String("online") && online.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (service.status() != QLatin1String("online")) {
        std::fprintf(stderr, "the device did not come online (status %s)\n", qPrintable(service.status()));
        return 1;
    }

    const std::string base = "thing/" + id.product_key + "/" + id.device_key;
    Client observer("bench-observer", broker, "observer", "observer-pw");
    observer.subscribe(base + "/order/client");
    observer.subscribe("echo/client");
    Client echo("bench-echo", broker, "observer", "observer-pw");
    echo.echoTo = "echo/client";
    echo.subscribe("echo/server");
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 300)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);

    // Open a1 and wait until its renderer took the show command: controls to a1 then reach it.
    observer.publish(base + "/order/server", R"({"mid":"open","data":{"screen":{"action":"open","area":"a1"}}})");
    QFile probeRecord(home.path() + QStringLiteral("/probe/renderer-a1.log"));
    QElapsedTimer opening;
    opening.start();
    auto shown = [&] {
        if (!probeRecord.isOpen())
            probeRecord.open(QIODevice::ReadOnly);
        return probeRecord.isOpen() && probeRecord.readAll().contains("\"cmd\":\"show\"");
    };
    while (!shown() && opening.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (opening.elapsed() >= 20000) {
        std::fprintf(stderr, "area a1's renderer probe was not shown\n");
        return 1;
    }

    // Warm-up: both roads once, not counted. Without a size given, it sizes the rounds so that the
    // device road's round takes about two seconds (p99 then rests on some tens of orders).
    {
        const Result d = roundTrips(observer, base + "/order/server", "wd-", 500);
        const Result e = roundTrips(observer, "echo/server", "we-", 500);
        if (n <= 0)
            n = std::max(2000, int(d.perSecond() * 2));
        std::printf("warm-up (not counted): device p50 %.3f ms, echo p50 %.3f ms; %d orders a round\n", d.p(0.5),
                    e.p(0.5), n);
    }
    RoundTable table;
    for (int round = 0; round < rounds; ++round) {
        // Alternate who goes first.
        Result d, e;
        const std::string tag = std::to_string(round) + "-";
        if (round % 2 == 0) {
            d = roundTrips(observer, base + "/order/server", "d" + tag, n);
            e = roundTrips(observer, "echo/server", "e" + tag, n);
        } else {
            e = roundTrips(observer, "echo/server", "e" + tag, n);
            d = roundTrips(observer, base + "/order/server", "d" + tag, n);
        }
        std::printf("round %d: device p50 %.3f ms p99 %.3f ms %.0f orders/s | echo p50 %.3f ms p99 %.3f ms %.0f/s\n",
                    round + 1, d.p(0.5), d.p(0.99), d.perSecond(), e.p(0.5), e.p(0.99), e.perSecond());
        table.add("device road p50 ms", d.p(0.5));
        table.add("device road p99 ms", d.p(0.99));
        table.add("device road orders/s", d.perSecond(), 0);
        table.add("libmosquitto echo p50 ms", e.p(0.5));
        table.add("libmosquitto echo p99 ms", e.p(0.99));
        table.add("libmosquitto echo round trips/s", e.perSecond(), 0);
        table.add("ratio device/echo p50", d.p(0.5) / e.p(0.5), 2);
        table.add("ratio device/echo p99", d.p(0.99) / e.p(0.99), 2);
    }
    probeRecord.seek(0);
    const qsizetype controls = probeRecord.readAll().count("\"cmd\":\"control\"");
    std::printf("\ncontrol lines that reached the renderer probe: %lld\n", (long long)controls);
    std::printf("\n%d screen/control orders per round, %d rounds:\n", n, rounds);
    table.print("more orders a round");
    std::printf("ratio of the medians device/echo: p50 %.2f  p99 %.2f\n",
                table.medianRatio("device road p50 ms", "libmosquitto echo p50 ms"),
                table.medianRatio("device road p99 ms", "libmosquitto echo p99 ms"));
    service.stop();
    return 0;
}

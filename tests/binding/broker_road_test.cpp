// The binding on the real device library, connected through the fake cloud to a private mosquitto:
// orders, replies and configuration writes travel between the broker and the event loop, and the
// device is disposed of while the library waits for the application's state.
#include "binding/src/device.h"
#include "qt_test_support.h"
#include "test_library.h"
#include "working_directory.h"

#include "cloud_provisioning.h"
#include "fake_cloud.h"
#include "mosquitto_broker.h"
#include "mosquitto_peer.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QThread>

#include <nlohmann/json.hpp>

using gp::test::runTask;
using gp::test::waitUntil;
using gp::test::WorkingDirectory;
using nlohmann::json;

namespace {

struct Delivered {
    QString what;
    QVariant value;
    QThread *thread;
};

class BrokerRoad : public ::testing::Test {
protected:
    gptest::CloudIdentity id;
    gptest::FakeCloud cloud;
    gptest::CloudProvisioning provisioning{cloud, id};
    // The device's MQTT user and password as the cloud derives them from the registration's client id.
    gptest::MosquittoBroker broker{{gptest::platform_broker_user(id, "cl.ab.cd"), {"observer", "observer-pw"}}};
    gptest::MosquittoPeer observer{"observer"};
    gp::test::TempHome home;
    WorkingDirectory cwd{home.path()};
    std::unique_ptr<MorvaneDevice> device;
    std::vector<Delivered> orders;
    std::vector<Delivered> configs;
    std::vector<SysState> states;
    int fetches = 0;
    std::function<void()> duringFetch;

    void SetUp() override
    {
        ASSERT_TRUE(broker.start()) << broker.error();
        provisioning.point_at(broker.host(), broker.port(), "cl.ab.cd");
        ASSERT_TRUE(observer.connect(broker.host(), broker.port(), "observer", "observer-pw"));
        ASSERT_TRUE(observer.subscribe(topicPrefix() + "+/client", 1));

        MorvaneDevice::useProduct({QString::fromStdString(id.product_key), QString::fromStdString(id.product_secret),
                                   QStringLiteral("board-1"), QStringLiteral("linux"), QStringLiteral("1.2.3")});
        seedStoredValues();
        device = std::make_unique<MorvaneDevice>();
        registerAll();
    }

    void TearDown() override
    {
        if (device)
            device->dispose();
        MorvaneDevice::useProduct(MvProduct::fromBuild());
    }

    std::string topicPrefix() const { return "thing/" + id.product_key + "/" + id.device_key + "/"; }

    // An earlier Console's credentials (so set-up registers without activation) and the fake
    // cloud as the host.
    void seedStoredValues()
    {
        const QString folder = home.path("data/Morvane/" + QString::fromStdString(id.product_key));
        QDir().mkpath(folder);
        QFile stored(folder + "/storage.json");
        ASSERT_TRUE(stored.open(QIODevice::WriteOnly));
        const json values = {{"mv.sys.device", std::to_string(id.device_id)},
                             {"mv.sys.key", id.device_key},
                             {"mv.sys.secret", id.device_secret},
                             {"mv.sys.host", "127.0.0.1:" + std::to_string(cloud.port())}};
        stored.write(QByteArray::fromStdString(values.dump()));
    }

    // The device service's order of registrations.
    void registerAll()
    {
        device->setProduct();
        device->onDebug([](const QString &, const QString &) {});
        device->onSystemStateChange([this](SysState now, SysState) { states.push_back(now); });
        device->config().addConfig(QStringLiteral("volume"), 1, 1);
        device->config().onConfig([this](const QString &key, const QString &value) {
            configs.push_back({key, value, QThread::currentThread()});
        });
        device->order().onOrder([this](const QString &mid, const QVariant &payload) {
            orders.push_back({mid, payload, QThread::currentThread()});
        });
        device->state().onFetch([this] {
            ++fetches;
            if (duringFetch)
                duringFetch();
            return QVariantMap{{"mode", "screen"}};
        });
    }

    bool online(int ms = 15000)
    {
        return waitUntil([&] { return std::count(states.begin(), states.end(), SysState::online) > 0; }, ms);
    }

    void send(const std::string &kind, const json &envelope)
    {
        ASSERT_TRUE(observer.publish(topicPrefix() + kind + "/server", envelope.dump(), 1));
    }

    // The first message the observer saw on <kind>/client that matches; null when none came in time.
    json firstOn(const std::string &kind, const std::function<bool(const json &)> &matches, int ms = 5000)
    {
        json found;
        waitUntil(
            [&] {
                for (const auto &m : observer.messages()) {
                    if (m.topic != topicPrefix() + kind + "/client")
                        continue;
                    json parsed = json::parse(m.payload, nullptr, false);
                    if (parsed.is_object() && matches(parsed)) {
                        found = parsed;
                        return true;
                    }
                }
                return false;
            },
            ms);
        return found;
    }

    json replyTo(const std::string &kind, const std::string &mid, int ms = 5000)
    {
        return firstOn(
            kind, [&](const json &m) { return m.value("mid", "") == mid; }, ms);
    }

    static json asJson(const QVariant &value)
    {
        return json::parse(
            QJsonDocument::fromVariant(QVariantMap{{"v", value}}).toJson(QJsonDocument::Compact).toStdString())["v"];
    }
};

TEST_F(BrokerRoad, OrdersRepliesAndConfigurationTravelBetweenTheBrokerAndTheLoop)
{
    ASSERT_EQ(runTask(device->setup(), 20000), 0);
    ASSERT_TRUE(online()) << "the device never came online";
    EXPECT_EQ(provisioning.bad_signs(), 0u);
    EXPECT_TRUE(cloud.requests(gptest::CloudProvisioning::kActivationPath).empty()) << "stored credentials are used";
    const json announcement = firstOn("event", [](const json &m) {
        return m.contains("data") && m["data"].is_object() && m["data"].value("name", "") == "online";
    });
    EXPECT_EQ(announcement["data"], json::parse(R"({"name":"online","state":{"mode":"screen"}})"));
    EXPECT_GE(fetches, 1);

    // Several orders: each reaches the loop's thread, decoded, in the order they were sent.
    const std::vector<std::pair<std::string, json>> sent = {
        {"m1", {{"image", {{"area", "a1"}, {"z", 2}, {"a", 1}}}}},
        {"m2", json::array({1, "two", nullptr})},
        {"m3", "plain text"},
        {"m4", {{"volume", 40}}},
        {"m5", json::object()},
    };
    for (const auto &[mid, data] : sent)
        send("order", {{"mid", mid}, {"data", data}});
    ASSERT_TRUE(waitUntil([&] { return orders.size() >= sent.size(); })) << orders.size() << " orders arrived";
    ASSERT_EQ(orders.size(), sent.size());
    QThread *loop = QCoreApplication::instance()->thread();
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(sent[i].first);
        EXPECT_EQ(orders[i].what.toStdString(), sent[i].first);
        EXPECT_EQ(asJson(orders[i].value), sent[i].second);
        EXPECT_EQ(orders[i].thread, loop);
    }
    EXPECT_EQ(orders[0].value.typeId(), QMetaType::QVariantMap);
    EXPECT_EQ(orders[1].value.typeId(), QMetaType::QVariantList);
    EXPECT_EQ(orders[2].value.typeId(), QMetaType::QString);

    // The application's reply goes out on order/client under the order's mid.
    EXPECT_TRUE(device->message().publishMessage(SysTopic::order, QVariantMap{{"ret", "ok"}}, QStringLiteral("m1")));
    EXPECT_EQ(replyTo("order", "m1")["data"], json({{"ret", "ok"}}));

    // A "state" order is answered by the library with the application's state, asked on the loop.
    const int fetchesBefore = fetches;
    send("order", {{"mid", "s1"}, {"data", {{"system", "state"}}}});
    EXPECT_EQ(replyTo("order", "s1")["data"], json::parse(R"({"state":{"mode":"screen"}})"));
    EXPECT_EQ(fetches, fetchesBefore + 1);

    // A configuration write from the broker reaches the configuration listener on the loop.
    send("config", {{"mid", "c1"}, {"data", {{"name", "volume"}, {"info", 45}}}});
    EXPECT_EQ(replyTo("config", "c1")["data"], json({{"ret", "ok"}}));
    ASSERT_TRUE(waitUntil([&] { return !configs.empty(); }));
    EXPECT_EQ(configs[0].what, "volume");
    EXPECT_EQ(configs[0].value, "45");
    EXPECT_EQ(configs[0].thread, loop);
    EXPECT_EQ(orders.size(), sent.size()) << "system and configuration messages never reach the order callback";

    // Disposing twice closes once; afterwards nothing reaches the application and publishing is refused.
    device->dispose();
    device->dispose();
    EXPECT_TRUE(device->core().closed());
    EXPECT_FALSE(device->message().publishMessage(SysTopic::order, QVariantMap{{"ret", "late"}}, QStringLiteral("m2")));
    send("order", {{"mid", "m6"}, {"data", "after"}});
    gp::test::processEventsFor(100);
    EXPECT_EQ(orders.size(), sent.size());
    EXPECT_TRUE(replyTo("order", "m2", 0).is_null());
}

// The online announcement waits on a library thread for the state; disposing from inside the
// provider (the loop is then busy and the library still waiting) must end that wait, not hang.
TEST_F(BrokerRoad, DisposeFromInsideTheStateProviderReturns)
{
    bool disposedInside = false;
    duringFetch = [&] {
        device->dispose();
        disposedInside = true;
    };
    ASSERT_EQ(runTask(device->setup(), 20000), 0);
    ASSERT_TRUE(waitUntil([&] { return disposedInside; }, 15000))
        << "the online announcement never asked for the state";
    EXPECT_TRUE(device->core().closed());
    EXPECT_EQ(fetches, 1);
    device->dispose();
}

// The loop does not answer while the library waits: the device reports online (the announcement's
// fetch follows at once) and the application disposes before the fetch is handled.
TEST_F(BrokerRoad, DisposeWhileTheStateFetchWaitsForTheLoopReturns)
{
    device->onSystemStateChange([this](SysState now, SysState) {
        if (now == SysState::online)
            device->dispose();
    });
    ASSERT_EQ(runTask(device->setup(), 20000), 0);
    ASSERT_TRUE(waitUntil([&] { return device->core().closed(); }, 15000)) << "the device never came online";
    EXPECT_EQ(device->core().setup(), -3) << "the library no longer knows the handle";
}

} // namespace

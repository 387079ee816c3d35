// The whole road of an order: published on a private mosquitto by an independent client, received by
// the real device library (registered at the fake cloud), dispatched by the service, shown by a real
// renderer process, and answered on the order topic under the same mid.
#include "service_fixture.h"

#include <QDir>

#include "fake_cloud.h"
#include "mosquitto_broker.h"
#include "mosquitto_peer.h"

using namespace gp::test;

namespace {

class CloudRoadTest : public ServiceFixture {
protected:
    void SetUp() override
    {
        ServiceFixture::SetUp();
        previousCwd = QDir::currentPath();
        QDir::setCurrent(home.path());
        ASSERT_TRUE(broker.start()) << broker.error();
        provisioning.point_at(broker.host(), broker.port(), "cl.ab.cd");
        observer = std::make_unique<gptest::MosquittoPeer>("observer");
        ASSERT_TRUE(observer->connect(broker.host(), broker.port(), "observer", "observer-pw"));
        ASSERT_TRUE(observer->subscribe(topic("+", "client"), 1));

        provision(id, cloud.port());

        service->publisher = nullptr; // replies and events take the device's own road
        runTask(service->start(), 20000);
        ASSERT_TRUE(service->_device) << service->logs().join(u'\n').toStdString();
        ASSERT_TRUE(waitUntil([&] { return service->status == "online"; }, 20000)) << service->status.toStdString();
    }
    void TearDown() override
    {
        service->stop();
        observer.reset();
        ServiceFixture::TearDown();
        QDir::setCurrent(previousCwd);
    }

    std::string topic(const std::string &kind, const std::string &direction) const
    {
        return "thing/" + id.product_key + "/" + id.device_key + "/" + kind + "/" + direction;
    }
    // The first message on the topic carrying that mid.
    std::optional<Json> seen(const std::string &on, const std::string &mid) const
    {
        for (const gptest::ReceivedMessage &m : observer->messages()) {
            if (m.topic != on)
                continue;
            const std::optional<Json> value = parseJson(QByteArray::fromStdString(m.payload));
            if (value && value->is_object() && value->value("mid", "") == mid)
                return value;
        }
        return std::nullopt;
    }
    std::vector<Json> eventsSeen() const
    {
        std::vector<Json> found;
        for (const gptest::ReceivedMessage &m : observer->messages()) {
            const std::optional<Json> value = parseJson(QByteArray::fromStdString(m.payload));
            if (m.topic == topic("event", "client") && value && value->contains("data"))
                found.push_back((*value)["data"]);
        }
        return found;
    }

    gptest::CloudIdentity id;
    gptest::FakeCloud cloud;
    gptest::CloudProvisioning provisioning{cloud, id};
    gptest::MosquittoBroker broker{{{id.product_key + "." + id.device_key + ".ab.cd",
                                     gptest::joined_md5({id.product_secret, id.device_secret, "ab", "cd"})},
                                    {"observer", "observer-pw"}}};
    std::unique_ptr<gptest::MosquittoPeer> observer;
    QString previousCwd;
};

TEST_F(CloudRoadTest, OrderFromTheBrokerOpensAnAreaInARendererAndIsAnsweredUnderItsMid)
{
    const Json order{{"mid", "e2e-1"}, {"data", Json{{"screen", Json{{"action", "open"}, {"area", "a1"}}}}}};
    ASSERT_TRUE(observer->publish(topic("order", "server"), order.dump(), 1));

    ASSERT_TRUE(waitUntil([&] { return seen(topic("order", "client"), "e2e-1").has_value(); }, 10000));
    EXPECT_EQ((*seen(topic("order", "client"), "e2e-1"))["data"], (Json{{"ret", "ok"}}));

    // A real renderer process was started for a1, bound to the line server and told who it is.
    EXPECT_TRUE(waitReceived(QStringLiteral("a1"), Json{{"cmd", "title"}, {"title", "Display Area - a1"}}, 10000));
    EXPECT_TRUE(ipc.hasRenderer(QStringLiteral("a1")));
    EXPECT_TRUE(waitUntil(
        [&] {
            for (const Json &event : eventsSeen())
                if (event == Json{{"name", "state"}, {"area", "a1"}, {"data", "visible"}})
                    return true;
            return false;
        },
        10000));
}

TEST_F(CloudRoadTest, ConfigItemsTravelBothWaysOverTheBroker)
{
    service->cfgDebounceMs = 100;
    const std::string configOut = topic("config", "client");
    const auto sentOut = [&](const Json &data) {
        for (const gptest::ReceivedMessage &m : observer->messages()) {
            const std::optional<Json> value = parseJson(QByteArray::fromStdString(m.payload));
            if (m.topic == configOut && value && value->is_object() && value->value("data", Json()) == data)
                return true;
        }
        return false;
    };

    // The cloud writes an item: the library stores it, answers, and the Console's setting follows.
    ASSERT_FALSE(config->restoreOnLaunch);
    const Json write{{"mid", "cfg-1"}, {"data", Json{{"name", "restore"}, {"info", 1}}}};
    ASSERT_TRUE(observer->publish(topic("config", "server"), write.dump(), 1));
    ASSERT_TRUE(waitUntil([&] { return config->restoreOnLaunch; }, 10000))
        << "the setting never followed the cloud: " << service->logs().join(u'\n').toStdString();
    ASSERT_TRUE(waitUntil([&] { return seen(configOut, "cfg-1").has_value(); }, 10000));
    EXPECT_EQ((*seen(configOut, "cfg-1"))["data"], (Json{{"ret", "ok"}}));
    EXPECT_TRUE(serviceLogHas(QStringLiteral("restore config from cloud: 1")));

    // A change made at the Console reaches the cloud as {name: value}.
    runTask(config->saveSpeechVolume(42));
    EXPECT_TRUE(waitUntil(
        [&] {
            return sentOut(Json{{"speech_volume", "42"}});
        },
        10000))
        << "the observer never saw the Console's change";
}

} // namespace

// The whole road of an order: published on a private mosquitto by an independent client, received by
// the real device library (registered at the fake cloud), dispatched by the service, shown by a real
// renderer process, and answered on the order topic under the same mid.
#include "cloud_road_fixture.h"

using namespace gp::test;

namespace {

using CloudRoadTest = CloudRoadFixture;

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

// The test has no audio output: the item starts and its failure reaches the cloud under its mid.
TEST_F(CloudRoadTest, ASpeechOrderIsAnsweredThenReportsItsProgressOnTheBroker)
{
    const Json order{{"mid", "say-1"}, {"data", Json{{"speech", Json{{"text", "hello"}, {"repeat", 2}}}}}};
    ASSERT_TRUE(observer->publish(topic("order", "server"), order.dump(), 1));
    const auto underMid = [&] { return repliesSeen("say-1"); };
    ASSERT_TRUE(waitUntil([&] { return underMid().size() == 3; }, 60000)) << "seen: " << Json(underMid()).dump() << "\n"
                                                                          << service->logs().join(u'\n').toStdString();
    const Json playing{{"state", {{"status", "1"}}}, {"progress", "1/2"}};
    const Json failed{{"state", {{"status", "error"}, {"error", "Exception: no audio output"}}}, {"progress", "2/2"}};
    EXPECT_EQ(underMid(), (std::vector<Json>{Json{{"ret", "ok"}}, playing, failed}));
}

TEST_F(CloudRoadTest, TheLibraryAnswersEverySystemMemberAndTheConsoleOnlyWhatReachesIt)
{
    // The library answers a "system" member itself ("lan" is not one of its words) and hands the
    // order on only when "data" holds more; the Console then answers "lan" as well.
    const Json unknown{{"error", "unknow system order"}};
    const auto send = [&](const char *mid, const Json &data) {
        return observer->publish(topic("order", "server"), Json{{"mid", mid}, {"data", data}}.dump(), 1);
    };
    ASSERT_TRUE(send("lan-alone", Json{{"system", "lan"}}));
    ASSERT_TRUE(send("lan-more", Json{{"system", "lan"}, {"mode", ""}}));
    ASSERT_TRUE(waitUntil([&] { return repliesSeen("lan-more").size() >= 2; }, 10000))
        << Json(repliesSeen("lan-more")).dump();
    // An order sent after both is answered after whatever they were going to get.
    ASSERT_TRUE(send("after", Json{{"mode", ""}}));
    ASSERT_TRUE(waitUntil([&] { return !repliesSeen("after").empty(); }, 10000));

    EXPECT_EQ(repliesSeen("lan-alone"), std::vector<Json>{unknown});
    const std::vector<Json> more = repliesSeen("lan-more");
    ASSERT_EQ(more.size(), 2u) << Json(more).dump();
    EXPECT_EQ(more[0], unknown);
    Json lanIps = Json::array();
    for (const QString &ip : service->lanIps())
        lanIps.push_back(ip.toStdString());
    EXPECT_EQ(more[1],
              (Json{{"lip", service->lanIp().toStdString()}, {"lanIps", lanIps}, {"port", service->discoveryPort()}}));
}

} // namespace

// What a careless or hostile sender can do to the device over a real broker: orders over the packet
// limit (retained ones too), envelopes that do not parse, and a connection lost while subscribing.
#include "cloud_device.h"

#include "connection/mqtt_packet.h"

using namespace cloudtest;
using nlohmann::json;

namespace {

struct HostileOrders : CloudDevice {
    // An order envelope, mid first as senders write it, a little over the packet limit.
    static std::string oversized_order(const std::string &mid)
    {
        return R"({"mid":")" + mid + R"(","data":{"text":{"area":"a1","content":")"
               + std::string(mv::kMqttMaxPacketBytes, 'x') + R"("}}})";
    }

    // Still online, and an ordinary order still reaches the application.
    void expect_working(const std::string &mid)
    {
        EXPECT_EQ(dev->sys_state(), mv::SysState::online);
        const size_t before = rec.order_list().size();
        send("order", {{"mid", mid}, {"data", {{"image", {{"area", "a1"}}}}}});
        ASSERT_TRUE(wait_until([&] { return rec.order_list().size() == before + 1; })) << "order " << mid << " lost";
        EXPECT_EQ(rec.order_list().back().first, mid);
    }

    json error_reply(const std::string &mid) { return reply_to(mid, topic("order", "client"))["data"]; }
};

TEST_F(HostileOrders, AnOversizedOrderIsSkippedAndAnsweredWithoutLosingTheConnection)
{
    ASSERT_EQ(mv_device_setup(handle), 0);
    ASSERT_TRUE(wait_state(mv::SysState::online));
    ASSERT_TRUE(observer->publish(topic("order", "server"), oversized_order("big1"), 1));
    const json reply = error_reply("big1");
    ASSERT_TRUE(reply.is_object()) << "no answer under the mid of the oversized order";
    EXPECT_EQ(reply["ret"], "error");
    EXPECT_NE(reply["msg"].get<std::string>().find("message too large"), std::string::npos) << reply;
    EXPECT_TRUE(rec.any_line_contains("message dropped, message too large"));
    expect_working("m1");
    EXPECT_EQ(rec.order_list().size(), 1u) << "the oversized order reached the application";

    // A large order under the limit is delivered whole, and logged by its head and size only.
    const std::string large(600'000, 'y');
    send("order", {{"mid", "m2"}, {"data", {{"text", large}}}});
    ASSERT_TRUE(wait_until([&] { return rec.order_list().size() == 2; }));
    EXPECT_EQ(rec.order_list()[1].second, json({{"text", large}}).dump());
    ASSERT_TRUE(wait_until([&] { return rec.any_line_contains("bytes)"); }));
    EXPECT_FALSE(rec.any_line_contains(std::string(4096, 'x'))) << "a log line carries the whole oversized order";
    EXPECT_FALSE(rec.any_line_contains(std::string(4096, 'y'))) << "a log line carries the whole large order";
}

TEST_F(HostileOrders, ARetainedOversizedOrderDoesNotKeepTheDeviceOffline)
{
    ASSERT_TRUE(observer->publish(topic("order", "server"), oversized_order("big2"), 1, 5000, true));
    ASSERT_EQ(mv_device_setup(handle), 0);
    ASSERT_TRUE(wait_state(mv::SysState::online));
    EXPECT_EQ(error_reply("big2")["ret"], "error");
    // Before, the reader dropped the connection on it at every (re)subscription.
    EXPECT_FALSE(wait_until([&] { return dev->sys_state() != mv::SysState::online; }, 1500));
    expect_working("m2");
    EXPECT_FALSE(rec.any_line_contains("MQTT|disconnected"));
}

TEST_F(HostileOrders, EnvelopesThatDoNotParseAreAnsweredUnderTheirMid)
{
    ASSERT_EQ(mv_device_setup(handle), 0);
    ASSERT_TRUE(wait_state(mv::SysState::online));
    const std::string deep = std::string(600, '[') + std::string(600, ']');
    struct Case {
        const char *mid;
        std::string payload;
    };
    const std::vector<Case> answered = {
        {"cut", R"({"mid":"cut","data":{"text":)"},
        {"huge-number", R"({"mid":"huge-number","data":{"text":1e400}})"},
        {"too-deep", R"({"mid":"too-deep","data":)" + deep + "}"},
        {"7", R"({"mid":7,"data":{"text":"a",}})"},
    };
    for (const Case &c : answered) {
        ASSERT_TRUE(observer->publish(topic("order", "server"), c.payload, 1));
        const json reply = error_reply(c.mid);
        EXPECT_EQ(reply["ret"], "error") << c.mid << ": " << reply;
    }
    // Without a readable mid there is no one to answer: logged only.
    ASSERT_TRUE(observer->publish(topic("order", "server"), R"({"data":1e400,"mid":"late"})", 1));
    ASSERT_TRUE(wait_until([&] { return rec.count_prefix("MQTT|message dropped") == answered.size() + 1; }));
    EXPECT_TRUE(reply_to("late", topic("order", "client"), 0).is_null());
    // A config message that does not parse gets the config topic's own refusal.
    ASSERT_TRUE(observer->publish(topic("config", "server"), R"({"mid":"c1","data":[1,2)", 1));
    EXPECT_EQ(reply_to("c1", topic("config", "client"))["data"], "error config command");
    EXPECT_TRUE(rec.order_list().empty());
    expect_working("m3");
}

TEST_F(HostileOrders, AConnectionLostDuringSubscribeLeavesTheDeviceOffline)
{
    TcpProxy proxy(broker.port());
    provisioning.point_at(broker.host(), proxy.port(), client_id());
    proxy.hold_server_chunk(0x90);
    ASSERT_EQ(mv_device_setup(handle), 0);
    ASSERT_TRUE(wait_until([&] { return proxy.holding(); })) << "no SUBACK";
    {
        // The SUBACK arrives and the connection ends while the device lock is held: the reader reports
        // the loss before the subscribing step may announce the device.
        std::lock_guard guard(dev->core().lock);
        proxy.release_then_cut();
        ASSERT_TRUE(wait_until([&] { return !dev->core().mqtt.is_connected(); }));
    }
    ASSERT_TRUE(wait_until([&] { return rec.count_prefix("MQTT|waiting to connect") >= 1; }));
    EXPECT_FALSE(wait_until([&] { return dev->sys_state() == mv::SysState::online; }, 1500))
        << "online on a connection that is gone";
    EXPECT_FALSE(dev->is_online());
    for (const json &event : seen(topic("event", "client")))
        EXPECT_NE(event["data"]["name"], "online") << "an online announcement went out";

    // The next attempt keeps its connection: online, and offline again when it is cut.
    clock->steady += 61'000;
    dev->recheck_network_wait();
    ASSERT_TRUE(wait_state(mv::SysState::online)) << "no reconnection";
    proxy.cut();
    EXPECT_TRUE(wait_state(mv::SysState::offline)) << "the lost connection left the device online";
}

} // namespace

// Connection paths against real peers: resume, the system words that steer the connection, the forced
// re-registration after five failed connections, a refused subscription, and private-broker mode end to end.
#include "cloud_device.h"

#include "core/device_storage.h"
#include "scripted_peer.h"

#include <future>

#include <signal.h>

using namespace cloudtest;
using nlohmann::json;

namespace {

struct ConnectionPaths : CloudDevice {
    void go_attempt()
    {
        clock->steady += 1; // a time request sent at uptime 0 would never count as recent
        ASSERT_EQ(mv_device_setup(handle), 0);
    }
    void go_online()
    {
        go_attempt();
        ASSERT_TRUE(wait_state(mv::SysState::online)) << "the device never came online";
    }
    size_t registrations() { return cloud.requests(CloudProvisioning::kRegistrationPath).size(); }
    int32_t attempts()
    {
        std::lock_guard guard(dev->core().lock);
        return dev->core().attempts;
    }
    int32_t retry_delay()
    {
        std::lock_guard guard(dev->core().network_lock);
        return dev->core().retry_delay_s;
    }
    // Lets the network thread's random 5..60 s wait pass until the next connection attempt begins (the clock moves
    // on every look until then: the thread may start to measure its wait late), then waits until it has ended.
    bool next_attempt()
    {
        if (!wait_until([&] { return retry_delay() > 0; }))
            return false;
        const int32_t before = attempts();
        const bool began = wait_until([&] {
            if (attempts() != before)
                return true;
            clock->steady += 61'000;
            dev->recheck_network_wait();
            return false;
        });
        return began && wait_until([&] { return retry_delay() > 0 || dev->sys_state() == mv::SysState::online; });
    }
    // The peer stays silent meanwhile; far below the exchange's own time-out: only a wait that close
    // ended lets it return this soon.
    void close_returns_soon()
    {
        auto closed = std::async(std::launch::async, [&] { mv_device_close(handle); });
        EXPECT_EQ(closed.wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << "close waited for the silent peer";
    }
    // A broker that reads CONNECT and then (after a CONNACK when asked) never says another word.
    void close_with_silent_broker(bool connack)
    {
        std::atomic<int> packets{0};
        ScriptedPeer silent([&](PeerConnection &c) {
            if (!c.read_mqtt_packet())
                return;
            ++packets;
            if (connack && c.send(gptest::hex_bytes("20 02 00 00")) && c.read_mqtt_packet())
                ++packets; // the SUBSCRIBE
            c.wait_closed(600'000);
        });
        provisioning.point_at("127.0.0.1", silent.port(), client_id());
        go_attempt();
        ASSERT_TRUE(wait_until([&] { return packets.load() == (connack ? 2 : 1); }));
        close_returns_soon();
    }
};

TEST_F(ConnectionPaths, SystemWordsAndResume)
{
    go_online();
    ASSERT_TRUE(wait_until([&] { return seen(topic("ntp", "client")).size() == 1; })) << "the first time request";

    // "network" answers the network information; "private" and "platform" store the mode for the next start.
    const json network = order("n1", {{"system", "network"}})["data"];
    EXPECT_TRUE(network.is_object() && !network.empty()) << network;
    EXPECT_FALSE(order("p1", {{"system", "private"}}).contains("data"));
    EXPECT_EQ(mv::DeviceStorage(folder).get_sys("mode"), "pvt");
    EXPECT_FALSE(order("p2", {{"system", "platform"}}).contains("data"));
    EXPECT_EQ(mv::DeviceStorage(folder).get_sys("mode"), "");

    // "ntp" asks for the time again at once, although a request went out less than a minute ago.
    EXPECT_FALSE(order("t1", {{"system", "ntp"}}).contains("data"));
    ASSERT_TRUE(wait_until([&] { return seen(topic("ntp", "client")).size() == 2; }));

    // "reg" drops the registration; an online device keeps its connection until the next attempt, which
    // resume starts at once: it registers again and reconnects.
    EXPECT_FALSE(order("r1", {{"system", "reg"}}).contains("data"));
    EXPECT_EQ(registrations(), 1u);
    EXPECT_EQ(dev->sys_state(), mv::SysState::online);
    const size_t subscribed = rec.count_prefix("MQTT|subscribed");
    ASSERT_EQ(mv_device_resume(handle), 0);
    ASSERT_TRUE(wait_until([&] { return rec.count_prefix("MQTT|subscribed") == subscribed + 1; }))
        << "resume did not reconnect at once";
    EXPECT_EQ(registrations(), 2u);
    EXPECT_TRUE(wait_state(mv::SysState::online));
    send("order", {{"mid", "m1"}, {"data", "after resume"}});
    ASSERT_TRUE(wait_until([&] { return rec.order_list().size() == 1; }));

    // Resume without a dropped registration reconnects without registering.
    ASSERT_EQ(mv_device_resume(handle), 0);
    ASSERT_TRUE(wait_until([&] { return rec.count_prefix("MQTT|subscribed") == subscribed + 2; }));
    EXPECT_EQ(registrations(), 2u);
    EXPECT_EQ(mv_device_resume(handle + 1000), -3);
}

TEST_F(ConnectionPaths, TheSixthFailedConnectionRegistersAgain)
{
    go_online();
    broker.kill();
    ASSERT_TRUE(wait_state(mv::SysState::offline));
    for (int attempt = 1; attempt <= 5; ++attempt) {
        ASSERT_TRUE(next_attempt()) << "attempt " << attempt;
        EXPECT_EQ(attempts(), attempt);
        EXPECT_EQ(registrations(), 1u) << "attempt " << attempt << " keeps the registration";
    }
    ASSERT_TRUE(broker.start()) << broker.error();
    connect_observer();
    ASSERT_TRUE(next_attempt());
    ASSERT_TRUE(wait_state(mv::SysState::online)) << "no reconnection on the sixth attempt";
    EXPECT_EQ(registrations(), 2u) << "the sixth attempt registers again";
    EXPECT_EQ(provisioning.bad_signs(), 0u);
}

// A broker that accepts the login and refuses the last topic of the first subscription.
LoopbackServer::Handler refusing_broker()
{
    return [](PeerConnection &c) {
        std::string packet;
        if (!c.read_mqtt_packet() || !c.send(gptest::hex_bytes("20 02 00 00")) || !c.read_mqtt_packet(&packet, 5000))
            return;
        // The packet id follows the remaining length, whose bytes end at the first one below 0x80.
        size_t at = 1;
        while (at < packet.size() && (static_cast<uint8_t>(packet[at]) & 0x80))
            ++at;
        if (packet.size() < at + 3 || (static_cast<uint8_t>(packet[0]) >> 4) != 8)
            return;
        c.send(std::string{'\x90', '\x06', packet[at + 1], packet[at + 2], '\x00', '\x00', '\x00', '\x80'});
        c.wait_closed(5000);
    };
}

TEST_F(ConnectionPaths, EachFailedAttemptWaitsItsOwnDelayOfFiveToSixtySeconds)
{
    ScriptedPeer closing([](PeerConnection &) {}); // accepts and hangs up: every attempt fails
    provisioning.point_at("127.0.0.1", closing.port(), client_id());
    go_attempt();
    for (size_t round = 1; round <= 3; ++round) {
        SCOPED_TRACE("failed attempt " + std::to_string(round));
        ASSERT_TRUE(wait_until([&] { return retry_delay() > 0; }));
        const int32_t delay = retry_delay();
        EXPECT_GE(delay, 5);
        EXPECT_LE(delay, 60);
        ASSERT_TRUE(wait_until([&] { return rec.count_prefix("MQTT|waiting to connect, delay ") == round; }));
        EXPECT_TRUE(rec.logged("MQTT|waiting to connect, delay " + std::to_string(delay) + "s"));
        const int32_t before = attempts();
        auto attempted = [&] { return attempts() != before; };
        EXPECT_FALSE(wait_until(attempted, 300)) << "an attempt while no time passed";
        clock->steady += delay * 1000 - 1;
        dev->recheck_network_wait();
        EXPECT_FALSE(wait_until(attempted, 300)) << "an attempt 1 ms before the delay ran out";
        clock->steady += 1;
        dev->recheck_network_wait();
        ASSERT_TRUE(wait_until(attempted)) << "no attempt when the delay ran out";
    }
}

TEST_F(ConnectionPaths, AHungBrokerTakesTheDeviceOfflineWhileItKeepsPublishing)
{
    {
        std::lock_guard guard(dev->core().lock);
        dev->core().keepalive = 1;
    }
    go_online();
    ASSERT_EQ(::kill(broker.pid(), SIGSTOP), 0);
    int polls = 0;
    const bool offline = wait_until(
        [&] {
            if (++polls % 50 == 0)
                mv_message_publish(handle, 2, "", 0, "{}", 2, 0);
            return dev->sys_state() == mv::SysState::offline;
        },
        8000);
    ::kill(broker.pid(), SIGCONT);
    ASSERT_TRUE(offline) << "the device stayed online with a silent broker";
    EXPECT_TRUE(wait_until([&] { return rec.logged("MQTT|disconnected"); }));
    EXPECT_TRUE(wait_until([&] { return retry_delay() > 0; })) << "no reconnection was scheduled";
}

TEST_F(ConnectionPaths, ARefusedSubscriptionEndsTheAttempt)
{
    ScriptedPeer strict(refusing_broker());
    provisioning.point_at("127.0.0.1", strict.port(), client_id());
    go_attempt();
    ASSERT_TRUE(wait_until([&] { return rec.logged("MQTT|subscription error"); }));
    ASSERT_TRUE(wait_until([&] { return rec.count_prefix("MQTT|waiting to connect") >= 1; }));
    EXPECT_FALSE(rec.logged("MQTT|subscribed"));
    EXPECT_NE(dev->sys_state(), mv::SysState::online);
    EXPECT_FALSE(dev->core().mqtt.is_connected()) << "the refused connection is closed";
    EXPECT_EQ(mv_message_publish(handle, 2, "", 0, "{}", 2, 0), 0) << "nothing is published";
}

TEST_F(ConnectionPaths, CloseEndsAnExchangeTheCloudNeverAnswers)
{
    ScriptedReply silent;
    silent.delay_ms = 600'000;
    cloud.reply(CloudProvisioning::kRegistrationPath, silent);
    {
        std::lock_guard guard(dev->core().lock);
        dev->core().cloud.exchange_timeout_ms = 30'000;
    }
    go_attempt();
    ASSERT_TRUE(wait_until([&] { return registrations() == 1; }));
    close_returns_soon();
    EXPECT_EQ(registrations(), 1u) << "the cloud was asked again during close";
}

TEST_F(ConnectionPaths, CloseEndsAConnectTheBrokerNeverAnswers)
{
    close_with_silent_broker(false);
}

TEST_F(ConnectionPaths, CloseEndsASubscriptionTheBrokerNeverAnswers)
{
    close_with_silent_broker(true);
}

TEST_F(ConnectionPaths, PrivateBrokerRegistersWithItsServerAndServesOrders)
{
    // The private server (the fake cloud) names a broker of its own with its own login.
    MosquittoBroker own{{{"pvt-user", "pvt-pw"}, {"observer", "observer-pw"}}};
    ASSERT_TRUE(own.start()) << own.error();
    std::atomic<int> bad_signs{0};
    cloud.respond("/reg", [&](const RecordedRequest &r) {
        if (!registration_sign_valid(r, ""))
            ++bad_signs;
        const json data = {{"host", own.host()},
                           {"port", own.port()},
                           {"user", {{"client", "pvt-client"}, {"key", "pvt-user"}, {"secret", "pvt-pw"}}}};
        return ScriptedReply{200, {}, json({{"code", 200}, {"data", data}}).dump()};
    });
    const std::string settings = R"({"plat":1,"host":"127.0.0.1","port":)" + std::to_string(cloud.port()) + "}";
    ASSERT_EQ(mv_device_set_private_config(handle, "broker", 6, settings.data(), settings.size(), "", 0), 0);
    // With no topic form of its own, the private broker's topics carry the login name.
    const std::string base = "thing/" + id.product_key + "/pvt-user/";
    observer = std::make_unique<MosquittoPeer>("observer");
    ASSERT_TRUE(observer->connect(own.host(), own.port(), "observer", "observer-pw"));
    ASSERT_TRUE(observer->subscribe(base + "+/client", 1));

    go_online();
    EXPECT_TRUE(rec.logged("PVT_BROKER|enter pvt broker mode: 127.0.0.1:" + std::to_string(cloud.port())));
    const auto regs = cloud.requests("/reg");
    ASSERT_EQ(regs.size(), 1u);
    EXPECT_EQ(regs[0].method, "GET");
    EXPECT_EQ(regs[0].param("device"), std::to_string(id.device_id));
    EXPECT_EQ(bad_signs.load(), 0) << "a private registration signs without the product secret";
    EXPECT_TRUE(cloud.requests(CloudProvisioning::kRegistrationPath).empty()) << "no platform registration";

    ASSERT_TRUE(observer->publish(base + "order/server", R"({"mid":"o1","data":{"text":"hi"}})", 1));
    ASSERT_TRUE(wait_until([&] { return rec.order_list().size() == 1; }));
    ASSERT_EQ(mv_order_reply(handle, "o1", 2, R"({"ret":"ok"})", 12), 1);
    EXPECT_EQ(reply_to("o1", base + "order/client")["data"], json({{"ret", "ok"}}));
}

} // namespace

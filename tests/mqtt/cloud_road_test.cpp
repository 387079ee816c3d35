// A new device from set-up to answering orders: activation and registration at the fake cloud, the
// connection to a real broker, orders and their replies, and reconnection after the broker restarts.
#include "cloud_device.h"

#include "core/device_storage.h"

using namespace cloudtest;
using nlohmann::json;

namespace {

struct CloudRoad : CloudDevice {};

TEST_F(CloudRoad, NewDeviceIsProvisionedConnectsAnswersAndComesBackAfterTheBrokerRestarts)
{
    ASSERT_EQ(mv_device_setup(handle), 0);
    ASSERT_TRUE(wait_state(mv::SysState::online)) << "the device never came online";

    // Provisioning: one activation and one registration, both correctly signed.
    auto activations = cloud.requests(CloudProvisioning::kActivationPath);
    auto registrations = cloud.requests(CloudProvisioning::kRegistrationPath);
    ASSERT_EQ(activations.size(), 1u);
    ASSERT_EQ(registrations.size(), 1u);
    EXPECT_EQ(provisioning.bad_signs(), 0u);
    EXPECT_EQ(activations[0].param("code"), "AC-1");
    EXPECT_EQ(activations[0].param("mac").size(), 17u) << "the derived hardware address";
    EXPECT_EQ(registrations[0].param("device"), std::to_string(id.device_id));
    EXPECT_TRUE(registrations[0].query.find("&time&sign=") != std::string::npos) << "no time yet: asks for it";
    EXPECT_EQ(json::parse(registrations[0].body), json({{"board", "board-1"},
                                                        {"firmware", "1.2.3"},
                                                        {"mcu", "linux"},
                                                        {"network_type", "wifi"},
                                                        {"sdk", "native-core 0.5.3"}}));
    mv::DeviceStorage stored(folder);
    EXPECT_EQ(stored.get_sys("device"), std::to_string(id.device_id));
    EXPECT_EQ(stored.get_sys("brand_psk"), "psk-1");

    // The online announcement carries the application's state.
    ASSERT_TRUE(wait_until([&] { return !seen(topic("event", "client")).empty(); }));
    EXPECT_EQ(seen(topic("event", "client"))[0]["data"], json::parse(R"({"name":"online","state":{"mode":"normal"}})"));

    // An order reaches the application; its reply goes out under the same mid.
    send("order", {{"mid", "m1"}, {"data", {{"image", {{"area", "a1"}}}}}});
    ASSERT_TRUE(wait_until([&] { return rec.order_list().size() == 1; }));
    EXPECT_EQ(rec.order_list()[0], std::make_pair(std::string("m1"), std::string(R"({"image":{"area":"a1"}})")));
    ASSERT_EQ(mv_order_reply(handle, "m1", 2, R"({"ret":"ok"})", 12), 1);
    EXPECT_EQ(reply_to("m1", topic("order", "client"))["data"], json::parse(R"({"ret":"ok"})"));

    // System orders are answered by the library and never reach the application.
    EXPECT_EQ(order("s1", {{"system", "state"}})["data"], json::parse(R"({"state":{"mode":"normal"}})"));
    json restart = order("s2", {{"system", "restart"}});
    EXPECT_TRUE(restart.is_object() && !restart.contains("data")) << "an empty reply has no data: " << restart;
    EXPECT_EQ(order("s3", {{"system", "INFO"}})["data"], json::parse(R"({"error":"unknow system order"})"));
    send("order", {{"mid", "s4"}, {"data", {{"system", {{"debug", 120}}}}}});
    EXPECT_EQ(order("s5", {{"system", {{"host", "cloud.test:81"}}}})["data"], nullptr);
    EXPECT_EQ(mv_device_debug_remaining(handle), 120);
    EXPECT_TRUE(reply_to("s4", topic("order", "client"), 0).is_null()) << "the debug window is not answered";
    EXPECT_EQ(mv::DeviceStorage(folder).get_sys("host"), "cloud.test:81");
    json info = order("s6", {{"system", "info"}})["data"];
    EXPECT_EQ(info["id"], id.device_id);
    EXPECT_EQ(info["network"], "wifi");
    EXPECT_EQ(rec.order_list().size(), 1u);

    // Configuration reads and writes in each form of the request.
    ASSERT_EQ(mv_config_add(handle, "volume", 6, 0, nullptr, 0), 0);
    ASSERT_EQ(mv_config_save(handle, "volume", 6, "30", 2), 0);
    const std::string config_topic = topic("config", "client");
    auto config = [&](const std::string &mid, const json &data) {
        send("config", {{"mid", mid}, {"data", data}});
        return reply_to(mid, config_topic)["data"];
    };
    EXPECT_EQ(config("c1", "volume"), json({{"volume", "30"}}));
    EXPECT_EQ(config("c2", {"volume", "", "timezone"}), json({{"volume", "30"}, {"timezone", ""}}));
    EXPECT_EQ(config("c3", {{"name", "volume"}, {"info", 45}}), json({{"ret", "ok"}}));
    EXPECT_EQ(config("c4", {{"name", "volume"}}), json({{"volume", "45"}}));
    EXPECT_EQ(config("c5", {{"volume", true}, {"nope", 1}}), json({{"nope", "unknow config"}, {"volume", "ok"}}));
    EXPECT_EQ(config("c6", {{"fetch", ""}}), json({{"volume", "1"}}));
    EXPECT_EQ(config("c7", 5), "error config command");

    // The housekeeping tick asks for the time; the answer to that request sets the wall clock.
    json request;
    ASSERT_TRUE(wait_until([&] {
        auto r = seen(topic("ntp", "client"));
        if (!r.empty())
            request = r[0];
        return !r.empty();
    }));
    const int64_t fetch = request["data"].get<int64_t>();
    send("ntp", {{"mid", "t1"}, {"data", {{"fetch", fetch + 1}, {"stamp", "1800000000"}, {"milli", "250"}}}});
    send("ntp",
         {{"mid", "t2"}, {"data", {{"fetch", std::to_string(fetch)}, {"stamp", "1800000000"}, {"milli", "250"}}}});
    ASSERT_TRUE(wait_until([&] { return rec.logged("NTP|time synchronized"); }));
    EXPECT_EQ(rec.count_prefix("NTP|order:"), 2u) << "both answers are logged";
    EXPECT_EQ(mv_device_timestamp_ms(handle), 1'800'000'000'250) << "only the answer to the request is applied";

    // The info reply carries the device secret to the cloud; no debug line does (they are in worker order, so
    // every line of the exchanges above has arrived by now).
    EXPECT_EQ(info["secret"], id.device_secret);
    EXPECT_TRUE(rec.any_line_contains("publish message:")) << "replies are logged";
    EXPECT_FALSE(rec.any_line_contains(id.device_secret)) << "a secret reached a debug line";

    // The broker goes away and comes back: the device reports offline, waits its delay and reconnects.
    broker.kill();
    ASSERT_TRUE(wait_state(mv::SysState::offline));
    EXPECT_TRUE(wait_until([&] { return rec.logged("MQTT|disconnected"); }));
    ASSERT_TRUE(wait_until([&] { return rec.count_prefix("MQTT|waiting to connect, delay ") >= 1; }));
    ASSERT_TRUE(broker.start()) << broker.error();
    connect_observer();
    clock->steady += 61'000;
    dev->recheck_network_wait();
    ASSERT_TRUE(wait_state(mv::SysState::online)) << "no reconnection after the delay";
    EXPECT_EQ(cloud.requests(CloudProvisioning::kRegistrationPath).size(), 1u) << "still registered";
    send("order", {{"mid", "m2"}, {"data", "after"}});
    ASSERT_TRUE(wait_until([&] { return rec.order_list().size() == 2; }));
    EXPECT_EQ(rec.order_list()[1].second, R"("after")");
    ASSERT_EQ(mv_order_reply(handle, "m2", 2, "{}", 2), 1);
    EXPECT_FALSE(reply_to("m2", topic("order", "client")).is_null());
}

} // namespace

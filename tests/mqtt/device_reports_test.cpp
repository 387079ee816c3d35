// Events and state reports through the exports, seen by an independent subscriber of a real broker.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "capi/device_registry.h"
#include "core/device_core.h"
#include "manual_clock.h"
#include "morvane_device.h"
#include "mosquitto_broker.h"
#include "mosquitto_peer.h"

using namespace mv;
using namespace gptest;

namespace {

// Drives the event, state and time-request paths without the device's own connection sequence:
// `go_online` connects the MQTT client directly and sets `subscribed`, while `observer` records
// what the broker passes on. Received messages are counted from the start of the test, so the
// position of a message also proves that nothing unexpected was published before it.
struct Reports : ::testing::Test {
    // Declaration order matters: the device is created on this clock, then registered under
    // `handle`. The steady time starts at 5,000,000, not 0, so an uptime such as 1234 can only be
    // counted from the device's creation.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(5'000'000, 1'700'000'000'000);
    std::shared_ptr<MorvaneDevice> dev = MorvaneDevice::create(clock);
    uint64_t handle = DeviceRegistry::instance().register_device(dev);
    MosquittoBroker broker{{{"dev", "dev-pw"}, {"observer", "observer-pw"}}};
    MosquittoPeer observer{"observer"};

    void SetUp() override
    {
        {
            // These keys form the topics, here `thing/pk/dk/...`, so they must be set before
            // anything is published.
            std::lock_guard guard(dev->core().lock);
            dev->core().identity.product_key = "pk";
            dev->core().identity.device_key = "dk";
            dev->core().identity.device_id = 7;
        }
        ASSERT_TRUE(broker.start()) << broker.error();
        ASSERT_TRUE(observer.connect(broker.host(), broker.port(), "observer", "observer-pw"));
        ASSERT_TRUE(observer.subscribe("thing/pk/dk/#", 0));
    }
    void TearDown() override { mv_device_close(handle); }

    // Connected and subscribed, as the connection leaves a device that is online.
    void go_online()
    {
        // `sys_state` is left alone here; a test that needs the online state sets it itself.
        ASSERT_TRUE(dev->core().mqtt.connect(broker.host(), broker.port(), "c1", "dev", "dev-pw", "", "", 60));
        std::lock_guard guard(dev->core().lock);
        dev->core().subscribed = true;
    }

    // The n-th message received: its topic, and its payload from "data" on (members in written order).
    std::pair<std::string, std::string> received(size_t n)
    {
        EXPECT_TRUE(observer.wait_messages(n));
        auto all = observer.messages();
        // The failed wait above does not end the test, so this check keeps the index in range.
        if (all.size() < n)
            return {};
        const std::string &payload = all[n - 1].payload;
        auto data = payload.find(",\"data\":");
        auto ts = payload.rfind(",\"ts\":");
        if (data == std::string::npos || ts == std::string::npos)
            return {all[n - 1].topic, payload};
        // The marker `,"data":` is 8 characters long: from `,"data":1234,"ts":5}` this cuts out
        // `1234`. Taking the first data marker and the last ts marker keeps a nested `data` or
        // `ts` member inside the result.
        return {all[n - 1].topic, payload.substr(data + 8, ts - data - 8)};
    }
};

int32_t event(uint64_t h, const std::string &name, const std::string &data)
{
    return mv_event_report(h, name.data(), name.size(), data.data(), data.size());
}

int32_t state(uint64_t h, const std::string &name, const std::string &data)
{
    return mv_state_report(h, name.data(), name.size(), data.data(), data.size());
}

TEST_F(Reports, EventsAndStatesGoOutNamedWithTheirDataEmbedded)
{
    EXPECT_EQ(event(handle, "x", "{}"), 0) << "offline: not published";
    EXPECT_EQ(state(handle, "x", "{}"), 0);
    // Still offline, where a valid name gives 0, so the bad name is reported ahead of the missing
    // connection.
    EXPECT_EQ(event(handle, "bad\xff", "1"), -100) << "a name that is not UTF-8 cannot be written";
    go_online();

    using Seen = std::pair<std::string, std::string>;
    EXPECT_EQ(event(handle, "x", R"({"a":1})"), 1);
    // Being message 1 also shows that the offline reports were dropped, not queued for later.
    EXPECT_EQ(received(1), Seen("thing/pk/dk/event/client", R"({"name":"x","data":{"a":1}})"));
    // `hello` is not JSON, so it goes out as a JSON string; empty data likewise becomes `""`.
    EXPECT_EQ(event(handle, "x", "hello"), 1);
    EXPECT_EQ(received(2).second, R"({"name":"x","data":"hello"})");
    EXPECT_EQ(state(handle, "mode", ""), 1);
    EXPECT_EQ(received(3), Seen("thing/pk/dk/state/client", R"({"name":"mode","data":""})"));
}

TEST_F(Reports, TheHousekeepingTickAsksForTheTimeWhileOnline)
{
    go_online();
    dev->housekeeping_tick(); // loop state: no request
    dev->set_sys_state(SysState::online);
    clock->steady += 1234;
    dev->housekeeping_tick();
    using Seen = std::pair<std::string, std::string>;
    EXPECT_EQ(received(1), Seen("thing/pk/dk/ntp/client", "1234")) << "the request's uptime as its data";

    clock->steady += 59'000;
    dev->housekeeping_tick(); // a request went out less than a minute ago
    dev->core().clock.force_ntp();
    dev->housekeeping_tick();
    // 1234 + 59,000 = 60,234. The unforced tick would have carried the same number, so only the
    // marker's place as message 3 proves that it sent nothing.
    EXPECT_EQ(received(2).second, "60234") << "a forced request goes out at once";

    {
        std::lock_guard guard(dev->core().lock);
        dev->core().identity.mode = "safe";
    }
    dev->core().clock.force_ntp();
    dev->housekeeping_tick();
    EXPECT_EQ(event(handle, "marker", "1"), 1);
    EXPECT_EQ(received(3).second, R"({"name":"marker","data":1})") << "safe mode asks for no time";
}

TEST_F(Reports, CloseDisconnectsFromTheBroker)
{
    go_online();
    ASSERT_TRUE(dev->core().mqtt.is_connected());
    mv_device_close(handle);
    // `dev` still holds the device after its handle is gone, so the client can be inspected; the
    // export then answers -3 for the unknown handle.
    EXPECT_FALSE(dev->core().mqtt.is_connected());
    EXPECT_EQ(event(handle, "x", "1"), -3);
}

} // namespace

// The device's publish path: envelope, topic, rate windows and message ids, with a real broker and an
// independent subscriber; time moves only when the test says so.
#include "connection/broker_choice.h"
#include "core/device_core.h"
#include "morvane_device.h"
#include "capi/device_registry.h"

#include "loopback_server.h"
#include "mosquitto_broker.h"
#include "manual_clock.h"
#include "mosquitto_peer.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

using namespace mv;
using namespace gptest;

namespace {

class Publish : public ::testing::Test {
protected:
    // The second value is the wall clock in milliseconds. With the 1000 that SetUp adds, an
    // envelope carries ts 1700000001000.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(5'000'000, 1'700'000'000'000);
    std::shared_ptr<MorvaneDevice> dev = MorvaneDevice::create(clock);
    MosquittoBroker broker{{{"dev", "dev-pw"}, {"observer", "observer-pw"}}};
    MosquittoPeer observer{"observer"};
    // Guards log_lines, which the debug callback appends to while a test polls it through
    // logged().
    std::mutex log_mutex;
    std::vector<std::string> log_lines;

    void SetUp() override
    {
        clock->advance(1000); // an uptime of 0 would mean "no window yet" on every call
        {
            std::lock_guard guard(dev->core().lock);
            dev->core().identity.product_key = "pk";
            dev->core().identity.device_key = "dk";
            dev->core().identity.device_id = 4242;
        }
        // Tag and text are joined with a bar, so a test can compare one whole line, such as
        // "MQTT|publish rate limited: order".
        dev->device.on_debug([this](const std::string &tag, const std::string &text) {
            std::lock_guard lock(log_mutex);
            log_lines.push_back(tag + "|" + text);
        });
        ASSERT_TRUE(broker.start()) << broker.error();
        ASSERT_TRUE(observer.connect(broker.host(), broker.port(), "observer", "observer-pw"));
        // The observer subscribes before the device has a connection, so the first message
        // published in a test cannot slip past it.
        ASSERT_TRUE(observer.subscribe("thing/pk/dk/#", 0));
    }
    // Members are destroyed in reverse order, so log_lines and log_mutex go before dev. The debug
    // callback uses both, hence the device is closed first.
    void TearDown() override { dev->close(); }

    // Online as the connection leaves the device: connected and subscribed.
    void go_online()
    {
        // This connects the MQTT client directly, without a registration, so the subscribed flag
        // has to be set by hand below. Publish refuses while it is false.
        ASSERT_TRUE(dev->core().mqtt.connect(broker.host(), broker.port(), "c1", "dev", "dev-pw", "", "", 60));
        std::lock_guard guard(dev->core().lock);
        dev->core().subscribed = true;
    }
    std::vector<std::string> logged()
    {
        std::lock_guard lock(log_mutex);
        return log_lines;
    }
    size_t count_logged(const std::string &line)
    {
        // Counts in a copy, so the mutex is not held during the search, and only a line equal from
        // start to end counts.
        auto l = logged();
        return static_cast<size_t>(std::count(l.begin(), l.end(), line));
    }
    // A last message through the same path shows that everything before it has arrived.
    nlohmann::json last_received(size_t n)
    {
        // n counts from 1. If fewer messages came, the wait records a failure and a null JSON
        // value is returned, so m[n - 1] is never read out of range.
        EXPECT_TRUE(observer.wait_messages(n));
        auto m = observer.messages();
        return m.size() >= n ? nlohmann::json::parse(m[n - 1].payload) : nlohmann::json();
    }
};

} // namespace

TEST_F(Publish, EnvelopeTopicAndDeviceMember)
{
    go_online();
    ASSERT_TRUE(dev->publish(kSysTopicEvent, R"({"name":"content"})", "m1", 0));
    ASSERT_TRUE(observer.wait_messages(1));
    auto msgs = observer.messages();
    EXPECT_EQ(msgs[0].topic, "thing/pk/dk/event/client");
    // The data text is embedded as JSON and not as a quoted string. With device number 0 the
    // envelope has no "device" member; the next publish passes 7 and gets one.
    EXPECT_EQ(msgs[0].payload, R"({"mid":"m1","data":{"name":"content"},"ts":1700000001000})");

    ASSERT_TRUE(dev->publish(kSysTopicOrder, R"({"ret":"ok"})", "", 7));
    auto env = last_received(2);
    EXPECT_EQ(env["device"], 7);
    EXPECT_EQ(env["mid"].get<std::string>().size(), 8u) << "an empty id is replaced by a new one";
    EXPECT_EQ(observer.messages()[1].topic, "thing/pk/dk/order/client");
    ASSERT_TRUE(wait_until([&] { return count_logged("MQTT|publish topic:thing/pk/dk/order/client") == 1; }));
}

TEST_F(Publish, OfflineAndClosedDebugWindowRefuseSilently)
{
    EXPECT_FALSE(dev->publish(kSysTopicOrder, "{}", "m", 0)) << "not connected";
    go_online();
    {
        // The connection stays up here, so the next refusal can only come from the flag.
        std::lock_guard guard(dev->core().lock);
        dev->core().subscribed = false;
    }
    EXPECT_FALSE(dev->publish(kSysTopicOrder, "{}", "m", 0)) << "connected but not subscribed";
    {
        std::lock_guard guard(dev->core().lock);
        dev->core().subscribed = true;
    }
    EXPECT_FALSE(dev->publish(kSysTopicDebug, "{}", "m", 0)) << "debug window closed";
    // The marker is the only publish in this test that may succeed. Had one of the three refusals
    // logged or sent something, it would stand before the marker's lines or message.
    ASSERT_TRUE(dev->publish(kSysTopicState, "{}", "marker", 0));
    // Lines reach the log callback in order: once the marker's last line is in, nothing else is coming.
    ASSERT_TRUE(wait_until([&] { return logged().size() >= 2; }));
    auto lines = logged();
    ASSERT_EQ(lines.size(), 2u) << "only the marker's two lines";
    EXPECT_EQ(lines[0], "MQTT|publish topic:thing/pk/dk/state/client");
    // Only the start is compared, because the payload goes on with its data and ts members.
    EXPECT_EQ(lines[1].rfind("MQTT|publish message:{\"mid\":\"marker\"", 0), 0u) << lines[1];
    EXPECT_EQ(last_received(1)["mid"], "marker");
}

TEST_F(Publish, SixtyFirstInAWindowIsRefusedUntilItEnds)
{
    go_online();
    // The clock stands still, so all 60 messages fall into one window and use it up.
    for (int i = 0; i < 60; ++i)
        ASSERT_TRUE(dev->publish(kSysTopicOrder, "{}", "m" + std::to_string(i), 0)) << i;
    EXPECT_FALSE(dev->publish(kSysTopicOrder, "{}", "over", 0));
    ASSERT_TRUE(wait_until([&] { return count_logged("MQTT|publish rate limited: order") == 1; }));
    EXPECT_TRUE(dev->publish(kSysTopicEvent, "{}", "other kind", 0)) << "each kind has its own window";
    // The window began with the first order message. 59,999 ms later it is still closed, and one
    // more millisecond makes the full 60,000 and opens a new one.
    clock->advance(59'999);
    EXPECT_FALSE(dev->publish(kSysTopicOrder, "{}", "still over", 0));
    clock->advance(1);
    EXPECT_TRUE(dev->publish(kSysTopicOrder, "{}", "new window", 0));
    // 60 order messages, one event and "new window" make 62. A refused message that had been sent
    // would shift the last one to a later place.
    EXPECT_EQ(last_received(62)["mid"], "new window");
}

TEST_F(Publish, DebugHas300WhileItsWindowIsOpen)
{
    go_online();
    {
        std::lock_guard guard(dev->core().lock);
        // A value above zero opens the debug window, without which the kind is refused outright,
        // whatever its rate.
        dev->core().debug_window = 30;
    }
    for (int i = 0; i < 300; ++i)
        ASSERT_TRUE(dev->publish(kSysTopicDebug, "{}", "d", 0)) << i;
    EXPECT_FALSE(dev->publish(kSysTopicDebug, "{}", "d", 0));
}

TEST_F(Publish, RegistrationConfiguresTheLimits)
{
    // A limit may come as text: "10" allows ten events. The 0 for debug is not taken as a limit
    // and leaves the default of 300, and config, which is not named, keeps 60.
    dev->rate_configure(nlohmann::json::parse(R"({"event":"10","debug":0})"));
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(dev->rate_allow(kSysTopicEvent));
    EXPECT_FALSE(dev->rate_allow(kSysTopicEvent));
    for (int i = 0; i < 300; ++i)
        ASSERT_TRUE(dev->rate_allow(kSysTopicDebug));
    EXPECT_FALSE(dev->rate_allow(kSysTopicDebug));
    for (int i = 0; i < 60; ++i)
        ASSERT_TRUE(dev->rate_allow(kSysTopicConfig));
    EXPECT_FALSE(dev->rate_allow(kSysTopicConfig));
    // The event window was used up at 10. After this call 60 pass with the clock unmoved, so both
    // the limit and the count were reset.
    dev->rate_configure(nlohmann::json()); // a missing member: defaults, and every window starts again
    for (int i = 0; i < 60; ++i)
        ASSERT_TRUE(dev->rate_allow(kSysTopicEvent));
    // Kinds 0 and 9 have no window of their own and are refused at the first call.
    EXPECT_FALSE(dev->rate_allow(0));
    EXPECT_FALSE(dev->rate_allow(9));
}

TEST_F(Publish, MessageIdsNeverRepeat)
{
    // The clock stands still: ids made from the time alone would all be equal.
    std::set<std::string> ids;
    for (int i = 0; i < 1000; ++i)
        ids.insert(dev->new_mid());
    EXPECT_EQ(ids.size(), 1000u);
    // A clock set back does not bring old ids again.
    const std::string before = dev->new_mid();
    // Only the wall clock is set back, by 10 seconds, so an id built from it alone could come up a
    // second time.
    clock->system -= 10'000;
    for (int i = 0; i < 100; ++i)
        EXPECT_NE(dev->new_mid(), before);
}

TEST_F(Publish, ThroughTheExports)
{
    const uint64_t h = DeviceRegistry::instance().register_device(dev);
    go_online();
    // A null pointer with a length above zero is an argument error, -1, for the payload and for
    // the id alike. A null id of length 0 is valid and asks for a new one.
    EXPECT_EQ(mv_message_publish(h, 2, "m", 1, nullptr, 5, 0), -1);
    EXPECT_EQ(mv_message_publish(h, 2, nullptr, 3, "{}", 2, 0), -1);
    // The export returns 1 for a message that was sent and 0 for one that publish refused;
    // negative values report bad arguments or an unknown handle.
    EXPECT_EQ(mv_message_publish(h, 2, nullptr, 0, "{}", 2, 0), 1);
    EXPECT_EQ(last_received(1)["mid"].get<std::string>().size(), 8u);
    EXPECT_EQ(mv_message_publish(h, 8, "m", 1, "{}", 2, 0), 0) << "debug window closed";
    EXPECT_EQ(mv_message_publish(h + 1000, 2, "m", 1, "{}", 2, 0), -3);

    char buf[16];
    // A null buffer asks for the length, 8, which leaves out the terminating zero. A buffer of 8
    // is therefore too small, and 9 is the least that works.
    EXPECT_EQ(mv_message_new_mid(h, nullptr, 0), 8);
    EXPECT_EQ(mv_message_new_mid(h, buf, 8), -2);
    EXPECT_EQ(mv_message_new_mid(h, buf, 9), 8);
    EXPECT_EQ(std::string(buf).size(), 8u);
    EXPECT_EQ(mv_device_new_mid(h, buf, sizeof buf), 8);
    EXPECT_EQ(mv_message_new_mid(h + 1000, buf, sizeof buf), -3);
    // The registry is shared by the whole process, so the test takes its handle out again.
    DeviceRegistry::instance().remove(h);
}

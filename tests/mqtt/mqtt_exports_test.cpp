// The stateless MQTT exports and the system message builder, through the C interface.
#include "morvane_device.h"

#include "core/md5.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// Size query, then the real call with exactly enough room.
template <class F>
std::string call(F f)
{
    // The size query returns the length without the terminator. A negative result becomes text
    // such as "ERR-1", so that tables can list errors beside normal strings.
    int32_t n = f(nullptr, 0);
    if (n < 0)
        return "ERR" + std::to_string(n);
    // One byte more than the length makes room for the terminator. Since exactly this capacity is
    // passed, an export that asked for more than it reports would fail here.
    std::string out(static_cast<size_t>(n) + 1, '\0');
    EXPECT_EQ(f(out.data(), out.size()), n);
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string topic(const char *form, int32_t kind, int32_t hub, const char *direction = "client")
{
    return call([&](char *out, size_t cap) {
        // The four names differ, so the resulting topic shows which of them was put in.
        return mv_mqtt_topic("pk", "dev", kind, direction, form, "cid", "uk", hub, out, cap);
    });
}

} // namespace

TEST(MqttTopicExport, Forms)
{
    struct Case {
        const char *form;
        int32_t kind, hub;
        const char *expect;
    };
    // An empty form names the device, "key" puts uk in its place and "client" puts cid. Other text
    // becomes the prefix itself. The match is exact: "Key" and "key " are prefixes. Kind 0 adds no
    // segment, and kinds 9 and -1 are refused. With hub 1 the topic has a different layout, in
    // which the direction does not appear.
    const Case cases[] = {
        {"", 1, 0, "thing/pk/dev/order/client"},
        {"key", 1, 0, "thing/pk/uk/order/client"},
        {"client", 1, 0, "thing/pk/cid/order/client"},
        {"custom/prefix", 1, 0, "custom/prefix/order/client"},
        {"Key", 1, 0, "Key/order/client"},
        {"key ", 3, 0, "key /state/client"},
        {"", 0, 0, "thing/pk/dev/client"},
        {"", 2, 1, "devices/cid/messages/events/sys_topic=event"},
        {"", 0, 1, "devices/cid/messages/devicebound/#"},
        {"", 9, 0, "ERR-1"},
        {"", -1, 0, "ERR-1"},
        {"", 9, 1, "ERR-1"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(topic(c.form, c.kind, c.hub), c.expect) << c.form << " " << c.kind;
    // A null direction is refused even in the hub layout, whose result would not contain it.
    EXPECT_EQ(mv_mqtt_topic("pk", "dev", 2, nullptr, "", "cid", "uk", 1, nullptr, 0), -1) << "null direction";
    // Null names count as empty text and leave their slashes standing, so the size query answers
    // 20.
    EXPECT_EQ(mv_mqtt_topic(nullptr, nullptr, 1, "server", nullptr, nullptr, nullptr, 0, nullptr, 0),
              static_cast<int32_t>(std::string("thing///order/server").size()));
    char small[10];
    // The topic is 25 characters long and needs 26 bytes with its terminator, so 10 are too few.
    EXPECT_EQ(mv_mqtt_topic("pk", "dev", 1, "client", "", "cid", "uk", 0, small, sizeof small), -2);
}

TEST(MqttTopicExport, IncomingKind)
{
    // The kind comes from the segment before a final "server". The same topic ending in "client"
    // gives 0, and so does "order/server", which has nothing in front of the kind.
    const std::pair<const char *, int32_t> cases[] = {
        {"thing/pk/dev/config/server", 4},
        {"thing/pk/dev/config/client", 0},
        {"order/server", 0},
        {"devices/cid/messages/devicebound/#", 0},
        {"x/debug/server", 8},
        {"a/ota/server", 6},
        {"", 0},
    };
    for (auto [t, kind] : cases)
        EXPECT_EQ(mv_mqtt_incoming_topic(t), kind) << t;
    EXPECT_EQ(mv_mqtt_incoming_topic(nullptr), 0);
}

TEST(MqttCredentialsExport, JsonWithSortedMembers)
{
    auto json = [](const char *client_id) {
        return call(
            [&](char *out, size_t cap) { return mv_mqtt_credentials("pk", "ps", "dk", "ds", client_id, out, cap); });
    };
    // The part before the first dot is dropped and the rest follows "pk.dk." and, in the hashed
    // text, "ps.ds.". Missing parts still leave their dots: "abc" ends in two dots, and "a.b"
    // gives "pk.dk.b.".
    EXPECT_EQ(json("x.p1.p2.p3"), R"({"client_id":"x.p1.p2.p3","password":")" + mv::md5_hex("ps.ds.p1.p2.p3")
                                      + R"(","username":"pk.dk.p1.p2.p3"})");
    EXPECT_EQ(json("abc"),
              R"({"client_id":"abc","password":")" + mv::md5_hex("ps.ds..") + R"(","username":"pk.dk.."})");
    EXPECT_EQ(json("a.b"),
              R"({"client_id":"a.b","password":")" + mv::md5_hex("ps.ds.b.") + R"(","username":"pk.dk.b."})");
}

TEST(MqttRateExport, FixedWindows)
{
    MqttRateLimiter *t = mv_mqtt_rate_create();
    ASSERT_NE(t, nullptr);
    // The limit reads 0 on a table that has not been used yet. After the first allowed call it
    // reads 60.
    EXPECT_EQ(mv_mqtt_rate_limit(t, 3), 0);
    EXPECT_EQ(mv_mqtt_rate_allow(t, 3, 1000), 1);
    EXPECT_EQ(mv_mqtt_rate_limit(t, 3), 60);

    // The window opens with the first call, at 5000, and the calls up to 5059 use up the limit of
    // 60.
    for (int i = 0; i < 60; ++i)
        ASSERT_EQ(mv_mqtt_rate_allow(t, 1, 5000 + static_cast<uint32_t>(i)), 1) << i;
    // 64999 is 59,999 ms after the opening, so the old window still applies.
    EXPECT_EQ(mv_mqtt_rate_allow(t, 1, 64999), 0) << "the 61st in the window";
    EXPECT_EQ(mv_mqtt_rate_allow(t, 1, 65000), 1) << "60,000 ms after the window opened";
    EXPECT_EQ(mv_mqtt_rate_allow(t, 2, 65000), 1) << "kinds are counted apart";

    // Kind 8 has a larger limit of 300, all of which may be used within one millisecond.
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(mv_mqtt_rate_allow(t, 8, 7000), 1) << i;
    EXPECT_EQ(mv_mqtt_rate_allow(t, 8, 7000), 0);

    // A window that opened 296 ms before the counter wrapped still counts at 100.
    MqttRateLimiter *w = mv_mqtt_rate_create();
    // The window starts 296 ms before the counter returns to 0. At 100 its age is 396 ms in
    // unsigned 32-bit arithmetic, far below 60,000, so the 61st call is refused.
    const uint32_t start = 0xFFFFFFFFu - 295;
    for (int i = 0; i < 60; ++i)
        ASSERT_EQ(mv_mqtt_rate_allow(w, 5, start), 1);
    EXPECT_EQ(mv_mqtt_rate_allow(w, 5, 100), 0);
    // now_ms 0 opens a new window on every call.
    for (int i = 0; i < 70; ++i)
        ASSERT_EQ(mv_mqtt_rate_allow(w, 6, 0), 1);

    // Kinds outside 1 to 8 are refused outright, and a null table behaves like one that allows
    // nothing.
    EXPECT_EQ(mv_mqtt_rate_allow(t, 0, 1), 0);
    EXPECT_EQ(mv_mqtt_rate_allow(t, 9, 1), 0);
    EXPECT_EQ(mv_mqtt_rate_allow(nullptr, 1, 1), 0);
    EXPECT_EQ(mv_mqtt_rate_limit(nullptr, 1), 0);
    EXPECT_EQ(mv_mqtt_rate_limit(t, 9), 0);
    mv_mqtt_rate_destroy(t);
    mv_mqtt_rate_destroy(w);
    mv_mqtt_rate_destroy(nullptr);
}

TEST(MqttRateExport, Configure)
{
    struct Case {
        const char *json;
        int32_t order, event, debug;
    };
    // Numbers and numeric strings are taken if they are positive integers. Zero, negative and
    // fractional values leave the default. Reading is lenient: a missing closing brace, unknown
    // members and trailing text do not spoil the members that were read.
    const Case cases[] = {
        {R"({"order":"10"})", 10, 60, 300},
        {R"({"order":0})", 60, 60, 300},
        {R"({"order":-5})", 60, 60, 300},
        {R"({"order":1.5})", 60, 60, 300},
        {"", 60, 60, 300},
        {"[]", 60, 60, 300},
        {"not json", 60, 60, 300},
        {R"({"order":5)", 5, 60, 300},
        {R"(  {"event":7,"debug":"9","other":1} trailing)", 60, 7, 9},
        // The same white space as every JSON reader of the family: vertical tab and form feed too.
        {"\v{\"order\":10}", 10, 60, 300},
        {"\f\r\n\t {\"order\":11}", 11, 60, 300},
        {nullptr, 60, 60, 300},
    };
    for (const auto &c : cases) {
        MqttRateLimiter *t = mv_mqtt_rate_create();
        // These five calls use part of the window at 1000. The calls at 1001 fall into the same
        // window, so without a reset a limit of 5 would already be spent.
        for (int i = 0; i < 5; ++i)
            mv_mqtt_rate_allow(t, 1, 1000);
        // Unreadable or null text also returns 0 and leaves the default limits in force.
        ASSERT_EQ(mv_mqtt_rate_configure(t, c.json), 0);
        EXPECT_EQ(mv_mqtt_rate_limit(t, 1), c.order) << (c.json ? c.json : "null");
        // No call has used kinds 2 and 8 on this table, yet both report a limit after configuring.
        EXPECT_EQ(mv_mqtt_rate_limit(t, 2), c.event) << (c.json ? c.json : "null");
        EXPECT_EQ(mv_mqtt_rate_limit(t, 8), c.debug) << (c.json ? c.json : "null");
        // Every count starts again: the full limit is available at once.
        for (int i = 0; i < c.order; ++i)
            ASSERT_EQ(mv_mqtt_rate_allow(t, 1, 1001), 1);
        EXPECT_EQ(mv_mqtt_rate_allow(t, 1, 1001), 0);
        mv_mqtt_rate_destroy(t);
    }
    EXPECT_EQ(mv_mqtt_rate_configure(nullptr, "{}"), -1);
}

TEST(SysMessageExport, Envelope)
{
    auto msg = [](const char *mid, const char *data, uint32_t device, int64_t ts) {
        return call([&](char *out, size_t cap) { return mv_sys_message(mid, data, device, ts, out, cap); });
    };
    // The members keep a fixed order: device, mid, data, ts. Device 0 is left out, and so is data
    // that is null or empty. The text "null" is kept as a value.
    EXPECT_EQ(msg("a1", R"({"x":1})", 7, 1700000000000),
              R"({"device":7,"mid":"a1","data":{"x":1},"ts":1700000000000})");
    EXPECT_EQ(msg("a1", nullptr, 0, 1700000000000), R"({"mid":"a1","ts":1700000000000})");
    EXPECT_EQ(msg("a1", "", 0, 1700000000000), R"({"mid":"a1","ts":1700000000000})");
    EXPECT_EQ(msg("", "null", 0, 1), R"({"mid":"","data":null,"ts":1})");
    // The data is copied in as it stands, without a check that it is JSON. Valid output therefore
    // depends on the caller.
    EXPECT_EQ(msg("m", "not json", 0, 1), R"({"mid":"m","data":not json,"ts":1})");
    // The device is printed as unsigned, so -1 becomes 4294967295, while the time keeps its sign.
    EXPECT_EQ(msg("m", nullptr, static_cast<uint32_t>(-1), -5), R"({"device":4294967295,"mid":"m","ts":-5})");
    EXPECT_EQ(mv_sys_message(nullptr, "{}", 0, 1, nullptr, 0), -1);
    const std::string full = R"({"mid":"a1","ts":1})";
    // The buffer holds the 19 characters but not the terminator, which makes it one byte too
    // small. The '#' filling would show a partial write.
    std::string buf(full.size(), '#');
    EXPECT_EQ(mv_sys_message("a1", nullptr, 0, 1, buf.data(), buf.size()), -2);
    EXPECT_EQ(buf, std::string(full.size(), '#')) << "nothing written on -2";
    buf.resize(full.size() + 1);
    EXPECT_EQ(mv_sys_message("a1", nullptr, 0, 1, buf.data(), buf.size()), static_cast<int32_t>(full.size()));
    EXPECT_EQ(std::string(buf.c_str()), full);
}

// Bad and odd input on the order, config and ntp topics of an online device: the library's own replies
// or silence, never a crash, and the worker keeps serving.
#include "cloud_device.h"

using namespace cloudtest;
using nlohmann::json;

namespace {

// Starts each test with a device that is already online. Input takes two ways in: `send` and
// `order` go through the broker, while `dispatch` hands a payload straight to the export, which
// also allows kinds and pointers no broker could deliver. Kind 1 is an order and kind 4 a config
// message.
struct Router : CloudDevice {
    void SetUp() override
    {
        CloudDevice::SetUp();
        ASSERT_EQ(mv_device_setup(handle), 0);
        ASSERT_TRUE(wait_state(mv::SysState::online));
    }
    int32_t dispatch(int32_t kind, const std::string &payload)
    {
        return mv_device_dispatch(handle, kind, payload.data(), payload.size());
    }
};

TEST_F(Router, DataOfEveryKindReachesTheApplicationAsJson)
{
    struct Case {
        const char *envelope;
        const char *payload;
    } cases[] = {{R"({"mid":"a"})", ""},
                 {R"({"mid":"b","data":null})", ""},
                 {R"({"mid":"c","data":"text"})", R"("text")"},
                 {R"({"mid":"d","data":5})", "5"},
                 {R"({"mid":"e","data":true})", "true"},
                 {R"({"mid":"f","data":[1,"x"]})", R"([1,"x"])"},
                 {R"({"mid":"g","data":{}})", "{}"},
                 {R"({"mid":9,"data":{"image":{}},"device":0})", R"({"image":{}})"}};
    // Neither payload is an order object. Their return values are not checked; the exact order
    // count below shows that they delivered nothing.
    dispatch(1, "not json");
    dispatch(1, "[1,2]");
    for (const auto &c : cases)
        ASSERT_EQ(dispatch(1, c.envelope), 0);
    ASSERT_TRUE(wait_until([&] { return rec.order_list().size() == std::size(cases); }));
    // Orders arrive in the sequence they were dispatched. Missing and null data both become an
    // empty payload, while a string keeps its JSON quotes, which tells `"text"` from no data.
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(rec.order_list()[i].second, cases[i].payload) << i;
    // A numeric mid is handed over as text, and `device` 0 counts as this device.
    EXPECT_EQ(rec.order_list().back().first, "9");
    EXPECT_EQ(dispatch(0, "{}"), -1);
    EXPECT_EQ(dispatch(9, "{}"), -1);
    // A null payload with a length of 3 is refused before it is read.
    EXPECT_EQ(mv_device_dispatch(handle, 1, nullptr, 3), -1);
}

TEST_F(Router, SystemWordsAndOtherDevicesGetTheLibrarysReplies)
{
    struct Case {
        json data;
        json reply;
    } cases[] = {{{{"system", "Info"}}, {{"error", "unknow system order"}}},
                 {{{"system", 7}}, {{"error", "unknow system order"}}},
                 {{{"system", nullptr}}, {{"error", "unknow system order"}}},
                 {{{"system", json::array({1})}}, {{"error", "unknow system order"}}},
                 {{{"system", json::object()}}, {{"error", "unknow system order"}}},
                 {{{"system", "ble_start"}}, {{"error", "ble is not support"}}},
                 {{{"system", "wifi_connect"}}, {{"error", "network is not support"}}},
                 {{{"system", "mesh_enable"}}, {{"error", "mesh is not support"}}},
                 {{{"system", {{"master", 1}}}}, {{"error", "mesh is not support"}}},
                 {{{"system", {{"gsm_order", 1}}}}, {{"error", "gsm is not support"}}}};
    int n = 0;
    // Each order gets its own mid, w0 to w9, so a reply cannot be mistaken for that of an earlier
    // case. The word may be the value of `system` or, as with `master`, the key of an object
    // inside it.
    for (const auto &c : cases)
        EXPECT_EQ(order("w" + std::to_string(n++), c.data)["data"], c.reply) << c.data;
    // The next device id makes this an order for someone else; its `image` data would otherwise go
    // to the application.
    send("order", {{"mid", "x1"}, {"device", id.device_id + 1}, {"data", {{"image", {}}}}});
    EXPECT_EQ(reply_to("x1", topic("order", "client"))["data"], json({{"error", "transfer is not support"}}));
    // The window is kept within 0 to 3600: `true` opens it fully, 5000 is cut to 3600, -4 becomes
    // 0 and 120 stays as it is.
    for (auto [value, window] : {std::pair<json, int>{true, 3600}, {5000, 3600}, {-4, 0}, {120, 120}, {false, 0}}) {
        ASSERT_EQ(dispatch(1, json({{"mid", "d"}, {"data", {{"system", {{"debug", value}}}}}}).dump()), 0);
        ASSERT_TRUE(wait_until([&] { return mv_device_debug_remaining(handle) == window; })) << value;
    }
    EXPECT_TRUE(rec.order_list().empty());
}

TEST_F(Router, TheDebugWindowCountsDownToClosed)
{
    ASSERT_EQ(dispatch(1, json({{"mid", "d"}, {"data", {{"system", {{"debug", 2}}}}}}).dump()), 0);
    // The window is also 0 before the worker has handled the order, so it must be seen open first;
    // otherwise the wait for 0 could pass at once.
    ASSERT_TRUE(wait_until([&] { return mv_device_debug_remaining(handle) > 0; }));
    EXPECT_TRUE(wait_until([&] { return mv_device_debug_remaining(handle) == 0; }, 10000))
        << "the window never closed: nothing counted it down";
}

TEST_F(Router, OddConfigAndTimeMessagesAreAnsweredOrIgnored)
{
    send("config", {{"mid", "c1"}, {"device", id.device_id + 1}, {"data", "volume"}});
    EXPECT_EQ(reply_to("c1", topic("config", "client"))["data"], json({{"error", "transfer is not support"}}));
    // The refusal comes before the config handling, which would have logged this line.
    EXPECT_EQ(rec.count_prefix("CONFIG|config:"), 0u);
    ASSERT_EQ(dispatch(4, R"({"mid":"c2"})"), 0); // no data: silence
    // A large request of many names is read name by name and answered once.
    json names = json::array();
    for (int i = 0; i < 20000; ++i)
        names.push_back("name" + std::to_string(i));
    send("config", {{"mid", "c3"}, {"data", names}});
    // Names without a value are left out, so 20,000 of them give one empty object. The 20000
    // passed here is the time allowed for the reply, not the number of names.
    EXPECT_EQ(reply_to("c3", topic("config", "client"), 20000)["data"], json::object());
    // Checked only after c3 was answered, so c2, dispatched earlier, has had its turn; the 0 looks
    // at what has arrived without waiting.
    EXPECT_TRUE(reply_to("c2", topic("config", "client"), 0).is_null());
    // `fetch` names an uptime at which no request was sent. Were the answer accepted, a stamp of
    // 1,800,000,000 s would put the time at 1,800,000,000,000 ms or later, the bound tested below.
    send("ntp", {{"mid", "t1"}, {"data", {{"fetch", 999999}, {"stamp", "1800000000"}, {"milli", "1"}}}});
    send("ntp", {{"mid", "t2"}, {"data", "x"}});
    // Both messages must have been handled before the time is read, or the check would prove
    // nothing.
    ASSERT_TRUE(wait_until([&] { return rec.count_prefix("NTP|order:") == 2; }));
    EXPECT_LT(mv_device_timestamp_ms(handle), 1'800'000'000'000) << "a time answer for no request is ignored";
    EXPECT_EQ(order("after", {{"system", "restart"}}).value("mid", ""), "after") << "the worker still serves";
}

} // namespace

// Configuration documents through the shared library, as a host that keeps its own values calls them.
#include <nlohmann/json.hpp>

#include <string>

#include "host_fixture.h"

namespace {

using nlohmann::json;

// Each test gets its own list with a plain item, two items combined under the name "speech", and a
// hidden one. The list holds declarations only; the values come as JSON texts with every
// mv_config_process call, and changes come back to the host under "writes".
struct ConfigDocument : ::testing::Test {
    MvHost &mv = loaded_host();
    // Initialised through mv, so it has to be declared after it.
    ConfigList *list = mv.mv_config_create();

    void SetUp() override
    {
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(mv.mv_legacy_config_add(list, "speed", 1, 2, nullptr, 0), 0);
        ASSERT_EQ(mv.mv_legacy_config_add(list, "voice_a", 2, 2, "speech", 0), 0);
        ASSERT_EQ(mv.mv_legacy_config_add(list, "voice_b", 3, 2, "speech", 0), 0);
        ASSERT_EQ(mv.mv_legacy_config_add(list, "pin", 4, 2, "", 1), 0);
    }
    // Google Test runs this even when an assertion in SetUp failed, so list may be null here.
    void TearDown() override { mv.mv_config_destroy(list); }

    // The reply to one message, with the host's values; the length query and the copy must agree.
    json process(const std::string &message, int32_t device_id = 12)
    {
        const char *system = R"({"timezone":"CST-8","network_type":"wifi","wifi":"home","gateway":"9"})";
        const char *device = R"({"speed":"3","voice_a":"a","voice_b":"b","pin":"1234"})";
        // With no buffer the call returns the length of the reply without its NUL, or a negative
        // code.
        const int32_t n = mv.mv_config_process(list, message.c_str(), device_id, system, device, nullptr, 0);
        // Turned into an object so that a failing case prints the code, and so that a negative n
        // never becomes a string size.
        if (n < 0)
            return {{"error", n}};
        // The extra byte takes the NUL and is cut off again before parsing.
        std::string out(static_cast<size_t>(n) + 1, '\0');
        EXPECT_EQ(mv.mv_config_process(list, message.c_str(), device_id, system, device, out.data(), out.size()), n);
        out.resize(static_cast<size_t>(n));
        // With exceptions off, a malformed reply becomes a discarded value that fails the
        // comparison instead of ending the test with a throw.
        return json::parse(out, nullptr, false);
    }
    // Objects compare without regard to member order, but writes is an array, so its order counts.
    static json respond(const std::string &mid, const json &data, const json &writes = json::array())
    {
        return {{"action", "respond"}, {"data", data}, {"mid", mid}, {"writes", writes}};
    }
};

TEST_F(ConfigDocument, ReadsWritesAndRefusals)
{
    const json ignore = {{"action", "ignore"}};
    struct Case {
        const char *name;
        std::string message;
        json want;
    };
    // Values reach the host as texts: 2 becomes "2" and true becomes "1". A write given as name
    // and info answers under "ret", a direct one under each name. In the first case the writes
    // come in key order, speed before timezone, although the message has them the other way round.
    // The name gateway_id maps to the host's key gateway in both directions. The device cases are
    // measured against id 12, the default of process.
    const std::vector<Case> cases = {
        {"write of a system and an item value", R"({"mid":"a1","data":{"timezone":"CST-9","speed":2}})",
         respond("a1", {{"speed", "ok"}, {"timezone", "ok"}},
                 {{{"key", "speed"}, {"name", "speed"}, {"system", false}, {"value", "2"}},
                  {{"key", "timezone"}, {"name", "timezone"}, {"system", true}, {"value", "CST-9"}}})},
        {"write by name and info", R"({"mid":"a2","data":{"name":"gateway_id","info":7}})",
         respond("a2", {{"ret", "ok"}},
                 {{{"key", "gateway"}, {"name", "gateway_id"}, {"system", true}, {"value", "7"}}})},
        {"write of an unknown name", R"({"mid":"a3","data":{"foo":"1"}})", respond("a3", {{"foo", "unknow config"}})},
        {"write of an empty name", R"({"mid":"a4","data":{"name":"","info":1}})",
         respond("a4", {{"ret", "no this config"}})},
        {"hidden item is still written", R"({"mid":"a5","data":{"pin":true}})",
         respond("a5", {{"pin", "ok"}}, {{{"key", "pin"}, {"name", "pin"}, {"system", false}, {"value", "1"}}})},
        {"read of one name", R"({"mid":"r1","data":"speed"})", respond("r1", {{"speed", "3"}})},
        {"read by name", R"({"mid":"r2","data":{"name":"gateway_id"}})", respond("r2", {{"gateway_id", "9"}})},
        {"combined items read together", R"({"mid":"r3","data":"speech"})", respond("r3", {{"speech", "a,b"}})},
        {"a combined item by its own name", R"({"mid":"r4","data":"voice_a"})", respond("r4", json::object())},
        {"hidden item is never read", R"({"mid":"r5","data":"pin"})", respond("r5", json::object())},
        {"array, empty element skipped, number read as its text", R"({"mid":"r6","data":["timezone","",5,"speed"]})",
         respond("r6", {{"speed", "3"}, {"timezone", "CST-8"}})},
        {"fetch of the network group", R"({"mid":"f1","data":{"fetch":"network"}})",
         respond("f1", {{"ether_ip", ""}, {"network", "wifi"}, {"wifi", "home"}, {"wifi_ip", ""}})},
        {"fetch with an empty group reads the items", R"({"mid":"f2","data":{"fetch":""}})",
         respond("f2", {{"speech", "a,b"}, {"speed", "3"}})},
        {"device as digits of another id", R"({"mid":"d1","device":"13","data":"speed"})",
         respond("d1", {{"error", "transfer is not support"}})},
        {"device as the own id in digits", R"({"mid":"d2","device":"12","data":"speed"})",
         respond("d2", {{"speed", "3"}})},
        {"device with a letter counts as 0", R"({"mid":"d3","device":"13x","data":"speed"})",
         respond("d3", {{"speed", "3"}})},
        {"negative device is local", R"({"mid":"d4","device":-5,"data":"speed"})", respond("d4", {{"speed", "3"}})},
        {"data true", R"({"mid":"i1","data":true})", ignore},
        {"no data", R"({"mid":"i2"})", ignore},
        {"not an object", R"([1,2])", ignore},
        {"not JSON", "{", ignore},
    };
    for (const auto &c : cases)
        EXPECT_EQ(process(c.message), c.want) << c.name;

    // A name without info is a read. The two items are speed and speech: voice_a and voice_b fold
    // into one entry, and pin is hidden. The host name has no value in the system document and
    // still appears, as an empty text.
    json all = process(R"({"mid":"f3","data":{"name":"fetch"}})")["data"];
    EXPECT_EQ(all.size(), 13u + 2u) << "every system row and every visible item: " << all;
    EXPECT_EQ(all["timezone"], "CST-8");
    EXPECT_EQ(all["host"], "");

    // Values documents that are missing or malformed read as empty texts.
    char out[128];
    // Here the system document is null and the item document is cut off after its first bracket.
    ASSERT_GT(mv.mv_config_process(list, R"({"mid":"m","data":"speed"})", 0, nullptr, "[", out, sizeof out), 0);
    EXPECT_EQ(json::parse(out)["data"], json({{"speed", ""}}));
    // A null list still produces a reply; 19 is the length of the ignore text compared below.
    EXPECT_EQ(mv.mv_config_process(nullptr, "{}", 0, nullptr, nullptr, out, sizeof out), 19) << "ignore";
    EXPECT_STREQ(out, R"({"action":"ignore"})");
    // Capacity 19 would hold the text alone, but the NUL makes it 20.
    EXPECT_EQ(mv.mv_config_process(list, "{}", 0, nullptr, nullptr, out, 19), -2) << "no room for the NUL";
}

TEST_F(ConfigDocument, ItemListChecks)
{
    struct Case {
        const char *name;
        int32_t got;
        int32_t want;
    };
    // The calls run from top to bottom while the array is built, and their effects stay: neg and
    // any join the four items from SetUp. Id 0xFFFF is let through although it is above the
    // refused 2000, and its type 0 is accepted too. The last row repeats speed with another id,
    // type, name and hidden flag, none of which may replace the first ones.
    const Case cases[] = {
        {"null list", mv.mv_legacy_config_add(nullptr, "x", 1, 1, nullptr, 0), -1},
        {"null name", mv.mv_legacy_config_add(list, nullptr, 1, 1, nullptr, 0), -1},
        {"empty name", mv.mv_legacy_config_add(list, "", 1, 1, nullptr, 0), 12001},
        {"id 2000", mv.mv_legacy_config_add(list, "x", 2000, 1, nullptr, 0), 12003},
        {"type 0", mv.mv_legacy_config_add(list, "x", 5, 0, nullptr, 0), 12004},
        {"system name", mv.mv_legacy_config_add(list, "host", 5, 1, nullptr, 0), 12005},
        {"negative id", mv.mv_legacy_config_add(list, "neg", -4, 1, nullptr, 0), 0},
        {"id 0xFFFF with type 0", mv.mv_legacy_config_add(list, "any", 0xFFFF, 0, nullptr, 0), 0},
        {"already listed", mv.mv_legacy_config_add(list, "speed", 1999, 9, "other", 1), 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.got, c.want) << c.name;
    EXPECT_EQ(mv.mv_config_contains(list, "any"), 1);
    // Each refused add used this name, so a refusal must leave no entry behind.
    EXPECT_EQ(mv.mv_config_contains(list, "x"), 0);
    // Null arguments answer 0 here, not the -1 that the add call gives.
    EXPECT_EQ(mv.mv_config_contains(list, nullptr), 0);
    EXPECT_EQ(mv.mv_config_contains(nullptr, "any"), 0);
    EXPECT_EQ(process(R"({"mid":"s","data":"speed"})")["data"], json({{"speed", "3"}})) << "the first add stays";

    // Six items are in; the list holds 256.
    for (int i = 6; i < 256; ++i)
        ASSERT_EQ(mv.mv_legacy_config_add(list, ("item" + std::to_string(i)).c_str(), 1, 1, nullptr, 0), 0) << i;
    // The loop added 250 items, 6 to 255, which fills the list to 256. The next line shows that a
    // listed name is looked up before the limit is applied.
    EXPECT_EQ(mv.mv_legacy_config_add(list, "one_more", 1, 1, nullptr, 0), 12002);
    EXPECT_EQ(mv.mv_legacy_config_add(list, "speed", 1, 1, nullptr, 0), 0) << "a listed name is not new";
    EXPECT_EQ(mv.mv_config_contains(list, "one_more"), 0);
    // Destroying null has to be harmless, as TearDown may do it.
    mv.mv_config_destroy(nullptr);
}

} // namespace

// The gateway role: the child table through the exported functions, its file, the online rule, and the
// children's traffic over a real broker.
#include "cloud_device.h"
#include "lan_device.h"

#include <fstream>

namespace {

using lantest::Recorder;
using nlohmann::json;

// Negative results become text such as "<-1>", so a failed call can never pass for an expected
// answer. An empty string therefore means that the call returned 0.
std::string out_text(const std::function<int32_t(char *, size_t)> &call)
{
    char buffer[4096];
    const int32_t n = call(buffer, sizeof buffer);
    return n >= 0 ? std::string(buffer, static_cast<size_t>(n)) : "<" + std::to_string(n) + ">";
}

// The fixture hands the raw address of rec to the device as callback data. The handle must be
// closed in TearDown, before the members are destroyed.
class ChildTable : public ::testing::Test {
protected:
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'000'000, lantest::kWallStartMs);
    std::string folder;
    std::shared_ptr<mv::MorvaneDevice> dev;
    uint64_t handle = 0;
    Recorder rec;

    void SetUp() override
    {
        folder = gptest::make_temp_folder("mv-gw");
        open_device();
    }
    void TearDown() override
    {
        mv_device_close(handle);
        std::filesystem::remove_all(folder);
    }
    // Calling this again acts as a restart: the clock, folder and recorder stay, while the device
    // is new and knows only what the folder holds. The child table is read back by
    // mv_gateway_install, not here.
    void open_device()
    {
        if (handle)
            mv_device_close(handle);
        dev = mv::MorvaneDevice::create(clock);
        // The exported functions reach the device through the handle. The tests keep dev as well
        // for uptime_ms and check_children_online.
        handle = mv::DeviceRegistry::instance().register_device(dev);
        ASSERT_EQ(mv_device_set_storage_dir(handle, folder.data(), folder.size()), 0);
        mv_device_on_debug(handle, &Recorder::on_debug, reinterpret_cast<uintptr_t>(&rec));
    }
    std::string file() const { return folder + "/gwchild.json"; }
    // A missing file reads as an empty string, so a test sees it as a mismatch or a parse error.
    std::string read_file() const
    {
        std::ifstream in(file());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The temporary stream closes at the end of the statement, so the whole text is on disk before
    // the next call opens the table.
    void write_file(const std::string &text) const { std::ofstream(file()) << text; }
    std::string find(uint32_t id)
    {
        return out_text([&](char *b, size_t c) { return mv_gateway_find_child(handle, id, b, c); });
    }
    std::string list(const std::string &filter)
    {
        return out_text(
            [&](char *b, size_t c) { return mv_gateway_child_list(handle, filter.data(), filter.size(), b, c); });
    }
};

TEST_F(ChildTable, OperationsAndTheirCodes)
{
    // Before the install, adding gives 20004 while the two queries simply answer 0.
    EXPECT_EQ(mv_gateway_add_child(handle, 5, "abc", 3, 1000), 20004);
    EXPECT_EQ(mv_gateway_count_children(handle), 0);
    EXPECT_EQ(mv_gateway_installed(handle), 0);
    EXPECT_EQ(mv_gateway_install(handle), 0);
    // A second install is accepted and returns 0 like the first.
    EXPECT_EQ(mv_gateway_install(handle), 0);
    EXPECT_EQ(mv_gateway_installed(handle), 1);
    EXPECT_TRUE(lantest::wait_until([&] { return rec.logged("SYS|[GW] gateway ready, children:0"); }));

    // Id 0 is never a child: adding and removing it both give 10011.
    EXPECT_EQ(mv_gateway_add_child(handle, 0, "x", 1, 0), 10011);
    EXPECT_EQ(mv_gateway_add_child(handle, 5, "abc", 3, 1000), 0);
    // The whole text is compared, so this also fixes the key order and the defaults of a new
    // child: empty strings, zero values and offline.
    EXPECT_EQ(
        find(5),
        R"({"active":1000,"ext_str1":"","ext_str2":"","ext_val1":0,"ext_val2":0,"id":5,"key":"abc","online":false})");
    // A known id only refreshes its activity; the key stays.
    EXPECT_EQ(mv_gateway_add_child(handle, 5, "other", 5, 2000), 0);
    EXPECT_EQ(json::parse(find(5))["key"], "abc");
    EXPECT_EQ(json::parse(find(5))["active"], 2000);
    // A key is cut to 32 bytes when stored, but a searched key is not. All 40 bytes therefore find
    // nothing, while the first 32 find child 9.
    const std::string long_key(40, 'k');
    EXPECT_EQ(mv_gateway_add_child(handle, 9, long_key.data(), long_key.size(), 0), 0);
    EXPECT_EQ(json::parse(find(9))["key"], std::string(32, 'k'));
    // An activity time of 0 on adding stands for now, so it reads back as the uptime and not as 0.
    EXPECT_EQ(json::parse(find(9))["active"], dev->uptime_ms());
    EXPECT_EQ(out_text([&](char *b, size_t c) {
                  return mv_gateway_find_child_by_key(handle, long_key.data(), long_key.size(), b, c);
              }),
              "");
    EXPECT_EQ(json::parse(out_text([&](char *b, size_t c) {
                  return mv_gateway_find_child_by_key(handle, long_key.data(), 32, b, c);
              }))["id"],
              9);
    // An unknown id gives an empty answer and no negative code.
    EXPECT_EQ(find(77), "");
    // No child is online yet, so "offline" lists the same ids as "all". An empty filter also means
    // all, but "Online" does not fall back to the full list.
    EXPECT_EQ(list(""), "[5,9]");
    EXPECT_EQ(list("all"), "[5,9]");
    EXPECT_EQ(list("offline"), "[5,9]");
    EXPECT_EQ(list("online"), "[]");
    EXPECT_EQ(list("Online"), "[]");

    // Updating needs a known child, so ids 0 and 6 give 20006. Removing an unknown id such as 99
    // counts as success, because the child is absent either way.
    EXPECT_EQ(mv_gateway_update_ext(handle, 0, "a", 1, "b", 1, 1, 2), 20006);
    EXPECT_EQ(mv_gateway_update_ext(handle, 5, "a", 1, "b", 1, 1, 2), 0);
    EXPECT_EQ(mv_gateway_update_active(handle, 6), 20006);
    EXPECT_EQ(mv_gateway_remove_child(handle, 99), 0);
    EXPECT_EQ(mv_gateway_remove_child(handle, 0), 10011);
    EXPECT_EQ(mv_gateway_remove_child(handle, 9), 0);
    EXPECT_EQ(list("all"), "[5]");

    // Ids 100 to 226 are 127 children; with child 5 still present they make 128, the most the
    // table takes.
    for (uint32_t id = 100; id < 227; ++id)
        ASSERT_EQ(mv_gateway_add_child(handle, id, "", 0, 0), 0) << id;
    EXPECT_EQ(mv_gateway_count_children(handle), 128);
    // A new id no longer fits and gives 20005. Child 5 is still accepted, since refreshing it
    // needs no free place.
    EXPECT_EQ(mv_gateway_add_child(handle, 500, "", 0, 0), 20005);
    EXPECT_EQ(mv_gateway_add_child(handle, 5, "", 0, 0), 0);
    EXPECT_EQ(mv_gateway_clear_children(handle), 0);
    EXPECT_EQ(mv_gateway_count_children(handle), 0);
}

TEST_F(ChildTable, AFailedFileWriteKeepsTheChangeInMemory)
{
    ASSERT_EQ(mv_gateway_install(handle), 0);
    ASSERT_EQ(mv_gateway_add_child(handle, 4, "four", 4, 0), 0);
    // The temporary file cannot be made while a folder stands in its place.
    std::filesystem::create_directory(file() + ".tmp");
    // The code reports the failed write, not a refused child: 5 is in the table all the same. It
    // is the code an id of 0 gives too, so a caller cannot tell the two apart by it.
    EXPECT_EQ(mv_gateway_add_child(handle, 5, "five", 4, 0), 10011);
    EXPECT_EQ(mv_gateway_update_ext(handle, 4, "a", 1, "b", 1, 1, 2), 10011);
    EXPECT_EQ(mv_gateway_remove_child(handle, 4), 10011);
    // The table started as [4]; 5 was added and 4 removed, each with a failed write, which leaves
    // [5] in memory.
    EXPECT_EQ(list("all"), "[5]");
    EXPECT_EQ(json::parse(read_file())["children"][0]["id"], 4) << "the old file stays as it was";
    // The next write that succeeds stores the whole table.
    std::filesystem::remove(file() + ".tmp");
    // Storing 6 also brings the earlier changes to disk: the file goes from [4] straight to [5,6].
    EXPECT_EQ(mv_gateway_add_child(handle, 6, "six", 3, 0), 0);
    const json stored = json::parse(read_file())["children"];
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0]["id"], 5);
    EXPECT_EQ(stored[1]["id"], 6);
}

TEST_F(ChildTable, FileLayoutSurvivesAReopen)
{
    mv_gateway_install(handle);
    // A multi-byte character across the 32-byte cut is dropped whole, so the file stays UTF-8.
    const std::string key = std::string(31, 'a') + "\xC3\xA9";
    // The key has 33 bytes, 31 letters and a two-byte character. A cut at 32 would leave half of
    // that character, so 31 bytes are stored.
    ASSERT_EQ(mv_gateway_add_child(handle, 3, key.data(), key.size(), 0), 0);
    ASSERT_EQ(mv_gateway_add_child(handle, 1, "\"q\"", 3, 0), 0);
    // The text takes 5 bytes, not 3, because each accented letter is two bytes long. The last
    // value is the largest unsigned 32-bit number and must not turn negative on its way through
    // the file.
    ASSERT_EQ(mv_gateway_update_ext(handle, 1, "\xC3\xA9t\xC3\xA9", 5, "", 0, 7, 4294967295u), 0);
    // The comparison is byte for byte. Children stand in the order they were added, 3 before 1,
    // and neither the activity time nor the online state is written.
    EXPECT_EQ(read_file(), "{\n  \"children\": [\n    {\n      \"ext_str1\": \"\",\n      \"ext_str2\": \"\",\n"
                           "      \"ext_val1\": 0,\n      \"ext_val2\": 0,\n      \"id\": 3,\n      \"key\": \""
                               + std::string(31, 'a')
                               + "\"\n    },\n    {\n      \"ext_str1\": \"\xC3\xA9t\xC3\xA9\",\n"
                                 "      \"ext_str2\": \"\",\n      \"ext_val1\": 7,\n      \"ext_val2\": 4294967295,\n"
                                 "      \"id\": 1,\n      \"key\": \"\\\"q\\\"\"\n    }\n  ]\n}");
    open_device();
    mv_gateway_install(handle);
    EXPECT_EQ(list("all"), "[3,1]");
    EXPECT_EQ(json::parse(find(1))["ext_val2"], 4294967295u);
    // The activity time is not stored, so a loaded child starts again at 0.
    EXPECT_EQ(json::parse(find(1))["active"], 0);
    EXPECT_TRUE(lantest::wait_until([&] { return rec.logged("SYS|[GW] gateway ready, children:2"); }));

    // Clearing writes an empty list; the file itself stays.
    ASSERT_EQ(mv_gateway_clear_children(handle), 0);
    EXPECT_EQ(read_file(), "{\n  \"children\": []\n}");
}

TEST_F(ChildTable, DamagedOrOddFilesLoadWhatTheyCan)
{
    // The field ids holds the expected list as JSON text, and logged tells whether a table error
    // line must appear. Only text that does not parse or is no object logs one; wrong content
    // inside an object is skipped silently. Among the odd elements, "12" is read as 12 and child 7
    // is kept despite its numeric key, which gives [12,7].
    struct Case {
        const char *name;
        std::string content;
        std::string ids;
        bool logged;
    } cases[] = {
        {"an array", "[]", "[]", true},
        {"half a document", R"({"children":[{"id":1})", "[]", true},
        {"children not a list", R"({"children":5})", "[]", false},
        {"odd elements", R"({"children":[5,{"id":"12"},{"id":"abc"},{"id":0},{"id":7,"key":9}]})", "[12,7]", false},
        {"signed or spaced ids", R"({"children":[{"id":-5},{"id":" 12"},{"id":"7abc"}]})", "[7]", false},
    };
    for (const auto &c : cases) {
        // The recorder lives through all cases, so each case counts the lines before it and looks
        // for an increase.
        const size_t ready = rec.count_prefix("SYS|[GW] gateway ready");
        const size_t failed = rec.count_prefix("SYS|[GW] child table");
        write_file(c.content);
        open_device();
        mv_gateway_install(handle);
        EXPECT_EQ(list("all"), c.ids) << c.name;
        // A read failure is logged before the ready line.
        ASSERT_TRUE(lantest::wait_until([&] { return rec.count_prefix("SYS|[GW] gateway ready") > ready; })) << c.name;
        // The number in the log line comes from the expected list, for example 2 for "[12,7]".
        EXPECT_TRUE(rec.logged("SYS|[GW] gateway ready, children:" + std::to_string(json::parse(c.ids).size())))
            << c.name;
        EXPECT_EQ(rec.count_prefix("SYS|[GW] child table") > failed, c.logged) << c.name;
    }
    // Loading obeys the same limit as adding: of 200 stored children, 128 are taken.
    json many = json::object({{"children", json::array()}});
    for (int id = 1; id <= 200; ++id)
        many["children"].push_back({{"id", id}});
    write_file(many.dump());
    open_device();
    mv_gateway_install(handle);
    EXPECT_EQ(mv_gateway_count_children(handle), 128);
}

TEST_F(ChildTable, OnlineRuleAtTheTimeoutEdge)
{
    mv_gateway_install(handle);
    // The timeout is in seconds while the clock runs in milliseconds: 30 here matches the 30'000
    // below.
    ASSERT_EQ(mv_gateway_set_offline_timeout(handle, 30), 0);
    clock->advance(1'000); // an activity time of 0 would mean "never"
    ASSERT_EQ(mv_gateway_add_child(handle, 5, "k", 1, 0), 0);
    clock->advance(30'000);
    // Exactly 30,000 ms of silence still counts as online; one millisecond more does not.
    EXPECT_EQ(mv_gateway_is_online(handle, 5), 1);
    clock->advance(1);
    EXPECT_EQ(mv_gateway_is_online(handle, 5), 0);
    ASSERT_EQ(mv_gateway_update_active(handle, 5), 0);
    // The check is run by hand before each list, so the result does not depend on when the
    // watchdog comes round.
    dev->check_children_online();
    EXPECT_EQ(list("online"), "[5]");
    // A timeout of 0 is accepted and does not keep a child online for good: after 60,001 ms of
    // silence it is listed as offline.
    ASSERT_EQ(mv_gateway_set_offline_timeout(handle, 0), 0);
    clock->advance(60'001);
    dev->check_children_online();
    EXPECT_EQ(list("offline"), "[5]");
}

// The gateway role on a device online at a real broker.
struct GatewayOnline : cloudtest::CloudDevice {
    // Guards child_calls, which the callbacks fill while the test polls it.
    std::mutex mutex;
    std::vector<std::string> child_calls;

    // The callback is a plain function, so the fixture's address travels as the user value. Each
    // call is flattened to one line, such as "order 7 1 c1" followed by the data, and its texts
    // are copied before returning.
    static void on_child_order(uintptr_t user, uint32_t child, uint32_t topic, const char *mid, const char *data)
    {
        auto *self = reinterpret_cast<GatewayOnline *>(user);
        std::lock_guard lock(self->mutex);
        self->child_calls.push_back("order " + std::to_string(child) + " " + std::to_string(topic) + " " + mid + " "
                                    + data);
    }
    static void on_child_config(uintptr_t user, uint32_t child, const char *mid, const char *data)
    {
        auto *self = reinterpret_cast<GatewayOnline *>(user);
        std::lock_guard lock(self->mutex);
        self->child_calls.push_back("config " + std::to_string(child) + " " + mid + " " + data);
    }
    bool called(const std::string &call)
    {
        // The lock is taken anew for each poll, so a callback can add its line between two looks.
        return gptest::wait_until([&] {
            std::lock_guard lock(mutex);
            return std::find(child_calls.begin(), child_calls.end(), call) != child_calls.end();
        });
    }
};

TEST_F(GatewayOnline, ChildrenInTheAnnouncementOrdersAndRouting)
{
    // The child is added before the setup because the online announcement is checked for it.
    ASSERT_EQ(mv_gateway_install(handle), 0);
    ASSERT_EQ(mv_gateway_add_child(handle, 3, "c3", 2, 0), 0);
    ASSERT_EQ(mv_device_setup(handle), 0);
    ASSERT_TRUE(wait_state(mv::SysState::online));
    const std::string events = topic("event", "client");
    ASSERT_TRUE(gptest::wait_until([&] {
        for (auto &m : seen(events))
            if (m["data"].value("name", "") == "online")
                return true;
        return false;
    }));
    json online;
    for (auto &m : seen(events))
        if (m["data"].value("name", "") == "online")
            online = m["data"];
    EXPECT_EQ(online["children"], json::parse(R"({"online":[],"offline":[3]})"));

    EXPECT_EQ(order("g1", json::parse(R"({"gateway":{"add_child":{"id":7,"key":"abc"}}})"))["data"],
              json::parse(R"({"result":0})"));
    EXPECT_EQ(order("g2", json::parse(R"({"gateway":{"add_child":{"key":"abc"}}})"))["data"],
              json::parse(R"({"result":10011})"));
    // With both commands in one order, only the add takes effect. The sync that follows still
    // lists 3 next to the new 1.
    EXPECT_EQ(order("g3", json::parse(R"({"gateway":{"add_child":{"id":1},"remove_child":{"id":3}}})"))["data"],
              json::parse(R"({"result":0})"));
    // The presence of the sync member is enough; its value may be null. A bare string in place of
    // the object is refused.
    EXPECT_EQ(order("g4", json::parse(R"({"gateway":{"sync":null}})"))["data"], json::parse(R"({"children":[3,7,1]})"));
    EXPECT_EQ(order("g5", json::parse(R"({"gateway":"sync"})"))["data"],
              json::parse(R"({"error":"unknow gateway order"})"));
    EXPECT_EQ(order("g6", json::parse(R"({"gateway":{"remove_child":{"id":99}}})"))["data"],
              json::parse(R"({"result":0})"));
    // Only a number or a whole string of digits names a child.
    int n = 0;
    // The ids are spliced in as raw JSON, so the quoted ones arrive as strings. This is stricter
    // than loading the file, where "7abc" is read as 7.
    for (const std::string id : {"true", R"("7abc")", "-5", R"(" 7")", "7.5"})
        EXPECT_EQ(
            order("h" + std::to_string(++n), json::parse(R"({"gateway":{"add_child":{"id":)" + id + "}}}"))["data"],
            json::parse(R"({"result":10011})"))
            << id;
    bool added = false;
    for (auto &m : seen(events))
        added = added || m["data"] == json::parse(R"({"name":"gateway_child_add","data":{"ids":[7]}})");
    EXPECT_TRUE(added);

    // Traffic for children: to the callbacks, or refused for an unknown child.
    mv_gateway_on_child_order(handle, &GatewayOnline::on_child_order, reinterpret_cast<uintptr_t>(this));
    send("order", {{"mid", "c1"}, {"device", 7}, {"data", {{"light", 1}}}});
    EXPECT_TRUE(called(R"(order 7 1 c1 {"light":1})"));
    // No config callback is registered at this point, so the message is dropped with a log line.
    // Registering it earlier would break this step.
    send("config", {{"mid", "c2"}, {"device", 3}, {"data", "fetch"}});
    EXPECT_TRUE(gptest::wait_until(
        [&] { return rec.logged("SYS|[GW] child config dropped (onChildConfig not registered), device:3"); }));
    mv_gateway_on_child_config(handle, &GatewayOnline::on_child_config, reinterpret_cast<uintptr_t>(this));
    send("config", {{"mid", "c3"}, {"device", 3}, {"data", {{"name", "x"}}}});
    EXPECT_TRUE(called(R"(config 3 c3 {"name":"x"})"));
    // Child 55 is not in the table, so the device itself answers on the order topic and no
    // callback is needed.
    send("order", {{"mid", "c4"}, {"device", 55}, {"data", {}}});
    EXPECT_EQ(reply_to("c4", topic("order", "client"))["data"], json::parse(R"({"error":"device is out of range"})"));

    // A child seen now turns online at the next watchdog step, announced with its own id.
    clock->steady += 1'000;
    ASSERT_EQ(mv_gateway_update_active(handle, 7), 0);
    ASSERT_TRUE(gptest::wait_until([&] {
        // Both parts must match: the id inside the data and the device field of the message, which
        // names the child and not the gateway.
        for (auto &m : seen(events))
            if (m["data"] == json::parse(R"({"name":"gateway_child_online","data":{"id":7}})"))
                return m.value("device", 0) == 7;
        return false;
    }));
}

} // namespace

// Update checks against the fake cloud (signed check requests, failure reports) and a real broker (state reports,
// update messages), from the exports, the cloud's update message and the registration reply.
#include "cloud_device.h"

#include "core/query.h"

using namespace cloudtest;
using nlohmann::json;

namespace {

// The status path lies below the check path, yet the tests count the requests to each one
// separately.
constexpr const char *kCheckPath = "/ota/";
constexpr const char *kStatusPath = "/ota/status/";

// Collects the listener's texts. The object's address travels as the user value, and on_ota turns
// it back into a pointer. The mutex is needed because the device's worker adds texts while the
// test reads them through all().
struct Notices {
    std::mutex mutex;
    std::vector<std::string> list;

    static void on_ota(uintptr_t user, const char *text)
    {
        auto *n = reinterpret_cast<Notices *>(user);
        std::lock_guard lock(n->mutex);
        n->list.emplace_back(text);
    }
    std::vector<std::string> all()
    {
        std::lock_guard lock(mutex);
        return list;
    }
};

ScriptedReply json_reply(int status, const std::string &body)
{
    return {status, {{"Content-Type", "application/json; charset=utf-8"}}, body};
}

// A reply without any Content-Type (the fake cloud would otherwise name JSON).
ScriptedReply untyped(int status, const std::string &body)
{
    // The whole reply is spelled out, so Content-Length has to match the body: "gone" gives 4.
    ScriptedReply r;
    r.raw = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size())
            + "\r\nConnection: close\r\n\r\n" + body;
    return r;
}

// Adds a listener and short update timings to the cloud device, and helpers that drive a check
// through the exports and read its state back.
struct UpdateCheck : CloudDevice {
    Notices notices;

    void SetUp() override
    {
        // The base comes first, because the handle and the device used below are its own.
        CloudDevice::SetUp();
        ASSERT_EQ(mv_device_on_ota(handle, &Notices::on_ota, reinterpret_cast<uintptr_t>(&notices)), 0);
        std::lock_guard guard(dev->core().lock);
        // The check asks again after a 400, so a short pause keeps those tests quick.
        dev->core().cloud.ota_repeat_pause_ms = 20;
        dev->core().cloud.ota_timeout_ms = 2000;
    }
    void go_online()
    {
        // A failed ASSERT in here returns from this helper only; the calling test carries on with
        // its next line.
        ASSERT_EQ(mv_device_setup(handle), 0);
        ASSERT_TRUE(wait_state(mv::SysState::online)) << "the device never came online";
    }
    std::string status()
    {
        char buffer[256];
        // The result is the length without the terminating zero. An error becomes text such as
        // "error -3", so it shows up in a failed comparison.
        const int32_t n = mv_ota_status(handle, buffer, sizeof buffer);
        return n < 0 ? "error " + std::to_string(n) : std::string(buffer, static_cast<size_t>(n));
    }
    bool check_ended()
    {
        // This also holds while the stage is idle. Call it only once a check is known to have
        // started: after a begin that returned 0, or after a request or report of the check was
        // seen.
        return wait_until([&] { return status().find("\"downloading\"") == std::string::npos; });
    }
    int32_t begin(const std::string &name) { return mv_ota_begin(handle, name.data(), name.size()); }
    std::vector<json> state_reports() { return seen(topic("ota", "client")); }
};

TEST_F(UpdateCheck, SignedCheckIsRepeatedAfter400AndItsJsonAnswerReachesTheListener)
{
    // The two one-time replies are used up first and the lasting reply answers from then on, so a
    // single check makes three requests.
    cloud.reply_once(kCheckPath, json_reply(400, R"({"retry":1})"));
    cloud.reply_once(kCheckPath, json_reply(400, R"({"retry":2})"));
    cloud.reply(kCheckPath, json_reply(200, R"({"url":"https://dl.test/p.zip","version":"2.0"})"));
    go_online();
    EXPECT_EQ(status(), R"({"error":"","stage":"idle","target":""})");

    ASSERT_EQ(begin("console pkg"), 0);
    ASSERT_TRUE(check_ended());
    EXPECT_EQ(status(), R"({"error":"","stage":"finished","target":"console pkg"})");
    auto checks = cloud.requests(kCheckPath);
    ASSERT_EQ(checks.size(), 3u);
    for (const auto &r : checks) {
        EXPECT_EQ(r.method, "GET");
        // The time and signature are fixed once per check and not made anew for each repeat.
        EXPECT_EQ(r.query, checks[0].query) << "repeats send the same ts and sign";
    }
    const auto &r = checks[0];
    // The name is percent-encoded in the query, but the signature below is taken over "console
    // pkg" with its plain space.
    EXPECT_EQ(r.query.rfind("key=dk-test&name=console%20pkg&sign=", 0), 0u) << r.query;
    EXPECT_EQ(r.param("ts"), "1700000000") << "wall-clock seconds";
    EXPECT_EQ(r.param("sign"), joined_md5({id.device_key, id.product_secret, "console pkg", r.param("ts")}));
    EXPECT_TRUE(cloud.requests(kStatusPath).empty()) << "a JSON answer is no failure";

    // The two earlier 400 answers had JSON bodies as well, but the listener hears only of the
    // begin and of the final answer.
    ASSERT_TRUE(wait_until([&] { return notices.all().size() == 2; }));
    EXPECT_EQ(notices.all()[0], R"({"state":"begin"})");
    EXPECT_EQ(notices.all()[1], R"({"url":"https://dl.test/p.zip","version":"2.0"})") << "the body as received";
    ASSERT_TRUE(wait_until([&] { return !state_reports().empty(); }));
    EXPECT_EQ(state_reports()[0]["data"], json({{"state", "begin"}}));
    // The log line says "finish" where the status text says "finished".
    EXPECT_TRUE(rec.logged("OTA|state:finish"));
}

TEST_F(UpdateCheck, FailuresAreReportedToTheCloudAndTheListener)
{
    struct Case {
        const char *name;
        ScriptedReply reply;
        std::string error;
    };
    // The two quotation marks around it bring the body to 65,537 bytes, one more than is accepted.
    const std::string big(65537 - 2, 'x');
    // The 400 case has to stay last: the listener's final text is compared with "HTTP 400" after
    // the loop.
    const std::vector<Case> cases = {
        {"plain text 200", {200, {{"Content-Type", "text/plain"}}, "{}"}, "non-JSON OTA response is not supported"},
        {"no content type 200", untyped(200, "{}"), "non-JSON OTA response is not supported"},
        {"404 without JSON", untyped(404, "gone"), "HTTP 404"},
        {"JSON type, broken body", json_reply(200, "{\"a\":"), "invalid OTA JSON response"},
        {"JSON with a comment", json_reply(200, "{} // c"), "invalid OTA JSON response"},
        {"JSON of 65,537 bytes", json_reply(200, "\"" + big + "\""), "OTA JSON response too large"},
        {"400 without JSON, six times", untyped(400, "bad"), "HTTP 400"},
    };
    go_online();
    // Counts the failure reports expected so far, so each round waits for exactly one more than
    // the round before.
    size_t checks = 0;
    for (const auto &c : cases) {
        cloud.reply(kCheckPath, c.reply);
        ASSERT_EQ(begin("pkg"), 0) << c.name;
        ASSERT_TRUE(check_ended()) << c.name;
        // dump() writes the members in alphabetical order without spaces, the same form the status
        // export produces.
        EXPECT_EQ(status(), json({{"error", c.error}, {"stage", "failed"}, {"target", "pkg"}}).dump()) << c.name;
        // The stage can already read "failed" before the report has reached the cloud, hence the
        // wait.
        ASSERT_TRUE(wait_until([&] { return cloud.requests(kStatusPath).size() == checks + 1; })) << c.name;
        const auto report = cloud.requests(kStatusPath).back();
        EXPECT_EQ(report.query, "device=4711&name=pkg&message=" + mv::percent_encode(c.error)) << c.name;
        // The same failure also goes out over MQTT as a state report. The newest one is compared,
        // since reports of earlier rounds stay in the list.
        ASSERT_TRUE(wait_until([&] {
            auto r = state_reports();
            return !r.empty() && r.back()["data"] == json({{"error", c.error}, {"state", "failure"}});
        })) << c.name;
        ++checks;
    }
    // Six of the seven cases make one request and the 400 case makes six, the first and five
    // repeats, which gives 12.
    EXPECT_EQ(cloud.requests(kCheckPath).size(), cases.size() - 1 + 6) << "only 400 is asked again, 5 times";
    // The listener hears of it on the device's worker, which may come after the report on the broker.
    EXPECT_TRUE(wait_until([&] { return notices.all().back() == R"({"error":"HTTP 400","state":"failure"})"; }))
        << notices.all().back();

    // A JSON 400 is the cloud's answer: no failure report, the body goes to the listener.
    cloud.reply(kCheckPath, json_reply(400, R"({"why":"no"})"));
    ASSERT_EQ(begin("pkg"), 0);
    ASSERT_TRUE(check_ended());
    // The check still counts as failed, with the status code as its error; only the report to the
    // cloud is left out.
    EXPECT_EQ(status(), R"({"error":"HTTP 400","stage":"failed","target":"pkg"})");
    ASSERT_TRUE(wait_until([&] { return notices.all().back() == R"({"why":"no"})"; }));
    EXPECT_EQ(cloud.requests(kStatusPath).size(), checks);

    // An exactly 65,536-byte JSON answer is taken.
    cloud.reply(kCheckPath, json_reply(200, "\"" + std::string(65536 - 2, 'y') + "\""));
    ASSERT_EQ(begin("pkg"), 0);
    ASSERT_TRUE(check_ended());
    EXPECT_EQ(status(), R"({"error":"","stage":"finished","target":"pkg"})");
}

TEST_F(UpdateCheck, OneCheckAtATimeAndCloseWaitsForIt)
{
    ScriptedReply slow = json_reply(200, "{}");
    // The delay keeps the first check running long enough for the status, the second begin and the
    // close to meet it.
    slow.delay_ms = 500;
    cloud.reply(kCheckPath, slow);
    go_online();
    struct Case {
        const char *name;
        int32_t got;
        int32_t want;
    };
    // The calls run while the table is built, before any check has started. A null name of length
    // 0 counts as an empty name, 10011, whereas a null with a length of 5 is an argument error,
    // -1.
    const Case refusals[] = {
        {"empty name", begin(""), 10011},
        {"null name, length 0", mv_ota_begin(handle, nullptr, 0), 10011},
        {"null name, length 5", mv_ota_begin(handle, nullptr, 5), -1},
        {"unknown handle", mv_ota_begin(handle + 1000, "a", 1), -3},
    };
    for (const auto &c : refusals)
        EXPECT_EQ(c.got, c.want) << c.name;
    EXPECT_EQ(status(), R"({"error":"","stage":"idle","target":""})") << "a refusal changes nothing";

    ASSERT_EQ(begin("first"), 0);
    EXPECT_EQ(status(), R"({"error":"","stage":"downloading","target":"first"})");
    // The return value does not show that "second" was dropped. The single request named "first"
    // at the end of the test does.
    EXPECT_EQ(begin("second"), 0) << "a running check goes on";
    char small[8];
    EXPECT_EQ(mv_ota_status(handle, small, sizeof small), -2);
    const int32_t length = mv_ota_status(handle, nullptr, 0);
    std::vector<char> exact(static_cast<size_t>(length));
    EXPECT_EQ(mv_ota_status(handle, exact.data(), exact.size()), -2) << "no room for the terminating zero";
    // The request must have reached the cloud before the close, so that the close meets a check
    // waiting for its reply.
    ASSERT_TRUE(wait_until([&] { return cloud.requests(kCheckPath).size() == 1; }));

    EXPECT_EQ(mv_device_set_ota_self_update(handle, 0), 0);
    EXPECT_EQ(mv_device_set_ota_self_update(handle, 7), 0);
    mv_device_close(handle);
    // The status is read from the device object, as the handle has been closed. "finished" means
    // that the close waited for the delayed reply instead of giving the check up.
    EXPECT_EQ(dev->ota.status().stage, "finished") << "close joined the running check";
    ASSERT_EQ(cloud.requests(kCheckPath).size(), 1u);
    EXPECT_EQ(cloud.requests(kCheckPath)[0].param("name"), "first");
}

TEST_F(UpdateCheck, UpdateMessagesAreAcknowledgedAndStartChecksUnderTheirMid)
{
    cloud.reply(kCheckPath, json_reply(200, "{}"));
    go_online();
    // An update message without a name in its data is only acknowledged. The request count further
    // down confirms that no check followed it.
    send("ota", {{"mid", "u1"}, {"data", json::object()}});
    EXPECT_FALSE(reply_to("u1", topic("ota", "client")).contains("data")) << "an acknowledgement without data";
    send("ota", {{"mid", "u2"}, {"data", {{"name", "app"}}}});
    ASSERT_FALSE(reply_to("u2", topic("ota", "client")).is_null());
    ASSERT_TRUE(cloud.wait_requests(3)) << "activation, registration and one check";
    ASSERT_TRUE(check_ended());
    EXPECT_EQ(cloud.requests(kCheckPath).size(), 1u) << "an empty data starts nothing";
    ASSERT_TRUE(wait_until([&] {
        // The acknowledgement of u2 carries the same mid but no data, so both members have to
        // match to find the check's own report.
        for (const auto &m : state_reports())
            if (m.value("mid", "") == "u2" && m.value("data", json()) == json({{"state", "begin"}}))
                return true;
        return false;
    })) << "the check reports under the message's mid";

    // Without a mid: acknowledged under a new one, the check under a further new one.
    const size_t before = state_reports().size();
    send("ota", {{"data", {{"name", "app"}}}});
    ASSERT_TRUE(wait_until([&] { return cloud.requests(kCheckPath).size() == 2; }));
    ASSERT_TRUE(wait_until([&] { return state_reports().size() >= before + 2; }));
    const auto reports = state_reports();
    const json ack = reports[before], started = reports[before + 1];
    EXPECT_FALSE(ack.contains("data"));
    EXPECT_EQ(started["data"], json({{"state", "begin"}}));
    EXPECT_EQ(ack["mid"].get<std::string>().size(), 8u);
    EXPECT_NE(ack["mid"], started["mid"]);

    // Not an object: not even an acknowledgement.
    const size_t count = state_reports().size();
    // The message u3 is sent after the malformed one as a marker. Once its answer is there, a
    // count of one more means that "[1]" got none.
    ASSERT_TRUE(observer->publish(topic("ota", "server"), "[1]", 1));
    send("ota", {{"mid", "u3"}, {"data", json::object()}});
    ASSERT_FALSE(reply_to("u3", topic("ota", "client")).is_null());
    EXPECT_EQ(state_reports().size(), count + 1);
}

TEST_F(UpdateCheck, RegistrationReplyStoresOrdersAndStartsACheck)
{
    // The begin order runs at every check, the failure order at a failure and at every mv_ota_failure.
    provisioning.point_at(
        broker.host(), broker.port(), client_id(),
        {{"ota", {{"begin", {{"begin_mark", 1}}}, {"failure", R"({"failure_mark":2})"}, {"name", "boot-pkg"}}}});
    cloud.reply(kCheckPath, untyped(500, "down"));
    go_online();
    // Nothing here tells when the check begins, so its failure report is awaited first. Asking
    // check_ended right away could succeed while the stage is still idle.
    ASSERT_TRUE(wait_until([&] { return cloud.requests(kStatusPath).size() == 1; }));
    ASSERT_TRUE(check_ended());
    EXPECT_EQ(cloud.requests(kCheckPath)[0].param("name"), "boot-pkg");
    ASSERT_TRUE(wait_until([&] { return rec.order_list().size() == 2; }));
    auto orders = rec.order_list();
    EXPECT_EQ(orders[0].second, R"({"begin_mark":1})");
    EXPECT_EQ(orders[1].second, R"({"failure_mark":2})");
    EXPECT_NE(orders[0].first, orders[1].first) << "each run under a new mid";

    // The two calls add the entries 2 and 3 to the two orders that the check left, again each
    // under its own mid.
    ASSERT_EQ(mv_ota_failure(handle), 0);
    ASSERT_EQ(mv_ota_failure(handle), 0);
    ASSERT_TRUE(wait_until([&] { return rec.order_list().size() == 4; }));
    orders = rec.order_list();
    EXPECT_EQ(orders[3].second, R"({"failure_mark":2})");
    EXPECT_NE(orders[2].first, orders[3].first);
    EXPECT_EQ(status(), R"({"error":"HTTP 500","stage":"failed","target":"boot-pkg"})") << "mv_ota_failure keeps it";

    // A second listener replaces the first.
    Notices second;
    ASSERT_EQ(mv_device_on_ota_async(handle, &Notices::on_ota, reinterpret_cast<uintptr_t>(&second)), 0);
    const size_t first_count = notices.all().size();
    cloud.reply(kCheckPath, json_reply(200, "{}"));
    ASSERT_EQ(begin("boot-pkg"), 0);
    // The two texts are the begin notice and the body "{}". The first listener's count must not
    // have moved by then.
    ASSERT_TRUE(wait_until([&] { return second.all().size() == 2; }));
    EXPECT_EQ(notices.all().size(), first_count);
}

TEST_F(UpdateCheck, NoServerAtTheCloudHostFailsTheCheck)
{
    go_online();
    {
        // Registration is done; only the update check and its report use the host from here on.
        std::lock_guard guard(dev->core().lock);
        // The test takes it that nothing listens on port 1, so the connection fails and there is
        // no HTTP status to report.
        dev->core().identity.cloud_port = 1;
    }
    ASSERT_EQ(begin("pkg"), 0);
    ASSERT_TRUE(check_ended());
    EXPECT_EQ(status(), R"({"error":"OTA request failed","stage":"failed","target":"pkg"})");
    // The report over MQTT still arrives, because the broker connection does not depend on the
    // cloud host.
    ASSERT_TRUE(wait_until([&] {
        auto r = state_reports();
        return !r.empty() && r.back()["data"] == json({{"error", "OTA request failed"}, {"state", "failure"}});
    }));
    EXPECT_TRUE(cloud.requests(kCheckPath).empty());
}

} // namespace

// API requests over MQTT against a real broker: a libmosquitto peer plays the cloud that carries them out.
#include "cloud_device.h"

using namespace cloudtest;
using nlohmann::json;

namespace {

// One delivery to the callback, held by value. The C strings are copied into std::string so that a
// test can read them after the callback has returned, and the unsigned code and status become
// signed so that they compare with plain int literals.
struct Answer {
    int32_t code;
    int32_t status;
    std::string data;
    std::string message;
};

struct Answers {
    std::mutex mutex;
    std::vector<Answer> list;

    // user is the address of the Answers object that SetUp registered. The lock lets the device
    // deliver while the test thread polls all(). Both strings must be non-null, because a
    // std::string cannot be built from a null pointer.
    static void on_answer(uintptr_t user, uint32_t code, uint32_t status, const char *data, const char *message)
    {
        auto *a = reinterpret_cast<Answers *>(user);
        std::lock_guard lock(a->mutex);
        a->list.push_back({static_cast<int32_t>(code), static_cast<int32_t>(status), data, message});
    }
    // Returns a copy made under the lock, so callers can index the result without holding the
    // mutex. Each call is a fresh snapshot.
    std::vector<Answer> all()
    {
        std::lock_guard lock(mutex);
        return list;
    }
};

// Passes each string as pointer and length, so an empty string goes in as a non-null pointer with
// length 0. A null pointer can therefore only be tested by calling mv_api_request directly. An
// empty type is sent as "application/json", as the round-trip test shows.
int32_t request(uint64_t handle, const std::string &method, const std::string &url, const std::string &headers,
                const std::string &body, int32_t timeout_ms, const std::string &type = "")
{
    return mv_api_request(handle, method.data(), method.size(), url.data(), url.size(), headers.data(), headers.size(),
                          body.data(), body.size(), type.data(), type.size(), timeout_ms);
}

// Adds the answer callback to the provisioned device. The device keeps the address of answers,
// which stays valid because TearDown in the base closes the handle before the fixture's members
// are destroyed.
struct ApiRequests : CloudDevice {
    Answers answers;

    void SetUp() override
    {
        CloudDevice::SetUp();
        ASSERT_EQ(mv_api_on_response(handle, &Answers::on_answer, reinterpret_cast<uintptr_t>(&answers)), 0);
    }
    void go_online()
    {
        ASSERT_EQ(mv_device_setup(handle), 0);
        ASSERT_TRUE(wait_state(mv::SysState::online)) << "the device never came online";
    }
    // The n-th request the cloud's side received (from 1); null when it did not come in time.
    json request_number(size_t n)
    {
        json found;
        // Counts what the current observer has received on this topic. connect_observer() replaces
        // the observer, so after a reconnect the numbering starts again at 1.
        wait_until([&] {
            auto all = seen(topic("api", "client"));
            if (all.size() < n)
                return false;
            found = all[n - 1];
            return true;
        });
        return found;
    }
    // Requests leave on api/client and answers come back on api/server, the direction that send()
    // fills in.
    void answer(const json &envelope) { send("api", envelope); }
};

// The device is never set up here, so it has no connection. A well-formed request ends in 22004,
// and a malformed one gets its own code instead, which shows that the arguments are checked before
// the connection.
TEST_F(ApiRequests, ArgumentsAreCheckedBeforeAnythingIsSent)
{
    const std::string url = "https://example.test/x";
    struct Case {
        const char *name;
        int32_t got;
        int32_t want;
    };
    // With its two quotes the body is 1002 bytes, over the 960 limit whatever else the request
    // carries.
    const std::string big(1000, 'b');
    // The calls run in order while the array is built, before the first check. 999 and 60001 are
    // refused, while 1000 and 60000 get as far as the connection check, so both ends of the range
    // are allowed.
    const Case cases[] = {
        {"lower-case method", request(handle, "get", url, "", "", 5000), 22002},
        {"unknown method", request(handle, "HEAD", url, "", "", 5000), 22002},
        {"upper-case scheme", request(handle, "GET", "HTTPS://example.test", "", "", 5000), 22002},
        {"no scheme", request(handle, "GET", "example.test", "", "", 5000), 22002},
        {"time-out 999", request(handle, "GET", url, "", "", 999), 22002},
        {"time-out 60001", request(handle, "GET", url, "", "", 60001), 22002},
        {"negative time-out", request(handle, "GET", url, "", "", -1), 22002},
        {"request over 960 bytes", request(handle, "POST", url, "", "\"" + big + "\"", 5000), 22006},
        {"time-out 1000, not connected", request(handle, "GET", url, "", "", 1000), 22004},
        {"time-out 60000, not connected", request(handle, "DELETE", url, "", "", 60000), 22004},
        {"null text with a length",
         mv_api_request(handle, nullptr, 3, url.data(), url.size(), nullptr, 0, nullptr, 0, nullptr, 0, 5000), -1},
        {"unknown handle", request(handle + 1000, "GET", url, "", "", 5000), -3},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.got, c.want) << c.name;
    EXPECT_EQ(mv_api_pending(handle), 0) << "no refused request stays pending";
    EXPECT_TRUE(answers.all().empty()) << "refusals never reach the callback";
}

TEST_F(ApiRequests, RequestGoesOutAndItsAnswerReachesTheCallbackOnce)
{
    go_online();
    ASSERT_EQ(request(handle, "POST", "https://svc.test/a?b=1", R"({"Authorization":"Bearer tok-123"})",
                      R"({"n":[1,2]})", 8000),
              0);
    // Time-outs run on the manual clock, which this test does not advance, so a slow run cannot
    // expire the 8000 ms request.
    EXPECT_EQ(mv_api_pending(handle), 1);
    EXPECT_EQ(request(handle, "GET", "http://svc.test/", "", "", 8000), 22001) << "one request at a time";

    const json sent = request_number(1);
    ASSERT_TRUE(sent.is_object());
    // Parsed values are compared, so key order and spacing do not matter. The body must arrive as
    // a JSON object, not as a quoted string.
    EXPECT_EQ(sent["data"], json::parse(R"({"body":{"n":[1,2]},"content_type":"application/json",
        "headers":{"Authorization":"Bearer tok-123"},"method":"POST","timeout":8000,"url":"https://svc.test/a?b=1"})"));
    EXPECT_EQ(seen(topic("api", "client")).size(), 1u) << "the refused second request sent nothing";
    const std::string mid = sent["mid"];
    EXPECT_EQ(mid.size(), 8u);

    // Another mid is not this request's answer; the matching one is delivered once.
    answer({{"mid", "other"}, {"data", {{"code", 1}}}});
    // The status is sent as the text "201" and must arrive as the number 201. The data object must
    // arrive as compact JSON text.
    answer({{"mid", mid}, {"data", {{"code", 200}, {"status", "201"}, {"data", {{"token", "t"}}}, {"msg", "done"}}}});
    ASSERT_TRUE(wait_until([&] { return answers.all().size() == 1; }));
    Answer a = answers.all()[0];
    EXPECT_EQ(a.code, 200);
    EXPECT_EQ(a.status, 201);
    EXPECT_EQ(a.data, R"({"token":"t"})");
    EXPECT_EQ(a.message, "done");
    EXPECT_EQ(mv_api_pending(handle), 0);
    // This repeats a mid that has already been answered. Delivering it would add an entry and
    // break the later counts, which end at exactly 3.
    answer({{"mid", mid}, {"data", {{"code", 2}}}});

    // Bodies and headers that are not JSON are sent as null and {}; members missing from the answer read as 0 and
    // null; the reply topic is subscribed once per connection.
    ASSERT_EQ(request(handle, "PUT", "http://svc.test/", "not json", "[1,", 5000, "text/plain"), 0);
    const json second = request_number(2);
    EXPECT_EQ(second["data"]["body"], nullptr);
    EXPECT_EQ(second["data"]["headers"], json::object());
    EXPECT_EQ(second["data"]["content_type"], "text/plain");
    answer({{"mid", second["mid"]}, {"data", json::object()}});
    ASSERT_TRUE(wait_until([&] { return answers.all().size() == 2; }));
    EXPECT_EQ(answers.all()[1].code, 0);
    EXPECT_EQ(answers.all()[1].status, 0);
    EXPECT_EQ(answers.all()[1].data, "null");
    EXPECT_EQ(answers.all()[1].message, "");

    // An answer whose data is not an object still ends the request through the callback, as an error.
    ASSERT_EQ(request(handle, "GET", "http://svc.test/", "", "", 5000), 0);
    answer({{"mid", request_number(3)["mid"]}, {"data", "oops"}});
    ASSERT_TRUE(wait_until([&] { return answers.all().size() == 3; }));
    EXPECT_EQ(answers.all()[2].code, 22007);
    EXPECT_EQ(answers.all()[2].data, R"("oops")");
    EXPECT_EQ(mv_api_pending(handle), 0);

    // Payloads can carry the application's tokens: debug lines give only their size.
    ASSERT_TRUE(wait_until([&] { return rec.any_line_contains("/api/server, content:("); }));
    EXPECT_FALSE(rec.any_line_contains("tok-123")) << "a request header reached a debug line";
    EXPECT_FALSE(rec.any_line_contains("\"token\"")) << "an answer reached a debug line";
    EXPECT_EQ(answers.all().size(), 3u) << "late and foreign answers are dropped";
}

TEST_F(ApiRequests, TheReplyTopicIsSubscribedAgainAfterAReconnect)
{
    go_online();
    for (int connection = 1; connection <= 2; ++connection) {
        SCOPED_TRACE("connection " + std::to_string(connection));
        ASSERT_EQ(request(handle, "GET", "http://svc.test/", "", "", 5000), 0);
        // The codes are 201 and then 202, so an answer left from the first connection cannot pass
        // for the second. Request 1 is right both times because the observer is new after the
        // restart.
        answer({{"mid", request_number(1)["mid"]}, {"data", {{"code", 200 + connection}}}});
        ASSERT_TRUE(wait_until([&] { return answers.all().size() == size_t(connection); }))
            << "the answer never reached the device";
        EXPECT_EQ(answers.all().back().code, 200 + connection);
        if (connection == 2)
            break;
        // A new broker knows nothing of the old subscriptions.
        broker.kill();
        // The offline state must be seen before the broker returns, or the wait for online below
        // could be met by the old connection.
        ASSERT_TRUE(wait_state(mv::SysState::offline));
        ASSERT_TRUE(broker.start()) << broker.error();
        // The old observer belonged to the killed broker. The new one has to subscribe before the
        // next request, as the broker does not keep an ordinary message for later subscribers.
        connect_observer();
        // The predicate moves time itself: each poll adds 61 s and has the network wait checked
        // again, so a delay that starts after one jump is covered by the next.
        ASSERT_TRUE(wait_until([&] {
            clock->steady += 61'000;
            dev->recheck_network_wait();
            return dev->sys_state() == mv::SysState::online;
        })) << "no reconnection";
    }
}

TEST_F(ApiRequests, NoAnswerEndsInTheTimeOutAndALateAnswerIsIgnored)
{
    go_online();
    ASSERT_EQ(request(handle, "GET", "http://svc.test/", "", "", 1000), 0);
    const std::string mid = request_number(1)["mid"];
    // The limit is 1000 + 5000 = 6000 ms. At 5999 the request is still pending, and the next
    // millisecond ends it.
    clock->steady += 5999;
    EXPECT_EQ(mv_api_pending(handle), 1) << "the time-out is the request's own plus 5 s";
    clock->steady += 1;
    // Changing the manual clock wakes no thread, so the service threads are told to look at the
    // time again.
    dev->wake_service_threads();
    ASSERT_TRUE(wait_until([&] { return answers.all().size() == 1; }));
    EXPECT_EQ(answers.all()[0].code, 22003);
    EXPECT_EQ(answers.all()[0].message, "timeout");
    EXPECT_EQ(mv_api_pending(handle), 0);
    answer({{"mid", mid}, {"data", {{"code", 200}}}});
    ASSERT_EQ(request(handle, "GET", "http://svc.test/", "", "", 1000), 0) << "a new request may go";
    EXPECT_EQ(answers.all().size(), 1u);
}

TEST_F(ApiRequests, AdapterDeliversHeapCopies)
{
    // Statics let the lambda do without captures, which it needs in order to convert to a plain
    // function pointer.
    static std::atomic<int> calls{0};
    static std::string seen_data;
    auto fn = [](uintptr_t user, uint32_t code, uint32_t, const char *data, const char *message) {
        EXPECT_EQ(user, 0u);
        EXPECT_EQ(code, 22003u);
        // The text is copied before it is freed. The callback owns both strings and must release
        // each with mv_tessary_string_free.
        seen_data = data;
        mv_tessary_string_free(const_cast<char *>(data));
        mv_tessary_string_free(const_cast<char *>(message));
        // Counted last: once the test reads 1 from this atomic, the write to seen_data is complete
        // and visible to it.
        ++calls;
    };
    ASSERT_EQ(mv_tessary_on_api(handle, fn), 0);
    go_online();
    ASSERT_EQ(request(handle, "GET", "http://svc.test/", "", "", 1000), 0);
    clock->steady += 6000;
    dev->wake_service_threads();
    ASSERT_TRUE(wait_until([&] { return calls.load() == 1; }));
    // A time-out delivers empty text as data, unlike an answer without data, which delivers
    // "null".
    EXPECT_EQ(seen_data, "");
}

} // namespace

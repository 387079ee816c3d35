// The device as a client of its LAN gateway: a gateway stand-in on loopback that checks every signature on
// its own, discovery datagrams on loopback, the gateway's time and the api address.
#include "lan_device.h"

#include <condition_variable>
#include <map>

namespace {

using namespace lantest;

// One received request, split up. The path excludes the query, and sign_ok is decided on arrival,
// when the clock still shows the time of the call.
struct GatewayCall {
    std::string method, path, query, body;
    bool sign_ok = false;
};

// A LAN gateway stand-in: answers each path with its scripted body and records every call.
class GatewayStandIn {
public:
    // The clock is passed as a function because tests move it between calls; each signature is
    // judged by the time at that moment.
    explicit GatewayStandIn(std::string secret, std::function<int64_t()> now_s)
        : secret_(std::move(secret)), now_s_(std::move(now_s)), server_([this](gptest::PeerConnection &c) { serve(c); })
    {}
    uint16_t port() const { return server_.port(); }
    // The answer holds for all later calls of the path until it is replaced, so a test can change
    // the gateway's mind while the device runs.
    void answer(const std::string &path, const std::string &body, int status = 200)
    {
        std::lock_guard lock(mutex_);
        answers_[path] = {status, body};
    }
    // Returns copies, so a test can look at them without the lock while further calls arrive.
    std::vector<GatewayCall> calls(const std::string &path)
    {
        std::lock_guard lock(mutex_);
        std::vector<GatewayCall> out;
        for (const auto &c : calls_)
            if (c.path == path)
                out.push_back(c);
        return out;
    }
    size_t count(const std::string &path) { return calls(path).size(); }

private:
    // Serves one request per connection. The call is recorded before the answer goes out, so
    // whatever the device does upon the answer happens after the call was counted.
    void serve(gptest::PeerConnection &c)
    {
        std::string request;
        if (!c.read_http_request(&request))
            return;
        GatewayCall call;
        // In "POST /device/sign?ts=5 HTTP/1.1" the target lies between the first two spaces.
        // Without a question mark the search gives npos, and the path takes the whole target.
        const size_t sp1 = request.find(' '), sp2 = request.find(' ', sp1 + 1);
        call.method = request.substr(0, sp1);
        const std::string target = request.substr(sp1 + 1, sp2 - sp1 - 1);
        const size_t q = target.find('?');
        call.path = target.substr(0, q);
        call.query = q == std::string::npos ? "" : target.substr(q + 1);
        call.body = body_of(request);
        const std::string sign = value(call.query, "sign"), ts = value(call.query, "ts");
        // The signature is the MD5 of the secret, a dot and the timestamp, and the timestamp may
        // be up to 300 seconds off. The test for an empty ts comes first because stoll throws on
        // empty text.
        call.sign_ok =
            !ts.empty() && sign == md5_text(secret_ + "." + ts) && std::llabs(std::stoll(ts) - now_s_()) <= 300;
        // A path without a scripted answer gets this success, which is why many tests sign in
        // without preparing anything.
        std::pair<int, std::string> reply{200, R"({"code":200,"msg":"ok"})"};
        {
            // The lock covers only the bookkeeping; sending happens after it is released, so a
            // slow connection does not hold up a test.
            std::lock_guard lock(mutex_);
            calls_.push_back(call);
            auto it = answers_.find(call.path);
            if (it != answers_.end())
                reply = it->second;
        }
        const std::string &body = reply.second;
        c.send("HTTP/1.1 " + std::to_string(reply.first) + " X\r\nContent-Type: application/json\r\nContent-Length: "
               + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        c.close();
    }
    // Compares the name only at the start of a parameter, so "ts" is not found inside a longer
    // name. For "sign" in "ts=5&sign=ab", the first parameter ends at 4, the next starts at 5 and
    // matches, and the two characters from 10 on are returned. The value is not percent-decoded.
    static std::string value(const std::string &query, const std::string &name)
    {
        const std::string key = name + "=";
        for (size_t pos = 0; pos <= query.size();) {
            const size_t end = std::min(query.find('&', pos), query.size());
            if (query.compare(pos, key.size(), key) == 0)
                return query.substr(pos + key.size(), end - pos - key.size());
            pos = end + 1;
        }
        return {};
    }

    std::string secret_;
    std::function<int64_t()> now_s_;
    std::mutex mutex_;
    std::map<std::string, std::pair<int, std::string>> answers_;
    std::vector<GatewayCall> calls_;
    // Must stay the last member. The handler uses all the others, so the server has to be built
    // after them and destroyed before them.
    gptest::LoopbackServer server_;
};

class GatewayLink : public LanDevice {
protected:
    GatewayStandIn gateway{secret, [this] { return clock->system.load() / 1000; }};

    json binding() { return json{{"gateway", 77}, {"ip", "127.0.0.1"}, {"port", gateway.port()}}; }

    // Steps just past the 5 seconds before the first sign-in. It suits only the first one, since
    // the log line stays recorded; later sign-ins are counted instead.
    void sign_in()
    {
        clock->advance(5'001);
        ASSERT_TRUE(wait_until([&] { return rec.logged("PVT|gateway signed"); }));
    }
    // A long connection to the device that has sent its signed "auth" line; -1 when none opened.
    int authenticated_connection()
    {
        const int fd = connect_from("127.0.0.1", port);
        if (fd < 0)
            return fd;
        // The same number of seconds must go into the signature and into the line. The answer is
        // left unread for the caller to wait for.
        const int64_t ts = clock->system.load() / 1000;
        send_text(fd, R"({"action":"auth","sign":")" + md5_text(secret + "." + std::to_string(ts)) + R"(","ts":)"
                          + std::to_string(ts) + "}\n");
        return fd;
    }
    // The tick runs ten times a second: half a second without a call means none was due.
    bool stays(const std::function<bool()> &cond)
    {
        // Waits for the condition to fail, so a broken one returns early. The 500 ms are real
        // time, and the manual clock stands still meanwhile.
        return !wait_until([&] { return !cond(); }, 500);
    }
};

TEST_F(GatewayLink, SignsInReportsEventsAndKeepsAlive)
{
    start(binding());
    // The manual clock has not moved since the start, so the sign-in is not yet due however long
    // this waits.
    EXPECT_TRUE(stays([&] { return gateway.count("/device/sign") == 0; })) << "no sign-in in the first 5 s";
    sign_in();
    const auto signs = gateway.calls("/device/sign");
    ASSERT_EQ(signs.size(), 1u);
    EXPECT_TRUE(signs[0].sign_ok);
    EXPECT_EQ(signs[0].method, "POST");
    const json body = json::parse(signs[0].body);
    EXPECT_EQ(body["id"], kDeviceId);
    EXPECT_EQ(body["port"], port);
    EXPECT_EQ(body["mac"], dev->device.identity().mac);
    EXPECT_NE(run_program({"curl", "-s", "http://127.0.0.1:" + std::to_string(port) + "/"})
                  .find("gateway ip:\t127.0.0.1\r\ngateway port:\t" + std::to_string(gateway.port())
                        + "\r\ngateway linked:\tyes"),
              std::string::npos);

    // A minute after the last good exchange (the sign-in), a keep-alive.
    clock->advance(59'000);
    // At 59 seconds nothing is due; the 2 seconds added next make 61 and pass the minute.
    EXPECT_TRUE(stays([&] { return gateway.count("/device/active") == 0; }));
    clock->advance(2'000);
    ASSERT_TRUE(wait_until([&] { return gateway.count("/device/active") == 1; }));
    EXPECT_TRUE(gateway.calls("/device/active")[0].sign_ok);
    EXPECT_EQ(gateway.calls("/device/active")[0].body, "");

    // Kind 2 reaches the gateway as type "event", with the mid and the data wrapped in a message
    // next to the device number.
    EXPECT_TRUE(dev->publish(2, R"({"name":"shown"})", "ev1", 0));
    ASSERT_TRUE(wait_until([&] { return gateway.count("/device/report") == 1; }));
    const auto report = gateway.calls("/device/report")[0];
    EXPECT_TRUE(report.sign_ok);
    const json sent = json::parse(report.body);
    EXPECT_EQ(sent["device"], kDeviceId);
    EXPECT_EQ(sent["type"], "event");
    EXPECT_EQ(sent["message"]["mid"], "ev1");
    EXPECT_EQ(sent["message"]["data"], json::parse(R"({"name":"shown"})"));
}

TEST_F(GatewayLink, RefusedSignInsBackOff)
{
    // The refusal is in the body only; the HTTP status stays 200. The device must read the code to
    // notice it.
    gateway.answer("/device/sign", R"({"code":500,"msg":"busy"})");
    start(binding());
    // The expected number is the total so far. It must be reached and then hold, so an attempt too
    // many fails as well as one too few.
    auto attempts_after = [&](int64_t ms, size_t expected) {
        clock->advance(ms);
        return wait_until([&] { return gateway.count("/device/sign") == expected; })
               && stays([&] { return gateway.count("/device/sign") == expected; });
    };
    EXPECT_TRUE(attempts_after(5'001, 1));
    // 4,900 ms after the first attempt is too early; 200 more make 5,100 and bring the second.
    EXPECT_TRUE(attempts_after(4'900, 1));
    EXPECT_TRUE(attempts_after(200, 2));
    EXPECT_TRUE(attempts_after(5'000, 3));
    EXPECT_TRUE(attempts_after(5'000, 4));
    // From the fourth attempt on, a minute apart.
    EXPECT_TRUE(attempts_after(5'000, 4));
    // The 5,000 ms that brought nothing count towards the minute: with 55,100 more, 60,100 ms have
    // passed since the fourth attempt.
    EXPECT_TRUE(attempts_after(55'100, 5));
    for (size_t attempt = 6; attempt <= 11; ++attempt)
        EXPECT_TRUE(attempts_after(60'000, attempt)) << attempt;
    // From the twelfth attempt on, five minutes apart.
    EXPECT_TRUE(attempts_after(60'000, 11));
    // 60,000 and 239,900 make 299,900 ms, just short of five minutes; the last 200 pass it.
    EXPECT_TRUE(attempts_after(239'900, 11));
    EXPECT_TRUE(attempts_after(200, 12));
    EXPECT_FALSE(rec.logged("PVT|gateway signed"));
}

TEST_F(GatewayLink, DeviceNotFoundUnbindsOnSignInAndSignsAgainOnKeepAlive)
{
    start(binding());
    sign_in();
    gateway.answer("/device/active", R"({"code":404,"msg":"device_not_found"})");
    clock->advance(60'001);
    // In the same tick: the keep-alive hears it, and a forced sign-in follows.
    ASSERT_TRUE(wait_until([&] { return rec.count_prefix("PVT|gateway signed") == 2; }));
    // One keep-alive and one further sign-in: the new sign-in settles the matter, and the
    // keep-alive is not sent again.
    EXPECT_EQ(gateway.count("/device/sign"), 2u);
    EXPECT_EQ(gateway.count("/device/active"), 1u);

    // A report the gateway answers so makes the device sign in again at once, too.
    gateway.answer("/device/report", R"({"code":404,"msg":"device_not_found"})");
    EXPECT_TRUE(dev->publish(2, R"({"name":"x"})", "nf1", 0));
    // The clock has not moved here, so this sign-in comes from the report's answer and not from a
    // timer.
    ASSERT_TRUE(wait_until([&] { return rec.count_prefix("PVT|gateway signed") == 3; }));
    EXPECT_EQ(gateway.count("/device/report"), 1u);

    // A gateway that no longer knows the device at sign-in unbinds it.
    gateway.answer("/device/sign", R"({"code":404,"msg":"device_not_found"})");
    clock->advance(60'001);
    // The keep-alive is still answered with 404, which forces a sign-in, and that one now hears
    // 404 too. Only the second refusal drops the binding.
    ASSERT_TRUE(wait_until([&] { return !dev->core().pvt_gateway->bound(); }));
    // The cleared binding is also stored, so the device does not return to the old gateway on its
    // next start.
    EXPECT_EQ(json::parse(dev->loaded_storage()->get_sys("gateway_info")),
              json::parse(R"({"gateway":0,"ip":"","port":0})"));
}

TEST_F(GatewayLink, EventsGoToTheApiAddressWhileUnboundAndTimeComesFromTheGateway)
{
    const std::string base = "http://127.0.0.1:" + std::to_string(gateway.port());
    gateway.answer("/time", R"({"code":200,"data":{"ts":1800000000}})");
    // No gateway is configured here, so the device is unbound and events go to the api address.
    start(json{{"api", base + "/api"}, {"ntp", base + "/time"}});
    ASSERT_TRUE(wait_until([&] { return gateway.count("/time") == 1; }));
    // This needs a wait of its own: the call is counted when the request arrives, before the
    // device has read the answer. The ts is in seconds and now_ms in milliseconds, hence the
    // division.
    EXPECT_TRUE(wait_until([&] { return dev->now_ms() / 1000 == 1'800'000'000; }));
    EXPECT_EQ(gateway.calls("/time")[0].method, "GET");
    EXPECT_EQ(gateway.calls("/time")[0].query.substr(0, 3), "ts=");

    EXPECT_TRUE(dev->publish(2, R"({"name":"x"})", "api1", 0));
    ASSERT_TRUE(wait_until([&] { return gateway.count("/api") == 1; }));
    const auto call = gateway.calls("/api")[0];
    EXPECT_EQ(call.query, "") << "the api address gets no signature";
    EXPECT_EQ(json::parse(call.body)["message"]["mid"], "api1");
    // A synchronised clock asks again only after a day.
    clock->advance(61'000);
    EXPECT_TRUE(stays([&] { return gateway.count("/time") == 1; }));
}

TEST_F(GatewayLink, AFailedTimeFetchIsRetriedAfterAMinute)
{
    const std::string base = "http://127.0.0.1:" + std::to_string(gateway.port());
    gateway.answer("/time", "busy", 503);
    start(json{{"ntp", base + "/time"}});
    ASSERT_TRUE(wait_until([&] { return gateway.count("/time") == 1; }));
    clock->advance(59'000);
    EXPECT_TRUE(stays([&] { return gateway.count("/time") == 1; }));
    // Together with the 59,000 ms before, this makes 60,001 ms since the failed fetch.
    clock->advance(1'001);
    ASSERT_TRUE(wait_until([&] { return gateway.count("/time") == 2; }));
    gateway.answer("/time", R"({"code":200,"data":{"ts":1800000000}})");
    // The third fetch succeeds and sets the time, which ends the retries: another 61 seconds bring
    // no fourth.
    clock->advance(60'001);
    ASSERT_TRUE(wait_until([&] { return gateway.count("/time") == 3; }));
    EXPECT_TRUE(wait_until([&] { return dev->now_ms() / 1000 == 1'800'000'000; }));
    clock->advance(61'000);
    EXPECT_TRUE(stays([&] { return gateway.count("/time") == 3; }));
}

TEST_F(GatewayLink, DiscoveryIsAnsweredAtTheDiscoveryPortOfTheSender)
{
    start(binding());
    // Our socket takes the answers to 127.0.0.1; requests go to 127.0.0.2, where only the device listens.
    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The device uses the same port number, so the address is marked for reuse before the bind.
    int one = 1;
    ::setsockopt(udp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in local = gptest::loopback_address(discovery_port);
    ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr *>(&local), sizeof local), 0);
    sockaddr_in device{};
    device.sin_family = AF_INET;
    device.sin_port = htons(discovery_port);
    ::inet_pton(AF_INET, "127.0.0.2", &device.sin_addr);
    // Waits up to one real second for an answer and returns an empty string when none comes, so
    // each ignored request below costs a second.
    auto ask = [&](const std::string &request) {
        ::sendto(udp, request.data(), request.size(), 0, reinterpret_cast<sockaddr *>(&device), sizeof device);
        timeval tv{1, 0};
        ::setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[600];
        const ssize_t n = ::recv(udp, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    };
    // Each request breaks one rule: a gateway of 0, a port above 65535, a gateway given as text, a
    // different action, and text that is not JSON.
    for (const char *ignored :
         {R"({"action":"discover","gateway":0,"port":80})", R"({"action":"discover","gateway":5,"port":70000})",
          R"({"action":"discover","gateway":"5","port":80})", R"({"action":"hello","gateway":5,"port":80})",
          "not json"})
        EXPECT_EQ(ask(ignored), "") << ignored;
    // The device answers gateway 5 although it is bound to 77. The reply names its present gateway
    // and its own port, not the 8080 from the request.
    EXPECT_EQ(ask(R"({"action":"discover","gateway":5,"port":8080})"),
              R"({"device":4242,"gateway":77,"port":)" + std::to_string(port) + "}");
    ::close(udp);
}

TEST_F(GatewayLink, FailingKeepAlivesBackOff)
{
    start(binding());
    sign_in();
    gateway.answer("/device/active", "busy", 503);
    auto calls_after = [&](int64_t ms, size_t expected) {
        clock->advance(ms);
        return wait_until([&] { return gateway.count("/device/active") == expected; })
               && stays([&] { return gateway.count("/device/active") == expected; });
    };
    // The first keep-alive fails after the usual minute. The gaps then double: 999 and 2 ms pass
    // one second, and 1,500 and 600 pass two.
    EXPECT_TRUE(calls_after(60'001, 1)) << "a failed keep-alive is not repeated on every tick";
    EXPECT_TRUE(calls_after(999, 1));
    EXPECT_TRUE(calls_after(2, 2));
    EXPECT_TRUE(calls_after(1'500, 2));
    EXPECT_TRUE(calls_after(600, 3));
    // A good keep-alive ends the back-off; the next comes a minute later.
    gateway.answer("/device/active", R"({"code":200,"msg":"ok"})");
    // Four seconds is the next gap in the row. This call succeeds, so 59 seconds later nothing is
    // due yet.
    EXPECT_TRUE(calls_after(4'000, 4));
    EXPECT_TRUE(calls_after(59'000, 4));
}

TEST_F(GatewayLink, AnEventGoesToTheApiAddressAndTheSignedInConnection)
{
    const std::string base = "http://127.0.0.1:" + std::to_string(gateway.port());
    start(json{{"proto", "tcp"}, {"api", base + "/api"}});
    const int fd = authenticated_connection();
    ASSERT_GE(fd, 0);
    std::string lines;
    // A line may arrive in pieces, so everything read is gathered and searched as a whole. The
    // read does not block, which leaves the waiting to wait_until.
    auto received = [&](const std::string &text) {
        return wait_until([&] {
            char buf[1024];
            const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0)
                lines.append(buf, static_cast<size_t>(n));
            return lines.find(text) != std::string::npos;
        });
    };
    // The event must not be published before the sign-in is confirmed, or the connection might not
    // count as signed in yet.
    ASSERT_TRUE(received(R"({"action":"auth","code":200,"msg":"ok"})"));
    EXPECT_TRUE(dev->publish(2, R"({"name":"both"})", "b1", 0));
    EXPECT_TRUE(received(R"({"action":"event","data":{"name":"both"},"mid":"b1"})"));
    ASSERT_TRUE(wait_until([&] { return gateway.count("/api") == 1; }));
    EXPECT_EQ(json::parse(gateway.calls("/api")[0].body)["message"]["mid"], "b1");
    // Only events go to the connection; every kind goes to the api address.
    EXPECT_TRUE(dev->publish(4, R"({"cfg":1})", "c1", 0));
    ASSERT_TRUE(wait_until([&] { return gateway.count("/api") == 2; }));
    EXPECT_EQ(lines.find("c1"), std::string::npos);
    ::close(fd);
}

TEST_F(GatewayLink, AConfigWriteOfTheBindingResetsTheLink)
{
    start(json{{"proto", "tcp"}});
    const int fd = authenticated_connection();
    ASSERT_GE(fd, 0);
    ASSERT_NE(read_all(fd, 1000).find(R"("code":200)"), std::string::npos);
    // The binding arrives as a configuration write over the connection itself.
    const json write{{"action", "config"}, {"mid", "cw1"}, {"data", {{"gateway", binding()}}}};
    send_text(fd, write.dump() + "\n");
    bool closed = false;
    // Reads on until the device closes the connection or 8 seconds pass; the flag tells which it
    // was.
    read_all(fd, 8000, &closed);
    EXPECT_TRUE(closed) << "a bound device keeps no long connection";
    ::close(fd);
    ASSERT_TRUE(wait_until([&] { return dev->core().pvt_gateway->bound(); }));
    // The link is made with the new settings.
    clock->advance(5'001);
    // The new binding starts with the same 5-second wait as one present from the start.
    ASSERT_TRUE(wait_until([&] { return gateway.count("/device/sign") == 1; }));
    EXPECT_TRUE(gateway.calls("/device/sign")[0].sign_ok);
}

TEST_F(GatewayLink, TheQueueHoldsTenItemsWhileOneIsOnItsWay)
{
    std::mutex mutex;
    std::condition_variable wake;
    bool released = false;
    // Declared after the mutex, the condition variable and the flag because its handler refers to
    // them, so it is destroyed first.
    gptest::LoopbackServer api([&](gptest::PeerConnection &c) {
        if (!c.read_http_request())
            return;
        {
            // Every call waits until the test lets them go, so the first keeps the queue from draining.
            std::unique_lock lock(mutex);
            // The limit of ten seconds keeps the handler from hanging when a failed assertion ends
            // the test before the release.
            wake.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
        }
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
        c.close();
    });
    start(json{{"api", "http://127.0.0.1:" + std::to_string(api.port()) + "/api"}});
    ASSERT_TRUE(dev->publish(2, "{}", "q0", 0));
    // The first item must have left the queue before the others are added; otherwise it would take
    // one of the ten places and q10 would be refused.
    ASSERT_TRUE(api.wait_connections(1));
    for (int i = 1; i <= 10; ++i)
        EXPECT_TRUE(dev->publish(2, "{}", "q" + std::to_string(i), 0)) << i;
    EXPECT_FALSE(dev->publish(2, "{}", "q11", 0)) << "an eleventh item waiting is refused";
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    wake.notify_all();
    // Eleven connections are q0 and the ten that waited. The flag stays set, so the later calls
    // pass without waiting.
    EXPECT_TRUE(api.wait_connections(11, 20000));
    // No twelfth call follows: the refused q11 was dropped and is not sent later.
    EXPECT_TRUE(stays([&] { return api.connections() == 11; }));
}

} // namespace

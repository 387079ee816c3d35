// The local server over real sockets: curl and raw TCP clients from 127.0.0.1 and 127.0.0.2.
#include "lan_device.h"

#include <condition_variable>
#include <future>

namespace {

using namespace lantest;

class LocalServer : public LanDevice {};

TEST_F(LocalServer, InfoPageClockAndUnknownPaths)
{
    start();
    // Log lines reach the application on the device's callback thread, after start() has returned.
    EXPECT_TRUE(wait_until([&] { return rec.logged("PVT|gateway http mode, listen on " + std::to_string(port)); }));
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    for (const char *target : {"/", "//", "/?x=1"}) {
        const std::string page = run_program({"curl", "-s", "--max-time", "10", base + target});
        EXPECT_EQ(page, "device id:\t4242\r\ndevice tag:\ttag-1\r\nnetwork type:\t" + mv::MorvaneDevice::network_type()
                            + "\r\ngateway ip:\t\r\ngateway port:\t0\r\ngateway linked:\tno\r\ndevice brand:\t-\r\n")
            << target;
    }
    EXPECT_EQ(run_program({"curl", "-s", "--max-time", "10", base + "/ntp"}), std::to_string(dev->now_ms()));
    const std::string missing =
        run_program({"curl", "-s", "-w", " %{http_code}", "--max-time", "10", base + "/a/order"});
    EXPECT_EQ(missing, "Not found 404");
}

struct SetupSteps {
    std::mutex mutex;
    std::vector<std::string> steps;
    void add(std::string step)
    {
        std::lock_guard guard(mutex);
        steps.push_back(std::move(step));
    }
    static void on_progress(uintptr_t user, const char *stage, double value)
    {
        reinterpret_cast<SetupSteps *>(user)->add("progress " + std::string(stage) + " "
                                                  + std::to_string(static_cast<int>(value)));
    }
    static void on_state(uintptr_t user, int32_t now, int32_t before)
    {
        reinterpret_cast<SetupSteps *>(user)->add("state " + std::to_string(now) + " " + std::to_string(before));
    }
};

TEST_F(LocalServer, SetUpReportsTheStorageBeforeTheGatewayGoesOnline)
{
    SetupSteps seen;
    mv_device_on_system_progress(handle, &SetupSteps::on_progress, reinterpret_cast<uintptr_t>(&seen));
    mv_device_on_system_state(handle, &SetupSteps::on_state, reinterpret_cast<uintptr_t>(&seen));
    start();
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard guard(seen.mutex);
        return !seen.steps.empty() && seen.steps.back() == "progress done 100";
    }));
    std::lock_guard guard(seen.mutex);
    EXPECT_EQ(seen.steps, (std::vector<std::string>{"state 1 0", "progress storage 0", "progress storage 20",
                                                    "state 3 1", "progress done 100"}));
}

TEST_F(LocalServer, SignedOrderReachesTheApplicationAndCarriesItsAnswer)
{
    start();
    answer_orders_with(R"({"ret":"done"})");
    const json reply = json::parse(curl_post("order/", R"({"mid":"m1","data":{"text":{"content":"Hi"}}})"));
    EXPECT_EQ(reply["code"], 200);
    EXPECT_EQ(reply["msg"], "ok");
    EXPECT_EQ(reply["data"]["mid"], "m1");
    EXPECT_EQ(reply["data"]["data"], json::parse(R"({"ret":"done"})"));
    ASSERT_EQ(rec.order_list().size(), 1u);
    EXPECT_EQ(rec.order_list()[0], (std::pair<std::string, std::string>{"m1", R"({"text":{"content":"Hi"}})"}));

    // "control" is an order too; without a mid the device makes one and answers under it.
    const json control = json::parse(curl_post("control", R"({"a":1})"));
    EXPECT_EQ(control["code"], 200);
    EXPECT_EQ(control["data"]["mid"].get<std::string>().size(), 8u);
    EXPECT_EQ(rec.order_list()[1].second, R"({"a":1})");
}

TEST_F(LocalServer, SystemOrderIsAnsweredAtOnceAndConfigThroughTheStore)
{
    start();
    const auto started = std::chrono::steady_clock::now();
    const json reply = json::parse(curl_post("order", R"({"mid":"s1","data":{"system":"restart"}})"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(reply["code"], 200);
    EXPECT_EQ(reply["msg"], "ok");
    EXPECT_EQ(reply["data"]["mid"], "s1");

    const json config = json::parse(curl_post("config", R"({"mid":"c1","data":{"name":"no_such_item"}})"));
    EXPECT_EQ(config["code"], 200);
    EXPECT_EQ(config["data"]["mid"], "c1");
    // The time handler never answers: the request ends after its wait with an empty message.
    EXPECT_EQ(curl_post("ntp", R"({"mid":"n1","data":{"stamp":"1"}})"), R"({"code":200,"msg":""})");
}

TEST_F(LocalServer, GatewayOrdersWithoutTheRoleAreRefused)
{
    start();
    for (const char *order :
         {R"({"mid":"g1","data":{"gateway":{"sync":null}}})", R"({"mid":"g2","data":{"gateway":5}})"}) {
        const json reply = json::parse(curl_post("order", order));
        EXPECT_EQ(reply["data"]["data"], json::parse(R"({"error":"gateway is not support"})")) << order;
    }
    EXPECT_EQ(rec.order_list().size(), 0u);
}

TEST_F(LocalServer, RefusalsAreReplyObjects)
{
    start();
    const int64_t now = clock->system.load() / 1000;
    const std::string big = R"({"mid":"m1","pad":")" + std::string(961 - 21, 'x') + "\"}";
    struct Case {
        const char *name;
        std::string query, body, expected;
    } cases[] = {
        {"no sign", "ts=" + std::to_string(now), "{}", R"({"code":500,"msg":"missing sign"})"},
        {"no ts", "sign=" + std::string(32, 'a'), "{}", R"({"code":500,"msg":"missing ts"})"},
        {"expired", signed_for(secret, now - 301), "{}", R"({"code":500,"msg":"expired"})"},
        {"ts 0", signed_for(secret, 0), "{}", R"({"code":500,"msg":"expired"})"},
        {"wrong sign", signed_for("guess", now), "{}", R"({"code":500,"msg":"wrong sign"})"},
        {"empty body", now_query(), "", R"({"code":500,"msg":"empty data"})"},
        {"too large", now_query(), big, R"({"code":413,"msg":"too large"})"},
        {"not JSON", now_query(), "{nope", R"({"code":500,"msg":"wrong format data"})"},
        {"array", now_query(), "[1,2]", R"({"code":500,"msg":"wrong format data"})"},
        {"mid of 9", now_query(), R"({"mid":"123456789","data":1})", R"({"code":400,"msg":"wrong mid"})"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(curl_post("order", c.body, "127.0.0.1", c.query), c.expected) << c.name;
    EXPECT_EQ(rec.order_list().size(), 0u);
}

TEST_F(LocalServer, UnreadableRequestsAreClosedWithoutReply)
{
    start();
    struct Case {
        const char *name;
        std::string bytes;
    } cases[] = {
        {"request line without a target", "GET\r\n\r\n"},
        {"request line without its second space", "GET /order\r\nHost: x\r\n\r\n"},
        {"empty target", "GET  HTTP/1.1\r\n\r\n"},
        {"head over 8192 bytes", "POST /order HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n"},
        {"head cut short", "POST /order HTTP/1.1\r\nContent-Le"},
    };
    for (const auto &c : cases) {
        const int fd = connect_from("127.0.0.1", port);
        ASSERT_GE(fd, 0);
        send_text(fd, c.bytes);
        ::shutdown(fd, SHUT_WR);
        bool closed = false;
        EXPECT_EQ(read_all(fd, 8000, &closed), "") << c.name;
        EXPECT_TRUE(closed) << c.name;
        ::close(fd);
    }
    // The server still serves.
    EXPECT_NE(body_of(raw_exchange(port, "GET / HTTP/1.0\r\n\r\n")).find("device id:\t4242"), std::string::npos);
}

TEST_F(LocalServer, BodiesTooLargeOrCutShortAreAnsweredAfterTheChecks)
{
    start();
    const std::string order = "POST /order?" + now_query() + " HTTP/1.1\r\n";
    struct Case {
        const char *name;
        std::string bytes;
        bool stop_sending; // the peer shuts its side after the bytes; else it goes silent
        std::string expected;
    } cases[] = {
        {"Content-Length over 4096", order + "Content-Length: 4097\r\n\r\n", false,
         R"({"code":413,"msg":"too large"})"},
        {"head and body over 8192 bytes", order + "X: " + std::string(5000, 'a') + "\r\nContent-Length: 4000\r\n\r\n",
         false, R"({"code":413,"msg":"too large"})"},
        {"body cut short", order + "Content-Length: 100\r\n\r\n{\"mid\":\"a\"}", true,
         R"({"code":500,"msg":"wrong format data"})"},
        {"body that never comes", order + "Content-Length: 100\r\n\r\n", true, R"({"code":500,"msg":"empty data"})"},
        {"body that stops coming", order + "Content-Length: 100\r\n\r\n{}", false,
         R"({"code":500,"msg":"wrong format data"})"},
        {"unsigned, cut short", "POST /order HTTP/1.1\r\nContent-Length: 100\r\n\r\n{}", true,
         R"({"code":500,"msg":"missing sign"})"},
        {"notify cut short", "POST /notify?" + now_query() + " HTTP/1.1\r\nContent-Length: 100\r\n\r\n{}", true,
         R"({"code":400,"msg":"wrong format data"})"},
    };
    for (const auto &c : cases) {
        const int fd = connect_from("127.0.0.1", port);
        ASSERT_GE(fd, 0);
        send_text(fd, c.bytes);
        if (c.stop_sending)
            ::shutdown(fd, SHUT_WR);
        EXPECT_EQ(body_of(read_all(fd, 8000)), c.expected) << c.name;
        ::close(fd);
    }

    // A 5 MB body: answered once the head is read, while the peer is still sending.
    const int fd = connect_from("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    std::thread sender([&] {
        send_text(fd, order + "Content-Length: 5000000\r\n\r\n");
        send_text(fd, std::string(5'000'000, 'x'));
    });
    EXPECT_EQ(body_of(read_all(fd, 8000)), R"({"code":413,"msg":"too large"})");
    ::shutdown(fd, SHUT_RDWR);
    sender.join();
    ::close(fd);
    EXPECT_EQ(rec.order_list().size(), 0u);
}

TEST_F(LocalServer, IdleAndDrippingPeersDoNotHoldUpTheGateway)
{
    start();
    answer_orders_with(R"({"ret":"done"})");
    std::vector<int> idle;
    for (int i = 0; i < 10; ++i) {
        idle.push_back(connect_from("127.0.0.1", port));
        ASSERT_GE(idle.back(), 0);
    }
    // A WebSocket peer that sends its upgrade a byte at a time and never finishes it.
    const int dripping = connect_from("127.0.0.1", port);
    ASSERT_GE(dripping, 0);
    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;
    std::thread drip([&] {
        const std::string head = "GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                                 + std::string(200, 'k');
        std::unique_lock lock(mutex);
        for (char c : head) {
            if (wake.wait_for(lock, std::chrono::milliseconds(200), [&] { return done; }) || !send_text(dripping, {c}))
                return;
        }
    });
    const std::string answer =
        run_program({"curl", "-s", "--max-time", "15", "-X", "POST", "--data-binary", R"({"mid":"g1","data":{"x":1}})",
                     "http://127.0.0.1:" + std::to_string(port) + "/order?" + now_query()});
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    wake.notify_all();
    drip.join();
    ::close(dripping);
    for (int fd : idle)
        ::close(fd);
    ASSERT_FALSE(answer.empty()) << "the gateway's request was not answered";
    EXPECT_EQ(json::parse(answer)["data"]["data"], json::parse(R"({"ret":"done"})"));
}

TEST_F(LocalServer, ATricklingSenderIsCutOffAndOthersAreServedAfterIt)
{
    start();
    const int slow = connect_from("127.0.0.1", port);
    ASSERT_GE(slow, 0);
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        // One byte a second: no receive ever waits long, but the request never completes.
        const std::string head = "POST /order HTTP/1.1\r\nContent-Length: 2\r\nX-Pad: aaaaaaaaaaaaaaaaaaaaaaaa";
        for (char c : head) {
            if (done || !send_text(slow, std::string(1, c)))
                return;
            for (int i = 0; i < 10 && !done; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    const auto started = std::chrono::steady_clock::now();
    const std::string page =
        run_program({"curl", "-s", "--max-time", "20", "http://127.0.0.1:" + std::to_string(port) + "/"});
    const auto waited = std::chrono::steady_clock::now() - started;
    done = true;
    trickle.join();
    ::close(slow);
    EXPECT_NE(page.find("device id:"), std::string::npos);
    EXPECT_LT(waited, std::chrono::seconds(13)) << "the request deadline bounds a trickling sender";
}

TEST_F(LocalServer, HundredConnectionsAtOnceLeaveTheServerWorking)
{
    start();
    std::vector<int> fds;
    for (int i = 0; i < 100; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const sockaddr_in to = gptest::loopback_address(port);
        ::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to);
        fds.push_back(fd);
    }
    // Each of them sends garbage and leaves.
    for (int fd : fds) {
        ::send(fd, "XXXX\r\n\r\n", 8, MSG_NOSIGNAL);
        ::close(fd);
    }
    EXPECT_TRUE(wait_until(
        [&] {
            return body_of(raw_exchange(port, "GET / HTTP/1.0\r\n\r\n", "127.0.0.1", 3000)).find("device id:")
                   != std::string::npos;
        },
        30000));
}

TEST_F(LocalServer, BindingByNotifyAndTheSourceChecks)
{
    start();
    // Bound to a gateway at 127.0.0.1 (ten-digit ts: the device clock takes that second).
    const std::string bind = R"({"gateway":77,"ip":"127.0.0.1","port":1,"ts":1800000000,"x":1})";
    EXPECT_EQ(curl_post("/notify/", bind), R"({"code":200,"msg":"ok"})");
    EXPECT_EQ(dev->now_ms() / 1000, 1'800'000'000);
    clock->system = 1'800'000'000'000;
    const json stored = json::parse(dev->loaded_storage()->get_sys("gateway_info"));
    EXPECT_EQ(stored, json::parse(R"({"gateway":77,"ip":"127.0.0.1","port":1})"));
    EXPECT_TRUE(dev->core().pvt_gateway->bound());

    // Orders now come only from the gateway's address; the signature is not even looked at.
    EXPECT_EQ(curl_post("order", "{}", "127.0.0.2", "x=1"), R"({"code":500,"msg":"wrong source"})");
    EXPECT_EQ(curl_post("order", "{}", "127.0.0.1", "x=1"), R"({"code":500,"msg":"missing sign"})");
    // A binding whose ip is not its source is malformed, not a wrong source.
    EXPECT_EQ(curl_post("notify", R"({"gateway":78,"ip":"127.0.0.1","port":2})", "127.0.0.2"),
              R"({"code":400,"msg":"wrong format data"})");
    EXPECT_EQ(curl_post("notify", R"({"gateway":0,"ip":"","port":0})", "127.0.0.2"),
              R"({"code":500,"msg":"wrong source"})");
    EXPECT_EQ(curl_post("notify", R"({"gateway":9,"ip":"127.0.0.1","port":-8})"),
              R"({"code":400,"msg":"wrong format data"})");
    // Unbinding from the gateway itself.
    EXPECT_EQ(curl_post("notify", R"({"gateway":0,"ip":"","port":0})"), R"({"code":200,"msg":"ok"})");
    EXPECT_FALSE(dev->core().pvt_gateway->bound());
    EXPECT_EQ(json::parse(dev->loaded_storage()->get_sys("gateway_info")),
              json::parse(R"({"gateway":0,"ip":"","port":0})"));
}

TEST_F(LocalServer, WithoutASecretEveryRequestPassesAndTheLogSaysSo)
{
    start(json::object(), "");
    EXPECT_TRUE(wait_until([&] {
        return rec.logged("PVT|warning: no shared secret, requests on port " + std::to_string(port)
                          + " are not signed and any host on the network may send them");
    }));
    answer_orders_with(R"({"ok":1})");
    const json reply = json::parse(curl_post("order", R"({"mid":"u1","data":{}})", "127.0.0.2", "none=1"));
    EXPECT_EQ(reply["code"], 200);
    EXPECT_EQ(reply["data"]["data"], json::parse(R"({"ok":1})"));
}

TEST_F(LocalServer, CloseEndsAWaitingRequestAtOnce)
{
    start();
    // The application never answers: the request would wait its full 3 s.
    auto pending = std::async(std::launch::async, [&] { return curl_post("order", R"({"mid":"w1","data":{}})"); });
    ASSERT_TRUE(wait_until([&] { return rec.order_list().size() == 1; }));
    const auto started = std::chrono::steady_clock::now();
    mv_device_close(handle);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
    EXPECT_EQ(pending.get(), R"({"code":200,"msg":""})");
}

TEST_F(LocalServer, LateAnswerFindsNoWaiter)
{
    start();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(curl_post("order", R"({"mid":"late","data":{}})"), R"({"code":200,"msg":""})");
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2900));
    // The late answer finds no waiter; unbound, without an api address or a long connection it goes nowhere.
    EXPECT_EQ(mv_order_reply(handle, "late", 4, "{}", 2), 0);
}

TEST(LocalServerPorts, TenTakenPortsFailTheStart)
{
    // Ten listeners in a row leave no port for the device.
    std::vector<int> held;
    uint16_t first = 0;
    for (int attempt = 0; attempt < 50 && held.size() < 10; ++attempt) {
        held.clear();
        first = gptest::free_loopback_port();
        for (uint16_t p = first; p < first + 10; ++p) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(p);
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
                ::close(fd);
                break;
            }
            held.push_back(fd);
        }
        if (held.size() < 10)
            for (int fd : held)
                ::close(fd);
    }
    ASSERT_EQ(held.size(), 10u);
    const gptest::TempFolder storage;
    const std::string &folder = storage.path;
    auto dev = mv::MorvaneDevice::create();
    const uint64_t handle = mv::DeviceRegistry::instance().register_device(dev);
    ASSERT_EQ(mv_device_set_storage_dir(handle, folder.data(), folder.size()), 0);
    // The cloud set-up that follows the failed start stays on loopback.
    const std::string system =
        json{{"pvt", "gateway"}, {"user_info", json{{"client", first}}.dump()}, {"host", "127.0.0.1:1"}}.dump();
    ASSERT_EQ(mv_device_import_storage(handle, system.data(), system.size(), "{}", 2), 0);
    ASSERT_EQ(mv_device_set_credentials(handle, 7, "k", 1, "s", 1), 0);
    {
        std::lock_guard guard(dev->core().lock);
        dev->core().cloud.activation_host = "127.0.0.1";
        dev->core().cloud.activation_port = 1;
    }
    ASSERT_EQ(mv_device_setup(handle), 0);
    EXPECT_FALSE(dev->core().pvt_gateway);
    mv_device_close(handle);
    for (int fd : held)
        ::close(fd);
}

} // namespace

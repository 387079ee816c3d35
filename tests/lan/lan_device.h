// A device started in the private LAN mode on a free loopback port, with the peers the LAN tests speak
// through: curl, a raw TCP client (from 127.0.0.1 or another loopback address) and an independent signer.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/md5.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capi/device_registry.h"
#include "cloud_device.h"
#include "core/device.h"
#include "core/device_core.h"
#include "lan/pvt_gateway.h"
#include "loopback_server.h"
#include "loopback_socket.h"
#include "manual_clock.h"
#include "morvane_device.h"
#include "temp_folder.h"

namespace lantest {

using gptest::wait_until;
using nlohmann::json;

inline constexpr int64_t kWallStartMs = 1'700'000'100'000;
inline constexpr uint32_t kDeviceId = 4242;

inline std::string md5_text(const std::string &text)
{
    unsigned char digest[MD5_DIGEST_LENGTH];
    MD5(reinterpret_cast<const unsigned char *>(text.data()), text.size(), digest);
    static const char *hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// "sign=...&ts=..." for a ts in seconds.
inline std::string signed_for(const std::string &secret, int64_t ts)
{
    const std::string t = std::to_string(ts);
    return "sign=" + md5_text(secret + "." + t) + "&ts=" + t;
}

// A TCP connection to 127.0.0.1:port made from the loopback address `from`; -1 on failure.
inline int connect_from(const std::string &from, uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in to = gptest::loopback_address(port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0
        || ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

// Everything the peer sends until it closes or the time runs out; closed says which.
inline std::string read_all(int fd, int timeout_ms, bool *closed = nullptr)
{
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    if (closed)
        *closed = false;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return out;
        timeval tv{static_cast<time_t>(left / 1000), static_cast<suseconds_t>((left % 1000) * 1000)};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            if (closed)
                *closed = true;
            return out;
        }
    }
}

inline bool send_text(int fd, const std::string &bytes)
{
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// One raw exchange: the bytes go out, the answer comes back until the device closes.
inline std::string raw_exchange(uint16_t port, const std::string &bytes, const std::string &from = "127.0.0.1",
                                int timeout_ms = 8000)
{
    const int fd = connect_from(from, port);
    if (fd < 0)
        return "<no connection>";
    send_text(fd, bytes);
    std::string answer = read_all(fd, timeout_ms);
    ::close(fd);
    return answer;
}

inline std::string body_of(const std::string &http)
{
    const size_t at = http.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : http.substr(at + 4);
}

// Runs a program with argv (no shell) and gives back its standard output.
inline std::string run_program(const std::vector<std::string> &argv)
{
    int out[2];
    if (::pipe(out) != 0)
        return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return text;
}

// What the device hands the application: the recorder of the cloud tests.
using cloudtest::Recorder;

class LanDevice : public ::testing::Test {
protected:
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'000'000, kWallStartMs);
    std::string folder;
    std::shared_ptr<mv::MorvaneDevice> dev = mv::MorvaneDevice::create(clock);
    uint64_t handle = mv::DeviceRegistry::instance().register_device(dev);
    Recorder rec;
    std::string secret = "lan-secret";
    uint16_t port = 0;
    uint16_t discovery_port = 0;

    void SetUp() override
    {
        folder = gptest::make_temp_folder("mv-lan");
        ASSERT_EQ(mv_device_set_storage_dir(handle, folder.data(), folder.size()), 0);
        mv_device_on_debug(handle, &Recorder::on_debug, reinterpret_cast<uintptr_t>(&rec));
        mv_order_on_order(handle, &Recorder::on_order, reinterpret_cast<uintptr_t>(&rec));
    }

    void TearDown() override
    {
        stop_answering();
        mv_device_close(handle);
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    // Stores the private LAN settings and sets the device up; proto and binding through gateway_info.
    void start(const json &gateway_info = json::object(), const std::string &with_secret = "lan-secret")
    {
        secret = with_secret;
        port = gptest::free_loopback_port();
        discovery_port = gptest::free_loopback_port();
        const json user{{"client", port}, {"key", "tag-1"}, {"secret", secret}};
        const json system{{"pvt", "gateway"}, {"user_info", user.dump()}, {"gateway_info", gateway_info.dump()}};
        const std::string system_text = system.dump();
        ASSERT_EQ(mv_device_import_storage(handle, system_text.data(), system_text.size(), "{}", 2), 0);
        ASSERT_EQ(mv_device_set_credentials(handle, kDeviceId, "dkey", 4, "dsecret", 7), 0);
        {
            std::lock_guard guard(dev->core().lock);
            dev->core().lan_discovery_port = discovery_port;
        }
        ASSERT_EQ(mv_device_setup(handle), 0);
        ASSERT_TRUE(dev->core().pvt_gateway && dev->core().pvt_gateway->running());
        port = static_cast<uint16_t>(dev->core().pvt_gateway->local_port());
    }

    std::string now_query() { return signed_for(secret, clock->system.load() / 1000); }

    // A signed POST to a path through curl; the body of the reply.
    std::string curl_post(const std::string &path, const std::string &body, const std::string &from = "127.0.0.1",
                          std::string query = "")
    {
        if (query.empty())
            query = now_query();
        return run_program({"curl", "-s", "--max-time", "10", "--interface", from, "-X", "POST", "--data-binary", body,
                            "http://127.0.0.1:" + std::to_string(port) + "/" + path + "?" + query});
    }

    // The application answers every order it receives with payload, under the order's mid.
    void answer_orders_with(const std::string &payload)
    {
        stop_answering_ = false;
        answerer_ = std::thread([this, payload] {
            size_t answered = 0;
            while (!stop_answering_) {
                if (rec.order_list().size() > answered) {
                    const auto order = rec.order_list()[answered++];
                    mv_order_reply(handle, order.first.data(), order.first.size(), payload.data(), payload.size());
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    void stop_answering()
    {
        stop_answering_ = true;
        if (answerer_.joinable())
            answerer_.join();
    }
    ~LanDevice() override { stop_answering(); }

private:
    std::atomic<bool> stop_answering_{false};
    std::thread answerer_;
};

} // namespace lantest

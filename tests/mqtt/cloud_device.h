// A new device wired to real peers: the fake cloud provisions it and points it at a private mosquitto,
// an independent libmosquitto observer watches and drives its topics. Time moves only when the test says.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capi/device_registry.h"
#include "cloud_provisioning.h"
#include "core/device_core.h"
#include "fake_cloud.h"
#include "morvane_device.h"
#include "mosquitto_broker.h"
#include "mosquitto_peer.h"
#include "tcp_proxy.h"
#include "temp_folder.h"

namespace cloudtest {

using namespace gptest;

// The values are atomic because device threads read them while the test changes them. The two
// clocks are independent: advancing steady to run out a delay leaves the wall clock alone.
struct ManualClock final : mv::ClockSource {
    std::atomic<int64_t> steady{5'000'000};
    std::atomic<int64_t> system{1'700'000'000'000};
    int64_t steady_ms() const override { return steady; }
    int64_t system_ms() const override { return system; }
};

// What the device hands the application, recorded from the library's callbacks.
struct Recorder {
    // Guards orders, lines and state, which the callbacks use while the test thread reads the
    // results.
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> orders;
    std::vector<std::string> lines; // "TAG|text"
    std::string state = R"({"mode":"normal"})";

    static void on_order(uintptr_t user, const char *mid, const char *payload)
    {
        auto *r = reinterpret_cast<Recorder *>(user);
        std::lock_guard lock(r->mutex);
        r->orders.emplace_back(mid, payload);
    }
    static void on_debug(uintptr_t user, const char *tag, const char *text)
    {
        auto *r = reinterpret_cast<Recorder *>(user);
        std::lock_guard lock(r->mutex);
        r->lines.push_back(std::string(tag) + "|" + text);
    }
    // Returns the length of the state without its terminator, even when the buffer is null or too
    // small, so a caller can learn the size first. Nothing is written unless the whole text fits.
    static int32_t on_fetch(uintptr_t user, char *buffer, size_t capacity)
    {
        auto *r = reinterpret_cast<Recorder *>(user);
        std::lock_guard lock(r->mutex);
        const auto n = static_cast<int32_t>(r->state.size());
        // Strictly greater, to leave room for the terminating zero: the 17-character default state
        // needs a capacity of at least 18.
        if (buffer && capacity > r->state.size())
            std::memcpy(buffer, r->state.c_str(), r->state.size() + 1);
        return n;
    }
    std::vector<std::pair<std::string, std::string>> order_list()
    {
        std::lock_guard lock(mutex);
        return orders;
    }
    // Matches a whole "TAG|text" line exactly, while any_line_contains accepts the text anywhere
    // in a line.
    bool logged(const std::string &line)
    {
        std::lock_guard lock(mutex);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    bool any_line_contains(const std::string &text)
    {
        std::lock_guard lock(mutex);
        return std::any_of(lines.begin(), lines.end(), [&](const std::string &l) { return l.find(text) != l.npos; });
    }
    size_t count_prefix(const std::string &prefix)
    {
        std::lock_guard lock(mutex);
        // rfind with position 0 can only match at the start of the line, which makes it a prefix
        // test.
        return std::count_if(lines.begin(), lines.end(), [&](const std::string &l) { return l.rfind(prefix, 0) == 0; });
    }
};

// Used both to derive the broker's user and password and as the id that provisioning hands to the
// device. The two must agree, or the broker would refuse the device's login.
inline std::string client_id()
{
    return "cl.ab.cd";
}

// SetUp prepares the peers and configures the device but does not start it. Tests call
// mv_device_setup themselves, so they can register more callbacks first or stay offline.
class CloudDevice : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared, and later ones use earlier ones:
    // provisioning and broker need id, dev needs clock, and handle needs dev.
    CloudIdentity id;
    FakeCloud cloud;
    CloudProvisioning provisioning{cloud, id};
    // The device's MQTT user and password as the cloud platform derives them from the registration's client id.
    MosquittoBroker broker{{platform_broker_user(id, client_id()), {"observer", "observer-pw"}}};
    std::unique_ptr<MosquittoPeer> observer;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::string folder;
    std::shared_ptr<mv::MorvaneDevice> dev = mv::MorvaneDevice::create(clock);
    // Tests use the C API through this handle and reach the same object's internals through dev.
    uint64_t handle = mv::DeviceRegistry::instance().register_device(dev);
    Recorder rec;

    // The device publishes under "client" and listens under "server", so topic("api", "client")
    // ends in "/api/client" and carries its requests.
    std::string topic(const std::string &kind, const std::string &direction) const
    {
        return "thing/" + id.product_key + "/" + id.device_key + "/" + kind + "/" + direction;
    }

    void SetUp() override
    {
        folder = gptest::make_temp_folder("mv-cloud");
        ASSERT_TRUE(broker.start()) << broker.error();
        provisioning.point_at(broker.host(), broker.port(), client_id());
        // The observer needs a running broker, and it subscribes before any test starts the
        // device, so the device's first messages are seen too.
        connect_observer();

        ASSERT_EQ(mv_device_set_storage_dir(handle, folder.data(), folder.size()), 0);
        // Joins the pieces into one JSON object: with port 4000, the host value ends in ":4000".
        const std::string system = R"({"host":"127.0.0.1:)" + std::to_string(cloud.port()) + "\"}";
        ASSERT_EQ(mv_device_import_storage(handle, system.data(), system.size(), "{}", 2), 0);
        ASSERT_EQ(mv_device_set_product(handle, id.product_key.data(), id.product_key.size(), id.product_secret.data(),
                                        id.product_secret.size(), "board-1", 7, "linux", 5, "1.2.3", 5),
                  0);
        ASSERT_EQ(mv_device_set_active_code(handle, "AC-1", 4), 0);
        {
            // These fields are shared with the device's threads, so they are written under the
            // core lock. They send activation to the fake cloud and set the exchange time-out to 2
            // s and the pause to 10 ms.
            std::lock_guard guard(dev->core().lock);
            dev->core().cloud.activation_host = cloud.host();
            dev->core().cloud.activation_port = cloud.port();
            dev->core().cloud.exchange_timeout_ms = 2000;
            dev->core().cloud.exchange_pause_ms = 10;
        }
        mv_device_on_debug(handle, &Recorder::on_debug, reinterpret_cast<uintptr_t>(&rec));
        mv_order_on_order(handle, &Recorder::on_order, reinterpret_cast<uintptr_t>(&rec));
        mv_state_on_fetch(handle, &Recorder::on_fetch, reinterpret_cast<uintptr_t>(&rec));
    }

    // The handle is closed first, while the callback targets still exist, and the folder goes
    // last. The error_code overload keeps a failed removal from throwing.
    void TearDown() override
    {
        mv_device_close(handle);
        observer.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    // Replaces any earlier observer, and with it the messages seen so far. The "+" matches every
    // kind of topic, but only in the client direction, so the test's own messages do not come
    // back.
    void connect_observer()
    {
        observer = std::make_unique<MosquittoPeer>("observer");
        ASSERT_TRUE(observer->connect(broker.host(), broker.port(), "observer", "observer-pw"));
        ASSERT_TRUE(observer->subscribe("thing/" + id.product_key + "/" + id.device_key + "/+/client", 1));
    }

    bool wait_state(mv::SysState state, int ms = 10000)
    {
        return wait_until([&] { return dev->sys_state() == state; }, ms);
    }

    // Every message the observer saw on a topic, parsed.
    std::vector<nlohmann::json> seen(const std::string &on)
    {
        std::vector<nlohmann::json> out;
        // Parsing does not throw: a payload that is not JSON becomes a discarded value and still
        // counts as a message.
        for (const auto &m : observer->messages())
            if (m.topic == on)
                out.push_back(nlohmann::json::parse(m.payload, nullptr, false));
        return out;
    }
    // The first message on a topic whose "mid" is mid; null when none came in time.
    nlohmann::json reply_to(const std::string &mid, const std::string &on, int ms = 5000)
    {
        nlohmann::json found;
        wait_until(
            [&] {
                // The object check must come first, because value() throws on anything that is not
                // an object.
                for (auto &m : seen(on))
                    if (m.is_object() && m.value("mid", "") == mid) {
                        found = m;
                        return true;
                    }
                return false;
            },
            ms);
        return found;
    }
    void send(const std::string &kind, const nlohmann::json &envelope)
    {
        ASSERT_TRUE(observer->publish(topic(kind, "server"), envelope.dump(), 1));
    }
    // An order round trip: the library's own answer (or null) under the mid.
    nlohmann::json order(const std::string &mid, const nlohmann::json &data)
    {
        // Use a new mid for each order: reply_to returns the first match, so a repeated mid would
        // find the earlier reply.
        send("order", {{"mid", mid}, {"data", data}});
        return reply_to(mid, topic("order", "client"));
    }
};

} // namespace cloudtest

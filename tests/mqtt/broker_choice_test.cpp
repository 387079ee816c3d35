// The broker choice at set-up, from the stored private-network values.
#include "core/device_core.h"

#include "loopback_server.h"
#include "temp_folder.h"

#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

using namespace mv;
using namespace gptest;

namespace {

// Copies taken from the device, still usable after choose() has closed it and its folder is gone.
// log holds only the PVT_BROKER lines recorded from the choice onwards.
struct Outcome {
    BrokerSettings broker;
    DeviceIdentity identity;
    std::vector<std::string> log;
};

// Builds a fresh device with id 77, product PK and fixed credentials, stores the private-network
// values, runs the broker choice once and returns what it left behind. No connection is set up.
Outcome choose(const std::string &role, const std::string &broker_info, const std::string &user_info,
               const std::string &mode = "platform")
{
    // Declared first and so destroyed last, which keeps the folder in place for as long as the
    // device exists.
    const gptest::TempFolder storage;
    const std::string &dir = storage.path;
    auto dev = MorvaneDevice::create();
    std::mutex m;
    std::vector<std::string> lines;
    // The callback holds references to m and lines and can run on the worker's thread, hence the
    // lock. close() below has to come before these locals go out of scope.
    dev->device.on_debug([&](const std::string &tag, const std::string &text) {
        std::lock_guard lock(m);
        lines.push_back(tag + "|" + text);
    });
    EXPECT_EQ(dev->set_storage_dir(dir), 0);
    EXPECT_EQ(dev->device.set_product("PK", "PS", "t", "p", "1.0"), 0);
    EXPECT_EQ(dev->device.set_credentials(77, "DK", "DS"), 0);
    // An empty role stands for a device that never had a private configuration, so nothing is
    // stored.
    if (!role.empty())
        EXPECT_EQ(dev->device.set_private_config(role, broker_info, user_info), 0);
    dev->device.set_mode(mode);
    dev->load_identity();
    // Marks where the log stands before the choice. The lambda confines the lock to this read,
    // because holding m during the choice would block the debug callback.
    const size_t before = [&] {
        std::lock_guard lock(m);
        return lines.size();
    }();
    dev->choose_broker_mode();
    Outcome out;
    {
        // The broker settings are copied under the core lock, and the block releases it before
        // identity() and close() run.
        std::lock_guard guard(dev->core().lock);
        out.broker = dev->core().broker;
    }
    out.identity = dev->device.identity();
    dev->close(); // the worker has delivered every line by now
    std::lock_guard lock(m);
    for (size_t i = before; i < lines.size(); ++i)
        if (lines[i].rfind("PVT_BROKER|", 0) == 0)
            out.log.push_back(lines[i]);
    return out;
}

} // namespace

// Only the host is given. The port falls back to 1883, and client, key and secret come from the
// device's own id and credentials.
TEST(BrokerChoice, PrivateBrokerDefaults)
{
    auto o = choose("broker", R"({"host":"h"})", "");
    EXPECT_TRUE(o.broker.active);
    EXPECT_EQ(o.broker.port, 1883);
    EXPECT_EQ(o.broker.client, "77");
    EXPECT_EQ(o.broker.key, "DK");
    EXPECT_EQ(o.broker.secret, "DS");
    EXPECT_EQ(o.identity.mode, "private");
    EXPECT_EQ(o.log, std::vector<std::string>{"PVT_BROKER|enter pvt broker mode: h:1883"});
}

// With plat 1 the port defaults to 1982 and reg to "reg", the topic is ignored, and the identity's
// cloud host and port are redirected to the same server.
TEST(BrokerChoice, PrivateServerPlatform)
{
    auto o = choose("broker", R"({"plat":1,"host":"h","topic":"ignored"})",
                    R"({"client":"ignored","key":"k","secret":"s"})");
    EXPECT_TRUE(o.broker.active);
    EXPECT_EQ(o.broker.plat, 1);
    EXPECT_EQ(o.broker.port, 1982);
    EXPECT_EQ(o.broker.reg, "reg");
    EXPECT_EQ(o.broker.topic, "");
    EXPECT_EQ(o.broker.client, "77") << "user_info is not read for the private server";
    EXPECT_EQ(o.identity.cloud_host, "h");
    EXPECT_EQ(o.identity.cloud_port, 1982);
}

// Every occurrence of a placeholder is replaced: with device id 77, "dev-{device}-{device}"
// becomes "dev-77-77", and "{product}.{device}" becomes "PK.77".
TEST(BrokerChoice, HubFormAndUserInfoPlaceholders)
{
    auto o = choose("broker", R"({"plat":"azure","host":"h","port":8883,"reg":"/r","topic":"site/a"})",
                    R"({"client":"dev-{device}-{device}","key":"{product}.{device}","secret":"x"})");
    EXPECT_TRUE(o.broker.hub);
    EXPECT_EQ(o.broker.port, 8883);
    EXPECT_EQ(o.broker.reg, "/r");
    EXPECT_EQ(o.broker.topic, "site/a");
    EXPECT_EQ(o.broker.client, "dev-77-77");
    EXPECT_EQ(o.broker.key, "PK.77");
    EXPECT_EQ(o.broker.secret, "x");
}

TEST(BrokerChoice, CasesThatChangeNothing)
{
    struct Case {
        const char *name;
        const char *role;
        const char *info;
        const char *mode;
    };
    // The last two rows use the same broker info that activates the private broker in the defaults
    // test, so the mode alone makes the difference.
    const Case cases[] = {
        {"no private role", "", "{}", "platform"},
        {"empty broker info", "broker", "{}", "platform"},
        {"numeric plat without host", "broker", R"({"plat":2})", "platform"},
        {"safe mode", "broker", R"({"host":"h"})", "safe"},
        {"config mode", "broker", R"({"host":"h"})", "config"},
    };
    // Each case gets its own device and folder, so nothing stored by one can affect the next.
    for (const auto &c : cases) {
        auto o = choose(c.role, c.info, "", c.mode);
        EXPECT_FALSE(o.broker.active) << c.name;
        EXPECT_EQ(o.identity.mode, c.mode) << c.name;
        EXPECT_TRUE(o.log.empty()) << c.name;
    }
}

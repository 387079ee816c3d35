// The system and network reports of a device.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/device_core.h"
#include "core/system_info.h"
#include "core/text_json.h"
#include "static_host.h"

namespace {

struct SystemInfo : ::testing::Test {
    MvHost &mv = static_host();
    ClockedDevice dev;

    // A negative result becomes a text such as <-3>, so a failed comparison shows the code instead
    // of building a string with a negative length.
    std::string system_info()
    {
        char out[1024];
        const int32_t n = mv.mv_device_get_system_info(dev.handle, out, sizeof out);
        return n < 0 ? "<" + std::to_string(n) + ">" : std::string(out, n);
    }
    template <class Change>
    void change_identity(Change change)
    {
        // The identity is shared with the device's own threads, so it is changed under the core
        // lock. The lock is released on return, before a test calls an export that reads the
        // identity.
        std::lock_guard guard(dev.device->core().lock);
        change(dev.device->core().identity);
    }
};

TEST_F(SystemInfo, ANewDeviceReportsItsDefaultsInNameOrder)
{
    EXPECT_EQ(system_info(), R"({"bench":0,"gateway":0,"id":0,"key":"","master":0,"mode":"platform","network":"wifi",)"
                             R"("sdk":"native-core 0.5.3","secret":"","timezone":"CST-8"})");
}

TEST_F(SystemInfo, PrivateModeAddsTheRoleEvenWhenEmpty)
{
    change_identity([](mv::DeviceIdentity &id) {
        id.mode = "private";
        // Above 2147483647, the largest signed 32-bit value, so an id printed as signed would come
        // out negative.
        id.device_id = 4000000000u;
        id.device_key = "k\xc3\xa9";
    });
    EXPECT_EQ(system_info(),
              "{\"bench\":0,\"gateway\":0,\"id\":4000000000,\"key\":\"k\xc3\xa9\",\"master\":0,\"mode\":\"private\","
              "\"network\":\"wifi\",\"pvt\":\"\",\"sdk\":\"native-core 0.5.3\",\"secret\":\"\",\"timezone\":\"CST-8\"}")
        << "non-ASCII text stays UTF-8";
}

TEST_F(SystemInfo, TheBenchIdKeepsAllItsBitsHere)
{
    // 70000 is 65536 + 4464. The report shows the full number, while the bench id export below
    // keeps the low 16 bits and gives 4464.
    ASSERT_TRUE(dev.device->set_sys_value("bench", "70000"));
    EXPECT_NE(system_info().find(R"("bench":70000,)"), std::string::npos) << system_info();
    uint32_t bench = 0;
    ASSERT_EQ(mv.mv_device_get_bench_id(dev.handle, &bench), 0);
    EXPECT_EQ(bench, 70000u & 0xFFFFu);
}

TEST_F(SystemInfo, ExportConventions)
{
    const std::string text = dev.device->system_info_json();
    const auto n = static_cast<int32_t>(text.size());
    // Filled with x so that the check after the refused call can tell that nothing was written.
    std::vector<char> out(text.size() + 1, 'x');
    EXPECT_EQ(mv.mv_device_get_system_info(dev.handle, nullptr, 0), n);
    // A capacity equal to the text length is one short, since the terminator needs a byte too. The
    // call returns -2 instead of cutting the text.
    EXPECT_EQ(mv.mv_device_get_system_info(dev.handle, out.data(), text.size()), -2);
    EXPECT_EQ(out[0], 'x');
    EXPECT_EQ(mv.mv_device_get_system_info(dev.handle, out.data(), out.size()), n);
    EXPECT_EQ(std::string(out.data()), text);
    // An unknown handle gives -3 even for a size query.
    EXPECT_EQ(mv.mv_device_get_system_info(dev.handle + 1000, nullptr, 0), -3);
    EXPECT_EQ(mv.mv_network_info(dev.handle + 1000, nullptr, 0), -3);

    const int32_t length = mv.mv_network_info(dev.handle, nullptr, 0);
    ASSERT_GT(length, 0);
    // The same rule applies to the network report: length bytes are refused, length + 1 are
    // enough, and the last one becomes the terminator.
    std::vector<char> net(length + 1, 'x');
    EXPECT_EQ(mv.mv_network_info(dev.handle, net.data(), length), -2);
    EXPECT_EQ(mv.mv_network_info(dev.handle, net.data(), net.size()), length);
    EXPECT_EQ(net[length], '\0');

    // A lone FF byte is not UTF-8, so the report cannot be written as JSON. The size query fails
    // as well, because the size is known only once the text is built.
    change_identity([](mv::DeviceIdentity &id) { id.device_secret = "\xff"; });
    EXPECT_EQ(mv.mv_device_get_system_info(dev.handle, nullptr, 0), -100) << "text that is not UTF-8";
}

TEST_F(SystemInfo, NetworkReportNamesThisHostAndItsOwnAddresses)
{
    const mv::json info = mv::json::parse(dev.device->network_info_json());
    ASSERT_EQ(info.size(), 3u);
    // The zeroed array is one byte larger than the size passed on, so the name stays terminated
    // even if gethostname fills all 255 bytes.
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, 255), 0);
    EXPECT_EQ(info["hostname"], host);
    EXPECT_EQ(info["type"], "wifi") << "whatever the interfaces are";
    ASSERT_TRUE(info["ips"].is_array());
    for (const auto &ip : info["ips"]) {
        // Every reported address is one of this host's: a socket can be bound to it.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ASSERT_EQ(::inet_pton(AF_INET, ip.get<std::string>().c_str(), &address.sin_addr), 1) << ip;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port is zero, so the system picks a free one and the result depends on the address
        // alone: bind fails for an address this host does not have.
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0) << ip;
        ::close(fd);
    }
}

TEST(Ipv4Addresses, LoopbackAndOtherFamiliesAreLeftOut)
{
    auto v4 = [](const char *text) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, text, &a.sin_addr);
        return a;
    };
    sockaddr_in lo = v4("127.0.0.1"), lo2 = v4("127.0.1.1"), eth = v4("10.1.2.3"), wlan = v4("192.168.0.9");
    sockaddr_in6 six{};
    six.sin6_family = AF_INET6;
    // All nodes are declared before they are filled, because each one but the last points to the
    // next.
    ifaddrs n5{}, n4{}, n3{}, n2{}, n1{}, n0{};
    // The flags are zero in all nodes, so loopback entries cannot be recognised by IFF_LOOPBACK
    // here.
    n0 = {&n1, const_cast<char *>("lo"), 0, reinterpret_cast<sockaddr *>(&lo), nullptr, nullptr, nullptr};
    n1 = {&n2, const_cast<char *>("eth0"), 0, reinterpret_cast<sockaddr *>(&eth), nullptr, nullptr, nullptr};
    n2 = {&n3, const_cast<char *>("eth0"), 0, reinterpret_cast<sockaddr *>(&six), nullptr, nullptr, nullptr};
    // getifaddrs may list an interface without an address, so the pointer has to be tested before
    // the family is read.
    n3 = {&n4, const_cast<char *>("tun0"), 0, nullptr, nullptr, nullptr, nullptr};
    n4 = {&n5, const_cast<char *>("lo"), 0, reinterpret_cast<sockaddr *>(&lo2), nullptr, nullptr, nullptr};
    n5 = {nullptr, const_cast<char *>("wlan0"), 0, reinterpret_cast<sockaddr *>(&wlan), nullptr, nullptr, nullptr};

    // The two remaining addresses keep the order of the list.
    EXPECT_EQ(mv::ipv4_addresses_from(&n0), (std::vector<std::string>{"10.1.2.3", "192.168.0.9"}));
    // Cuts the list after the loopback node, which leaves a host with nothing to report.
    n0.ifa_next = nullptr;
    EXPECT_TRUE(mv::ipv4_addresses_from(&n0).empty()) << "a host whose only address is 127.0.0.1";
    EXPECT_TRUE(mv::ipv4_addresses_from(nullptr).empty());
}

} // namespace

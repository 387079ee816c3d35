// The socket layer against real loopback peers.
#include "core/socket.h"

#include "reserved_port.h"
#include "scripted_peer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <string>

#include <gtest/gtest.h>

using namespace mv;
using namespace gptest;

namespace {

struct Conn {
    socket_t s;
    explicit Conn(uint16_t port) : s(tcp_connect("127.0.0.1", port, 2000)) {}
    ~Conn() { close_socket(s); }
};

} // namespace

TEST(Socket, RecvReportsCloseTimeoutAndReset)
{
    struct Case {
        const char *name;
        std::vector<Step> script;
        int expect;
    };
    // Each peer first reads a byte the test sends once connected: a reset that came sooner could
    // reach the connect itself, which then rightly fails.
    const Case cases[] = {
        {"peer closed", {steps::read_bytes(1), steps::close()}, 0},
        {"no data in time", {steps::read_bytes(1), steps::hold()}, -2},
        {"reset", {steps::read_bytes(1), steps::reset()}, -1},
    };
    for (const auto &c : cases) {
        ScriptedPeer peer(c.script);
        Conn conn(peer.port());
        ASSERT_NE(conn.s, kNoSocket) << c.name;
        ASSERT_TRUE(send_all(conn.s, "x", 1, 1000)) << c.name;
        // The short wait is for the held case only; a busy machine may take longer than that to
        // run the peer's close or reset.
        if (c.expect != -2)
            ASSERT_TRUE(peer.wait_finished(1)) << c.name;
        char buf[16];
        EXPECT_EQ(recv_with_timeout(conn.s, buf, sizeof buf, 150), c.expect) << c.name;
    }
}

TEST(Socket, ConnectGivesBlockingNoDelaySocketAndReceivesData)
{
    ScriptedPeer peer({steps::read_bytes(4), steps::send("pong"), steps::wait_closed()});
    Conn conn(peer.port());
    ASSERT_NE(conn.s, kNoSocket);
    EXPECT_EQ(::fcntl(conn.s, F_GETFL) & O_NONBLOCK, 0);
    int nodelay = 0;
    socklen_t len = sizeof nodelay;
    ASSERT_EQ(::getsockopt(conn.s, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_EQ(nodelay, 1);
    EXPECT_EQ(::fcntl(conn.s, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

    ASSERT_TRUE(send_all(conn.s, "ping", 4, 1000));
    char buf[16];
    ASSERT_EQ(recv_with_timeout(conn.s, buf, sizeof buf, 2000), 4);
    EXPECT_EQ(std::string(buf, 4), "pong");
    EXPECT_TRUE(send_all(conn.s, nullptr, 0, 0)) << "an empty send needs no wait";
}

TEST(Socket, ConnectFailuresGiveMinusOne)
{
    ReservedPort reserved; // nothing listens there, and nothing can start to
    const uint16_t port = reserved.port();
    ASSERT_NE(port, 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(tcp_connect("127.0.0.1", port, 2000), kNoSocket);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1)) << "a refusal must not wait";
    EXPECT_EQ(tcp_connect("no-such-host.invalid", 80, 500), kNoSocket);
}

TEST(Socket, SendToResetPeerFailsWithoutSignal)
{
    // SIGPIPE keeps its default action here: a send without MSG_NOSIGNAL would end the test process.
    // The peer resets only once the connection is known to be up (see above).
    ScriptedPeer peer({steps::read_bytes(1), steps::reset()});
    Conn conn(peer.port());
    ASSERT_NE(conn.s, kNoSocket);
    ASSERT_TRUE(send_all(conn.s, "x", 1, 1000));
    ASSERT_TRUE(peer.wait_finished(1));
    std::string block(64 * 1024, 'x');
    bool failed = false;
    for (int i = 0; i < 200 && !failed; ++i)
        failed = !send_all(conn.s, block.data(), block.size(), 500);
    EXPECT_TRUE(failed) << "sending to a reset connection kept succeeding";
    // After the reset is known, further sends fail with EPIPE, the case that raises the signal.
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(send_all(conn.s, "x", 1, 100));
    char buf[4];
    EXPECT_LT(recv_with_timeout(conn.s, buf, sizeof buf, 100), 1);
}

TEST(Socket, ListenAcceptAndPortChoice)
{
    uint16_t port = 0;
    socket_t l = tcp_listen(port);
    ASSERT_NE(l, kNoSocket);
    EXPECT_NE(port, 0) << "port 0 must be replaced by the chosen port";

    EXPECT_EQ(accept_with_timeout(l, 50), kNoSocket) << "nothing connected yet";
    socket_t c = tcp_connect("127.0.0.1", port, 1000);
    ASSERT_NE(c, kNoSocket);
    socket_t a = accept_with_timeout(l, 1000);
    ASSERT_NE(a, kNoSocket);
    EXPECT_TRUE(send_all(a, "hi", 2, 1000));
    char buf[4];
    EXPECT_EQ(recv_with_timeout(c, buf, sizeof buf, 1000), 2);

    // A given port is kept as it is.
    uint16_t fixed = port;
    close_socket(l);
    socket_t l2 = tcp_listen(fixed);
    EXPECT_EQ(fixed, port);

    socket_t twice = a;
    close_socket(twice);
    EXPECT_EQ(twice, kNoSocket);
    close_socket(twice); // a second close leaves it alone
    EXPECT_EQ(twice, kNoSocket);
    close_socket(c);
    close_socket(l2);
}

TEST(Socket, ShutdownWakesABlockedReader)
{
    ScriptedPeer peer({steps::hold()});
    Conn conn(peer.port());
    ASSERT_NE(conn.s, kNoSocket);
    std::atomic<bool> reading{false};
    std::atomic<int> result{99};
    auto t0 = std::chrono::steady_clock::now();
    std::thread reader([&] {
        char buf[4];
        reading = true;
        result = recv_with_timeout(conn.s, buf, sizeof buf, 10000);
    });
    ASSERT_TRUE(wait_until([&] { return reading.load(); }));
    shutdown_socket(conn.s);
    reader.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST(Socket, UdpDatagramsCarryTheirSender)
{
    socket_t a = udp_bind(0);
    ASSERT_NE(a, kNoSocket);
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(a, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    const uint16_t port_a = ntohs(addr.sin_port);

    socket_t b = udp_bind(0);
    ASSERT_NE(b, kNoSocket);
    ASSERT_EQ(::getsockname(b, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    const uint16_t port_b = ntohs(addr.sin_port);

    EXPECT_FALSE(sendto_ipv4(b, "x", 1, "localhost", port_a)) << "only dotted IPv4 text is taken";
    EXPECT_FALSE(sendto_ipv4(b, "x", 1, "::1", port_a));
    ASSERT_TRUE(sendto_ipv4(b, "hello", 5, "127.0.0.1", port_a));

    char buf[16];
    std::string from = "unchanged";
    uint16_t from_port = 0;
    ASSERT_EQ(recvfrom_with_timeout(a, buf, sizeof buf, 1000, from, from_port), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(from, "127.0.0.1");
    EXPECT_EQ(from_port, port_b);
    EXPECT_EQ(recvfrom_with_timeout(a, buf, sizeof buf, 30, from, from_port), -2);
    close_socket(a);
    close_socket(b);
}

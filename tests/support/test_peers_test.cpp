// The shared test peers against independent clients (raw sockets, mosquitto_pub).
#include "fake_cloud.h"
#include "mosquitto_broker.h"
#include "loopback_socket.h"
#include "scripted_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace gptest;

namespace {

// A raw client: connect, send, read until the peer closes.
std::string exchange(uint16_t port, const std::string &bytes)
{
    // A failed connection gives a text that no expected answer contains, so the comparison in the
    // test fails and shows the reason.
    const int fd = connect_loopback(port);
    if (fd < 0)
        return "connect failed";
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[4096];
    ssize_t n;
    // Only the peer's close or an error ends this loop, so a peer that keeps the connection open
    // would block the test here.
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
        out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

// Publishes one message with the given login. At QoS 1 mosquitto_pub waits for the broker's
// acknowledgement, so a result of 0 means the broker took the message, not just that it was sent.
int pub(const MosquittoBroker &b, const std::string &user, const std::string &pass)
{
    std::string out;
    return run_program({"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(b.port()), "-u", user, "-P",
                        pass, "-t", "t/x", "-m", "hello", "-q", "1"},
                       &out);
}

} // namespace

TEST(MosquittoBroker, AcceptsOnlyItsUsersAndRestartsOnTheSamePort)
{
    MosquittoBroker broker(std::vector<BrokerUser>{{"dev.one", "s3cret"}, {"other", "pw"}});
    ASSERT_TRUE(broker.start()) << broker.error();
    // 1883 is the standard MQTT port, where a broker of the system may already be listening.
    EXPECT_NE(broker.port(), 1883);
    EXPECT_EQ(pub(broker, "dev.one", "s3cret"), 0) << broker.log();
    EXPECT_EQ(pub(broker, "other", "pw"), 0);
    EXPECT_NE(pub(broker, "dev.one", "wrong"), 0);

    // Kept before the kill, to show that the second start returns to the same port and clients can
    // reconnect without new settings.
    const auto port = broker.port();
    broker.kill();
    EXPECT_NE(pub(broker, "dev.one", "s3cret"), 0) << "a killed broker still answers";
    ASSERT_TRUE(broker.start()) << broker.error();
    EXPECT_EQ(broker.port(), port);
    EXPECT_EQ(pub(broker, "dev.one", "s3cret"), 0);
    ASSERT_TRUE(broker.restart()) << broker.error();
    EXPECT_EQ(pub(broker, "dev.one", "s3cret"), 0);
}

TEST(ScriptedPeer, RecordsWhatArrivesAndSendsItsScript)
{
    ScriptedPeer peer({steps::read_bytes(5), steps::send("world"), steps::close()});
    EXPECT_EQ(exchange(peer.port(), "hello"), "world");
    // The client can see the close before the peer's handler has ended, so the record is read only
    // after one connection has finished.
    ASSERT_TRUE(peer.wait_finished(1));
    EXPECT_EQ(peer.received(0), "hello");
    // The explicit length 4 keeps the zero byte; from the bare literal the string would end after
    // 20 02.
    EXPECT_EQ(hex_bytes("20 02 00 05"), std::string("\x20\x02\x00\x05", 4));
    EXPECT_EQ(to_hex(std::string("\xc8\x01", 2)), "c8 01");
}

TEST(FakeCloud, RecordsRequestsAndRepliesFromItsScript)
{
    FakeCloud cloud;
    // Both replies match the same path. The single one is used up by the first request, and the
    // standing one answers the second with 500.
    cloud.reply_once("/active/", {200, {{"X-Test", "1"}}, R"({"code":0})", 0, {}});
    cloud.reply("/active/", {500, {}, "later", 0, {}});

    auto first =
        exchange(cloud.port(), "POST /active/?a=1&b=x%20y HTTP/1.1\r\nHost: h:1\r\nContent-Type: application/json\r\n"
                               "Content-Length: 2\r\n\r\n{}");
    EXPECT_NE(first.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << first;
    EXPECT_NE(first.find("X-Test: 1\r\n"), std::string::npos);
    EXPECT_NE(first.find("\r\n\r\n{\"code\":0}"), std::string::npos);
    auto second = exchange(cloud.port(), "GET /active/ HTTP/1.1\r\nHost: h:1\r\n\r\n");
    EXPECT_NE(second.find("HTTP/1.1 500"), std::string::npos) << second;
    // A path without a scripted reply gets 404, yet it is recorded too, which makes the count
    // below three.
    auto missing = exchange(cloud.port(), "GET /nope HTTP/1.1\r\nHost: h:1\r\n\r\n");
    EXPECT_NE(missing.find("HTTP/1.1 404"), std::string::npos);

    auto reqs = cloud.requests();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/active/");
    // The query is kept as sent, while param() decodes it: x%20y becomes "x y".
    EXPECT_EQ(reqs[0].query, "a=1&b=x%20y");
    EXPECT_EQ(reqs[0].param("b"), "x y");
    // Sent as Content-Type and looked up in lower case, so this also checks that header names
    // ignore case.
    EXPECT_EQ(reqs[0].header("content-type"), "application/json");
    EXPECT_EQ(reqs[0].body, "{}");
    EXPECT_EQ(reqs[1].method, "GET");
    EXPECT_FALSE(reqs[1].has_header("Content-Length"));
}

// The MQTT client against a scripted peer doing what a conforming broker never does.
#include "connection/mqtt_client.h"
#include "connection/mqtt_packet.h"

#include "client_events.h"
#include "scripted_peer.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include <gtest/gtest.h>

using namespace mv;
using namespace gptest;
using Clock = std::chrono::steady_clock;

namespace {

// Short waits that let the failure cases run in well under the test limits. The third value, 300,
// is the one EndsAWaitingSubscribe raises to 10000. The fourth is the 300 ms that the keep-alive
// test allows an unanswered ping.
const MqttTimings kFast{2000, 2000, 300, 300, 50, 500};
const std::string kConnackOk = hex_bytes("20 02 00 00");

// Bytes that arrive together with the CONNACK never reach the reader, so scripted peers send their
// test bytes only after the client's first PUBLISH has shown that its reader runs.
bool handshake(PeerConnection &c)
{
    // The chain stops at the first failed step. The last read takes the client's first PUBLISH, so
    // a test that uses this must publish something after connect() or its script never goes on.
    return c.read_mqtt_packet() && c.send(kConnackOk) && c.read_mqtt_packet();
}

using Events = ClientEvents;

bool connect(MqttClient &c, uint16_t port, uint16_t keepalive = 60)
{
    // The fixed strings give CONNECT a known size: 10 header bytes plus 5 for the client id, 8 and
    // 6 for the will, 6 for the user and 6 for the password make 41. Changing one of them changes
    // the bytes expected in RefusalsAndSilenceFail.
    return c.connect("127.0.0.1", port, "cid", "user", "pass", "will/t", "gone", keepalive);
}

// Answers CONNECT, then each SUBSCRIBE with a SUBACK built from its packet id; then holds the connection.
LoopbackServer::Handler broker_with_suback(std::function<std::string(uint16_t id)> suback)
{
    // The builder is captured by value because the returned handler outlives this function's
    // parameter.
    return [suback](PeerConnection &c) {
        if (!c.read_mqtt_packet() || !c.send(kConnackOk))
            return;
        std::string sub;
        while (c.read_mqtt_packet(&sub, 10000)) {
            MqttPacket p;
            size_t used;
            // The type sits in the upper four bits of the first byte, and 8 is SUBSCRIBE.
            // Requiring a complete packet first also guarantees that sub[0] exists.
            if (parse_mqtt_packet(sub, p, used) == MqttParse::packet && (static_cast<uint8_t>(sub[0]) >> 4) == 8) {
                // Bytes 2 and 3 hold the packet id only while the remaining length fits in one
                // byte, that is, below 128. The four one-letter filters used below need 2 + 4 * 4
                // = 18. Longer lists would shift the id.
                uint16_t id = static_cast<uint16_t>((static_cast<uint8_t>(sub[2]) << 8) | static_cast<uint8_t>(sub[3]));
                c.send(suback(id));
            }
            sub.clear();
        }
    };
}

std::string suback(uint16_t id, const char *codes)
{
    // The packet id goes out high byte first. Braces matter here: they build a string of exactly
    // these two characters.
    std::string body{static_cast<char>(id >> 8), static_cast<char>(id & 0xFF)};
    body += hex_bytes(codes);
    // For id 1 and codes "01 80" the result is 90 04 00 01 01 80. With no codes the length is 2
    // and the packet ends after the id.
    return std::string(1, '\x90') + encode_remaining_length(body.size()) + body;
}

} // namespace

TEST(MqttClientConnect, RefusalsAndSilenceFail)
{
    {
        // Written by the peer's handler while the test body runs, hence atomic. It is declared
        // before the peer so that it is still alive when the peer is destroyed.
        std::atomic<bool> closed{false};
        ScriptedPeer peer([&](PeerConnection &c) {
            if (c.read_mqtt_packet() && c.send(hex_bytes("20 02 00 05")))
                closed = c.wait_closed(2000);
        });
        MqttClient client(kFast);
        EXPECT_FALSE(connect(client, peer.port())) << "CONNACK 5 refuses";
        EXPECT_FALSE(client.is_connected());
        // The handler waits up to 2000 ms for the close, so this longer wait lets it store its
        // result before closed is read.
        ASSERT_TRUE(peer.wait_finished(1, 3000));
        EXPECT_TRUE(closed) << "the refused socket was left open";
        // 29 is the remaining length 41, followed by the name "MQTT" and level 4. Flags c6 are
        // user 80, password 40, will 04 and clean session 02, and 00 3c is the keep-alive of 60
        // seconds.
        EXPECT_EQ(to_hex(peer.received(0).substr(0, 12)), "10 29 00 04 4d 51 54 54 04 c6 00 3c");
    }
    {
        ScriptedPeer peer({steps::read_mqtt(), steps::hold()});
        MqttClient client(kFast);
        auto t0 = Clock::now();
        EXPECT_FALSE(connect(client, peer.port())) << "silence after CONNECT";
        EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1500));
    }
    {
        // A CONNACK too short to carry a return code is no acceptance.
        ScriptedPeer peer({steps::read_mqtt(), steps::send(hex_bytes("20 00")), steps::hold()});
        MqttClient client(kFast);
        EXPECT_FALSE(connect(client, peer.port()));
    }
    {
        // Packets before the CONNACK are skipped.
        ScriptedPeer peer({steps::read_mqtt(), steps::send(hex_bytes("d0 00") + kConnackOk), steps::hold()});
        MqttClient client(kFast);
        EXPECT_TRUE(connect(client, peer.port()));
        EXPECT_TRUE(client.is_connected());
    }
}

TEST(MqttClientSubscribe, SubackDecides)
{
    struct Case {
        const char *name;
        std::function<std::string(uint16_t)> reply;
        bool granted;
    };
    // In "one refused" the code 80 is a failure, and a single one fails the whole call. A SUBACK
    // with a foreign id must not be taken as the answer, so that call fails although the code in
    // it grants.
    const Case cases[] = {
        {"all granted", [](uint16_t id) { return suback(id, "01 01 01 01"); }, true},
        {"one refused", [](uint16_t id) { return suback(id, "01 80"); }, false},
        {"no return codes", [](uint16_t id) { return suback(id, ""); }, false},
        {"another packet id", [](uint16_t id) { return suback(static_cast<uint16_t>(id + 1), "01"); }, false},
    };
    for (const auto &c : cases) {
        ScriptedPeer peer(broker_with_suback(c.reply));
        MqttClient client(kFast);
        ASSERT_TRUE(connect(client, peer.port())) << c.name;
        // One call carries four filters, yet a reply with four granting codes is the only one here
        // that succeeds.
        EXPECT_EQ(client.subscribe({"a", "b", "c", "d"}), c.granted) << c.name;
    }
    MqttClient idle(kFast);
    EXPECT_FALSE(idle.subscribe({"a"})) << "not connected";
}

TEST(MqttClientSubscribe, PacketIdsCountUpFromOne)
{
    // The handler refers to both objects, so they are declared before the peer and outlive it.
    std::vector<uint16_t> ids;
    std::mutex m;
    ScriptedPeer peer(broker_with_suback([&](uint16_t id) {
        std::lock_guard lock(m);
        // The id is recorded before the SUBACK is returned for sending. Once subscribe() has
        // succeeded, its id is therefore already in the list.
        ids.push_back(id);
        return suback(id, "01");
    }));
    MqttClient client(kFast);
    ASSERT_TRUE(connect(client, peer.port()));
    EXPECT_TRUE(client.subscribe({"a"}));
    EXPECT_TRUE(client.subscribe({"b"}));
    // The comparison below still finds just 1 and 2, so the refused call must not send a SUBSCRIBE
    // of its own.
    EXPECT_FALSE(client.subscribe({})) << "an empty list is refused";
    std::lock_guard lock(m);
    EXPECT_EQ(ids, (std::vector<uint16_t>{1, 2}));
}

TEST(MqttClientReceive, PublishesReachOnMessageAndQos1IsAcknowledged)
{
    // 195 is chosen for the length: 2 bytes of topic length, 3 of "a/b" and 195 of payload make
    // 200, the value written as c8 01.
    const std::string long_payload(195, 'x');
    ScriptedPeer peer([&](PeerConnection &c) {
        if (!handshake(c))
            return;
        // Remaining length 200 (C8 01), sent in two pieces.
        std::string big = hex_bytes("30 c8 01 00 03") + "a/b" + long_payload;
        // The cut falls after 30 c8, in the middle of the remaining length, so the reader must
        // keep the partial header until the rest comes.
        c.send(big.substr(0, 2));
        c.send(big.substr(2));
        c.send(hex_bytes("32 08 00 01 74 12 34 68 69 21")); // QoS 1, id 1234
        c.hold();
    });
    Events ev;
    MqttClient client(kFast);
    ev.attach(client);
    ASSERT_TRUE(connect(client, peer.port()));
    // This PUBLISH is the second packet handshake() waits for. Without it the peer would send none
    // of its test bytes.
    ASSERT_TRUE(client.publish("go", ""));
    ASSERT_TRUE(wait_until([&] { return ev.count() == 2; }));
    {
        std::lock_guard lock(ev.mutex);
        // The reader may still be adding messages, so they are read under the mutex. The inner
        // block releases it before the wait that follows.
        EXPECT_EQ(ev.messages[0], std::make_pair(std::string("a/b"), long_payload));
        EXPECT_EQ(ev.messages[1], std::make_pair(std::string("t"), std::string("hi!")));
    }
    // The acknowledgement can reach the peer later than the message reaches the callback, so it
    // gets its own wait. 40 02 is a PUBACK, and 12 34 repeats the id received.
    ASSERT_TRUE(wait_until([&] { return peer.received(0).find(hex_bytes("40 02 12 34")) != std::string::npos; }))
        << to_hex(peer.received(0));
}

TEST(MqttClientReceive, BadLengthIsDiscardedAndTheConnectionGoesOn)
{
    ScriptedPeer peer([&](PeerConnection &c) {
        if (!handshake(c))
            return;
        c.send(hex_bytes("30 80 80 80 80 01 00 01 61")); // a fourth length byte with 0x80
        // Every later PUBLISH of the client is echoed. An echo that shares a read with the bad bytes is
        // dropped with them, so the client asks again until one comes through.
        std::string after;
        // The loop ends when a read fails, for instance after the client has closed, and that ends
        // the handler.
        while (c.read_mqtt_packet(&after)) {
            c.send(build_publish("back", "echo"));
            after.clear();
        }
    });
    Events ev;
    MqttClient client(kFast);
    ev.attach(client);
    ASSERT_TRUE(connect(client, peer.port()));
    ASSERT_TRUE(client.publish("go", ""));
    bool echoed = false;
    // Up to 50 tries of 100 ms give about 5 seconds. The publish inside must succeed each time,
    // which also shows that the connection is still usable.
    for (int i = 0; i < 50 && !echoed; ++i) {
        ASSERT_TRUE(client.publish("up", "1"));
        echoed = wait_until([&] { return ev.count() >= 1; }, 100);
    }
    ASSERT_TRUE(echoed) << "nothing got through after the bad length";
    EXPECT_TRUE(client.is_connected());
    EXPECT_EQ(ev.lost.load(), 0);
    std::lock_guard lock(ev.mutex);
    // Whatever was buffered with the bad length is dropped; what came later is a clean packet.
    EXPECT_EQ(ev.messages.back().first, "back");
}

TEST(MqttClientReceive, OversizedPacketIsSkippedAndTheConnectionGoesOn)
{
    // A PUBLISH of 1 MiB + 10 bytes (over the packet limit), then a small one.
    const size_t oversized = 1048576 + 10;
    ScriptedPeer peer([&](PeerConnection &c) {
        if (!handshake(c))
            return;
        // The length bytes are read low part first: 0a is 10, 80 adds nothing, and 40 is 64 *
        // 16384 = 1048576. Together they announce 1048586.
        std::string big = hex_bytes("30 8a 80 40 00 01 61"); // remaining length 1048586, topic "a"
        // The topic length and "a" already fill 3 bytes of the announced size. One byte more or
        // less would make the client look for the next packet at the wrong place.
        big.append(oversized - 3, 'x');
        c.send(big);
        c.send(build_publish("back", "after"));
        c.hold();
    });
    Events ev;
    MqttClient client(kFast);
    ev.attach(client);
    ASSERT_TRUE(connect(client, peer.port()));
    ASSERT_TRUE(client.publish("go", ""));
    ASSERT_TRUE(wait_until([&] { return ev.count() >= 1; })) << "the packet after the oversized one arrived";
    EXPECT_TRUE(client.is_connected());
    EXPECT_EQ(ev.lost.load(), 0);
    std::lock_guard lock(ev.mutex);
    EXPECT_EQ(ev.messages.back().first, "back");
}

TEST(MqttClientKeepalive, PingGoesOutAndAMissingAnswerLosesTheConnection)
{
    for (bool answer : {true, false}) {
        std::atomic<int> pings{0};
        ScriptedPeer peer([&](PeerConnection &c) {
            if (!c.read_mqtt_packet() || !c.send(kConnackOk))
                return;
            std::string p;
            while (c.read_mqtt_packet(&p, 5000)) {
                // The whole packet must be the two PINGREQ bytes, so other traffic is not counted
                // as a ping.
                if (p == kMqttPingreqBytes) {
                    ++pings;
                    if (answer)
                        c.send(hex_bytes("d0 00"));
                }
                p.clear();
            }
        });
        Events ev;
        MqttClient client(kFast);
        ev.attach(client);
        auto t0 = Clock::now();
        // A keep-alive of 1 second replaces the default 60, so that pings fall due within the
        // test's waits.
        ASSERT_TRUE(connect(client, peer.port(), 1));
        if (answer) {
            ASSERT_TRUE(wait_until([&] { return pings.load() >= 2; }, 5000));
            auto first_two = Clock::now() - t0;
            // Two pings one second apart need about 2000 ms, and 100 ms is left for timer
            // tolerance. The clock starts before connect(), so slow connecting can only lengthen
            // the measured time.
            EXPECT_GE(first_two, std::chrono::milliseconds(1900)) << "pings came before the keep-alive was due";
            EXPECT_TRUE(client.is_connected());
            EXPECT_EQ(ev.lost.load(), 0);
        } else {
            ASSERT_TRUE(wait_until([&] { return ev.lost.load() == 1; }, 5000));
            auto lost_after = Clock::now() - t0;
            // One unanswered ping is enough to lose the connection. The client does not send a
            // second one first.
            EXPECT_EQ(pings.load(), 1);
            EXPECT_GE(lost_after, std::chrono::milliseconds(1300)) << "ping at 1 s, then 300 ms without answer";
            EXPECT_FALSE(client.is_connected());
        }
    }
}

TEST(MqttClientDisconnect, SaysGoodbyeOnlyWhenConnected)
{
    {
        ScriptedPeer peer({steps::read_mqtt(), steps::send(kConnackOk), steps::wait_closed(5000)});
        Events ev;
        MqttClient client(kFast);
        ev.attach(client);
        ASSERT_TRUE(connect(client, peer.port()));
        client.disconnect();
        // The peer's script must have ended before its bytes are read, otherwise the goodbye could
        // still be on its way.
        ASSERT_TRUE(peer.wait_finished(1));
        const std::string got = peer.received(0);
        // The last two bytes are the DISCONNECT packet, so nothing may follow it on the
        // connection.
        EXPECT_EQ(to_hex(got.substr(got.size() - 2)), "e0 00");
        EXPECT_EQ(ev.lost.load(), 0) << "a requested disconnect is no loss";
        client.disconnect(); // harmless a second time
    }
    {
        ScriptedPeer peer({steps::read_mqtt(), steps::send(kConnackOk), steps::close()});
        Events ev;
        MqttClient client(kFast);
        ev.attach(client);
        ASSERT_TRUE(connect(client, peer.port()));
        // Here the peer closes first. The client must notice this by itself, since the test makes
        // no call that would reveal it.
        ASSERT_TRUE(wait_until([&] { return ev.lost.load() == 1; }));
        EXPECT_FALSE(client.is_connected());
        client.disconnect();
        EXPECT_EQ(ev.lost.load(), 1) << "disconnect after a loss reports nothing again";
    }
}

TEST(MqttClientDisconnect, EndsAWaitingSubscribe)
{
    ScriptedPeer peer({steps::read_mqtt(), steps::send(kConnackOk), steps::hold()});
    // With 10000 as the third value, a subscribe() that sat out its wait would break the 5 second
    // bound below. The peer holds without a SUBACK, so an answer cannot end the wait either.
    MqttClient client(MqttTimings{2000, 2000, 10000, 300, 50, 500});
    ASSERT_TRUE(connect(client, peer.port()));
    std::atomic<bool> done{false};
    auto t0 = Clock::now();
    // subscribe() blocks its caller, so it runs on a second thread while this one disconnects.
    std::thread sub([&] {
        EXPECT_FALSE(client.subscribe({"a"}));
        done = true;
    });
    ASSERT_TRUE(wait_until([&] { return peer.received(0).size() > 40; })); // the SUBSCRIBE arrived
    client.disconnect();
    // Joining comes before the time check because the elapsed time must include the return of
    // subscribe().
    sub.join();
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
}

TEST(MqttClientReconnect, ANewConnectReplacesTheOld)
{
    ScriptedPeer peer({steps::read_mqtt(), steps::send(kConnackOk), steps::hold()});
    Events ev;
    MqttClient client(kFast);
    ev.attach(client);
    ASSERT_TRUE(connect(client, peer.port()));
    ASSERT_TRUE(connect(client, peer.port()));
    // The script holds the first connection open, so it finishes here because the client ended
    // that connection during the second connect().
    ASSERT_TRUE(peer.wait_finished(1)) << "the first connection was not ended";
    // Index 0 is the replaced connection. It must end with a DISCONNECT, and the check on lost
    // below shows that replacing it is not reported as a loss.
    EXPECT_EQ(to_hex(peer.received(0).substr(peer.received(0).size() - 2)), "e0 00");
    EXPECT_TRUE(client.is_connected());
    EXPECT_EQ(ev.lost.load(), 0);
}

// The long connection over raw TCP lines and over WebSocket (a real client, and hand-made frames for the
// malformed cases).
#include "lan_device.h"

#include <condition_variable>
#include "lan/websocket_codec.h"

namespace {

using namespace lantest;

// A raw TCP peer that reads the device's lines.
struct LineClient {
    int fd = -1;
    // Bytes received after the last returned line. They stay here between calls, so two answers
    // that arrive in one receive are still handed out one by one.
    std::string pending;

    explicit LineClient(uint16_t port) : fd(connect_from("127.0.0.1", port)) {}
    ~LineClient()
    {
        if (fd >= 0)
            ::close(fd);
    }
    bool send(const std::string &text) { return send_text(fd, text); }
    // The next line, or "<closed>" / "<timeout>".
    std::string line(int timeout_ms = 5000)
    {
        // One deadline covers the whole call. Each pass waits only for the time left, so a peer
        // that sends a line in pieces cannot stretch the wait past timeout_ms.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const size_t end = pending.find('\n');
            if (end != std::string::npos) {
                std::string l = pending.substr(0, end);
                pending.erase(0, end + 1);
                return l;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // This must come before the receive: the cast cuts less than a millisecond to 0, and a
            // zero SO_RCVTIMEO means waiting without limit.
            if (left.count() <= 0)
                return "<timeout>";
            bool closed = false;
            pending += read_all_once(static_cast<int>(left.count()), closed);
            // A full line that came together with the end of the connection is returned first; the
            // next call then reports the end. A last piece without a newline is not returned as a
            // line.
            if (closed && pending.find('\n') == std::string::npos)
                return "<closed>";
        }
    }
    std::string read_all_once(int timeout_ms, bool &closed)
    {
        // The socket option wants seconds and microseconds apart: 1500 ms becomes 1 s and 500000
        // us. It is set on every call because the time left shrinks.
        timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // A receive of 0 bytes is an orderly end, and an error such as a reset counts as closed
        // too. EAGAIN and EWOULDBLOCK only say that the timeout ran out with the connection still
        // open.
        closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
};

class TcpConnection : public LanDevice {
protected:
    void SetUp() override
    {
        LanDevice::SetUp();
        start(json{{"proto", "tcp"}});
    }
    std::string auth() { return R"({"action":"auth",)" + auth_members() + "}\n"; }
    std::string auth_members()
    {
        // The timestamp comes from the test's clock, in whole seconds, so the signature stays in
        // step with the device however far a test has advanced the time.
        const int64_t ts = clock->system.load() / 1000;
        return R"("sign":")" + md5_text(secret + "." + std::to_string(ts)) + R"(","ts":)" + std::to_string(ts);
    }
};

TEST_F(TcpConnection, SignedInPeerSendsOrdersAndReceivesEvents)
{
    answer_orders_with(R"({"shown":true})");
    LineClient peer(port);
    ASSERT_TRUE(peer.send(auth()));
    EXPECT_EQ(peer.line(), R"({"action":"auth","code":200,"msg":"ok"})");
    // The carriage return before the newline is accepted as part of the line end, not as part of
    // the JSON.
    ASSERT_TRUE(peer.send("{\"action\":\"ping\"}\r\n"));
    EXPECT_EQ(peer.line(), R"({"action":"pong"})");

    ASSERT_TRUE(peer.send(R"({"action":"order","mid":"o1","data":{"text":"x"}})"
                          "\n"));
    const json reply = json::parse(peer.line());
    EXPECT_EQ(reply["action"], "order");
    EXPECT_EQ(reply["mid"], "o1");
    EXPECT_EQ(reply["code"], 200);
    // The outer "data" belongs to the reply's envelope; what the order handler answered sits one
    // level further in.
    EXPECT_EQ(reply["data"]["data"], json::parse(R"({"shown":true})"));

    // No action is an order; replies name it so.
    ASSERT_TRUE(peer.send(R"({"mid":"o2","data":{}})"
                          "\n"));
    EXPECT_EQ(json::parse(peer.line())["action"], "order");

    // A mid may have at most 8 characters. This one has 9, and the refusal leaves the mid out
    // instead of echoing it.
    ASSERT_TRUE(peer.send(R"({"action":"order","mid":"123456789","data":{}})"
                          "\n"));
    EXPECT_EQ(peer.line(), R"({"action":"order","code":400,"msg":"wrong mid"})");
    ASSERT_TRUE(peer.send(R"({"action":"config"})"
                          "\n"));
    // The request had no mid, so the device makes one up, 8 characters long. Its value is not
    // predictable, which is why only the size is checked.
    const json missing = json::parse(peer.line());
    EXPECT_EQ(missing["msg"], "missing data");
    EXPECT_EQ(missing["mid"].get<std::string>().size(), 8u);
    ASSERT_TRUE(peer.send(R"({"action":"pong"})"
                          "\n"));
    EXPECT_EQ(peer.line(), R"({"action":"pong","code":400,"msg":"unknown action"})");

    // An event of the device goes to the signed-in peer, its data as JSON or as a text.
    EXPECT_TRUE(dev->publish(2, R"({"name":"shown"})", "e1", 0));
    // The whole line is compared as text, so the members have to come in alphabetical order,
    // whatever order the device sets them in.
    EXPECT_EQ(peer.line(), R"({"action":"event","data":{"name":"shown"},"mid":"e1"})");
    EXPECT_TRUE(dev->publish(2, "plain words", "e2", 0));
    EXPECT_EQ(peer.line(), R"({"action":"event","data":"plain words","mid":"e2"})");
}

TEST_F(TcpConnection, PingsWhileQuietAndEndsAfterTwoMinutes)
{
    LineClient peer(port);
    ASSERT_TRUE(peer.send(auth()));
    // The sign-in has to be confirmed before the clock moves, or the much shorter limits for peers
    // that have not signed in would end the connection first.
    ASSERT_EQ(json::parse(peer.line())["code"], 200);
    clock->advance(30'001);
    EXPECT_EQ(peer.line(), R"({"action":"ping"})");
    // Together with the first step this makes 120,001 ms since the peer last sent something, just
    // past two minutes. The device's own ping does not restart that count.
    clock->advance(90'000);
    EXPECT_EQ(peer.line(), "<closed>");
}

TEST_F(TcpConnection, ConnectionsThatBreakTheRulesAreClosedSilently)
{
    // "first" is sent on a fresh connection. If "then" is empty, "first" itself breaks the rule;
    // otherwise "first" must sign in successfully and "then" is the offence.
    struct Case {
        const char *name;
        std::string first, then;
    } cases[] = {
        {"an order before auth",
         R"({"action":"order","mid":"a","data":{}})"
         "\n",
         ""},
        {"auth with a wrong sign",
         R"({"action":"auth","sign":"00","ts":1})"
         "\n",
         ""},
        {"not JSON after auth", auth(), "hello\n"},
        {"an empty line after auth", auth(), "\n"},
        {"a second auth", auth(), auth()},
        {"2049 bytes without a newline", auth(), std::string(2049, 'a')},
    };
    // The peer lives for one turn of the loop and its destructor closes the socket, which matters
    // because the device serves one connection at a time.
    for (const auto &c : cases) {
        LineClient peer(port);
        ASSERT_TRUE(peer.send(c.first)) << c.name;
        if (!c.then.empty()) {
            ASSERT_EQ(json::parse(peer.line())["code"], 200) << c.name;
            ASSERT_TRUE(peer.send(c.then)) << c.name;
        }
        // line() would return any error text sent before the end, so getting "<closed>" at once
        // also proves that the device said nothing.
        EXPECT_EQ(peer.line(), "<closed>") << c.name;
    }
}

TEST_F(TcpConnection, SilentOrTricklingPeersAreDroppedBeforeAuth)
{
    // The device's time moves a second per turn until the peer is dropped; the turns count its patience.
    auto turns_until_closed = [&](LineClient &peer, bool trickle) {
        // Device time and real time are separate here: a turn moves the device one second but
        // waits only up to 200 ms. A peer still connected after 30 turns yields 0, which fails the
        // lower bounds below.
        for (int turn = 1; turn <= 30; ++turn) {
            clock->advance(1'000);
            if (trickle)
                peer.send(" ");
            if (peer.line(200) == "<closed>")
                return turn;
        }
        return 0;
    };
    LineClient silent(port);
    const int silent_turns = turns_until_closed(silent, false);
    // The range leaves room for the server noticing the passed limit a turn late.
    EXPECT_GE(silent_turns, 5);
    EXPECT_LE(silent_turns, 7);
    // Input every second never lets the idle limit pass, but the peer must sign in within 10 s.
    LineClient trickling(port);
    // A space without a newline never completes a line, so it counts as input but brings the peer
    // no closer to signing in.
    const int trickling_turns = turns_until_closed(trickling, true);
    EXPECT_GE(trickling_turns, 9);
    EXPECT_LE(trickling_turns, 12);
}

TEST_F(TcpConnection, AnotherPeerWaitsUntilTheFirstLeaves)
{
    LineClient first(port);
    ASSERT_TRUE(first.send(auth()));
    ASSERT_EQ(json::parse(first.line())["code"], 200);
    LineClient second(port);
    ASSERT_TRUE(second.send(auth()));
    // The connection and the send succeed although nobody serves them yet. "<timeout>" rather than
    // "<closed>" shows that the second peer is kept waiting, not turned away.
    EXPECT_EQ(second.line(500), "<timeout>");
    ::shutdown(first.fd, SHUT_RDWR);
    // The sign-in sent earlier has been waiting in the socket and is answered now without being
    // sent again. The first peer was only shut down, so its destructor still has a valid
    // descriptor to close.
    EXPECT_EQ(json::parse(second.line())["code"], 200);
}

class WsConnection : public LanDevice {
protected:
    void SetUp() override
    {
        LanDevice::SetUp();
        start(json{{"proto", "ws"}});
    }
    std::string auth_message()
    {
        const int64_t ts = clock->system.load() / 1000;
        return json{{"action", "auth"}, {"sign", md5_text(secret + "." + std::to_string(ts))}, {"ts", ts}}.dump();
    }
    // Runs the Python client with the steps as one JSON argument and returns its output line by
    // line. The script is looked up in the working directory unless the environment names another.
    std::vector<std::string> client(const json &steps)
    {
        const char *script = std::getenv("GP_WS_CLIENT");
        const std::string out = run_program({"/usr/bin/python3", script ? script : "ws_client.py",
                                             "ws://127.0.0.1:" + std::to_string(port) + "/", steps.dump()});
        std::vector<std::string> lines;
        size_t pos = 0;
        while (pos < out.size()) {
            const size_t end = out.find('\n', pos);
            // Without a final newline, end is npos and the count is huge; substr cuts it to what
            // is left, so the last line is kept.
            lines.push_back(out.substr(pos, end - pos));
            pos = end == std::string::npos ? out.size() : end + 1;
        }
        return lines;
    }
    // A raw upgrade with our own bytes; true when the device switched protocols.
    int upgrade(const std::string &extra_headers = "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: a2V5\r\n")
    {
        const int fd = connect_from("127.0.0.1", port);
        send_text(fd, "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
                          + extra_headers + "\r\n");
        std::string head;
        char c;
        // Reading one byte at a time stops exactly behind the blank line, so frame bytes that
        // follow stay in the socket for the test.
        while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1)
            head += c;
        EXPECT_NE(head.find("101 Switching Protocols"), std::string::npos) << head;
        return fd;
    }
    // Builds a client frame whose first byte is taken as given: 0x81 is a final text frame, 0x01
    // the same without the final bit. Turning the mask off, or forcing the 64-bit length, makes
    // frames a proper client would not send.
    static std::string masked(uint8_t first, const std::string &payload, bool mask = true, int length_form = 0)
    {
        std::string f(1, static_cast<char>(first));
        const char mask_bit = mask ? static_cast<char>(0x80) : 0;
        // The 64-bit length is eight bytes, of which the upper six are zero. Only the low 16 bits
        // of the size are written, here and in the next form, so payloads must stay below 65536
        // bytes.
        if (length_form == 127) {
            f += static_cast<char>(mask_bit | 127);
            f += std::string(6, '\0');
            f += static_cast<char>(payload.size() >> 8);
            f += static_cast<char>(payload.size() & 0xFF);
        } else if (payload.size() > 125) {
            // Length values 126 and 127 are markers, so sizes above 125 move to two bytes, high
            // byte first: 2049 becomes 0x08 0x01.
            f += static_cast<char>(mask_bit | 126);
            f += static_cast<char>(payload.size() >> 8);
            f += static_cast<char>(payload.size() & 0xFF);
        } else {
            f += static_cast<char>(mask_bit | static_cast<char>(payload.size()));
        }
        // A fixed key keeps the frames repeatable: "{}" is 0x7B 0x7D and goes out as 0x7A 0x7F.
        const char key[4] = {1, 2, 3, 4};
        if (mask)
            f.append(key, 4);
        for (size_t i = 0; i < payload.size(); ++i)
            f += mask ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
        return f;
    }
};

TEST_F(WsConnection, RealClientSignsInOrdersAndPings)
{
    answer_orders_with(R"({"done":1})");
    const auto lines = client(json::array({
        {{"send", auth_message()}},
        {{"recv", 1}},
        {{"ping", "are you there"}},
        {{"send", R"({"action":"order","mid":"w1","data":{"x":1}})"}},
        {{"recv", 1}},
        {{"send", R"({"action":"ping"})"}},
        {{"recv", 1}},
    }));
    // Sends print nothing; the three receives and the ping give one line each.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], R"({"action":"auth","code":200,"msg":"ok"})");
    EXPECT_EQ(lines[1], "<pong>");
    const json reply = json::parse(lines[2]);
    EXPECT_EQ(reply["mid"], "w1");
    EXPECT_EQ(reply["data"]["data"], json::parse(R"({"done":1})"));
    EXPECT_EQ(lines[3], R"({"action":"pong"})");
}

TEST_F(WsConnection, WrongSignAndPlainHttpAreRefused)
{
    EXPECT_EQ(client(json::array({{{"send", R"({"action":"auth","sign":"x","ts":"1"})"}}, {{"recv", 1}}})),
              std::vector<std::string>{"<closed>"});
    const std::string plain = raw_exchange(port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    // The status line has 18 characters, then come the line end and the first letter of the next
    // header: 21 in all.
    EXPECT_EQ(plain.substr(0, 21), "HTTP/1.1 400 Error\r\nC");
    EXPECT_EQ(body_of(plain), "Bad WebSocket Request");
    for (const char *headers :
         {"Sec-WebSocket-Version: 12\r\nSec-WebSocket-Key: a2V5\r\n", "Sec-WebSocket-Version: 13\r\n"})
        EXPECT_EQ(
            body_of(raw_exchange(port, std::string("GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n")
                                           + headers + "\r\n")),
            "Bad WebSocket Request")
            << headers;
}

TEST_F(WsConnection, MalformedFramesEndTheConnection)
{
    struct Case {
        const char *name;
        std::string frame;
    } cases[] = {
        {"unmasked", masked(0x81, "{}", false)},
        {"64-bit length", masked(0x81, "{}", true, 127)},
        {"2049 bytes", masked(0x81, std::string(2049, ' '))},
        {"not final", masked(0x01, "{}")},
        {"binary", masked(0x82, "{}")},
        {"close", masked(0x88, "")},
        {"ping of 126 bytes", masked(0x89, std::string(126, 'p'))},
    };
    for (const auto &c : cases) {
        // Every case gets its own connection and does not sign in. The clock is not advanced here,
        // so the sign-in limits cannot be what closes it.
        const int fd = upgrade();
        send_text(fd, c.frame);
        bool closed = false;
        EXPECT_EQ(read_all(fd, 5000, &closed), "") << c.name;
        EXPECT_TRUE(closed) << c.name;
        ::close(fd);
    }
    // Well-formed frames up to the limits are served: a 125-byte ping, a 2048-byte text frame.
    const int fd = upgrade();
    send_text(fd, masked(0x81, auth_message()));
    const std::string answer = read_all(fd, 1000);
    EXPECT_EQ(answer, mv::websocket_frame(1, R"({"action":"auth","code":200,"msg":"ok"})"));
    send_text(fd, masked(0x89, std::string(125, 'p')));
    // 0x8a is a final pong and 0x7d its length, 125. The server's frames carry no mask, and the
    // ping's payload comes back unchanged.
    EXPECT_EQ(read_all(fd, 1000), std::string("\x8a\x7d") + std::string(125, 'p'));
    // The JSON around the padding takes 26 bytes, so the payload is exactly 2048 bytes.
    send_text(fd, masked(0x81, R"({"action":"ping","pad":")" + std::string(2048 - 26, ' ') + "\"}"));
    EXPECT_EQ(read_all(fd, 1000), mv::websocket_frame(1, R"({"action":"pong"})"));
    ::close(fd);
}

TEST_F(WsConnection, APeerDrippingOneFrameIsDroppedAtTheSignInLimits)
{
    const int fd = upgrade();
    // A 2000-byte text frame announced, then its bytes one at a time: every receive sees input in time.
    send_text(fd, std::string("\x81\xfe\x07\xd0\x01\x02\x03\x04", 8));
    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;
    // At five bytes a second, the 40 turns below, of up to half a second each, let through about
    // 100 of the 2000 bytes, so the frame cannot become complete. A failed send ends the thread,
    // as the connection is gone by then.
    std::thread drip([&] {
        std::unique_lock lock(mutex);
        while (!wake.wait_for(lock, std::chrono::milliseconds(200), [&] { return done; }))
            if (!send_text(fd, " "))
                return;
    });
    // The device's clock passes both sign-in limits while the frame is still arriving; it moves a second at
    // a time, so the limits pass after the server began the frame whenever that was.
    bool closed = false;
    for (int second = 0; second < 40 && !closed; ++second) {
        clock->advance(1'000);
        read_all(fd, 500, &closed);
    }
    {
        // The flag changes under the mutex so that the thread cannot check it, miss the change and
        // then sleep through the wake-up.
        std::lock_guard lock(mutex);
        done = true;
    }
    wake.notify_all();
    // The thread must be finished before the socket is closed, or it could write to a descriptor
    // number that has been given out again.
    drip.join();
    ::close(fd);
    EXPECT_TRUE(closed) << "the dripping peer still holds the server";
    // The gateway's own connection is served next.
    EXPECT_EQ(client(json::array({{{"send", auth_message()}}, {{"recv", 1}}})),
              std::vector<std::string>{R"({"action":"auth","code":200,"msg":"ok"})"});
}

} // namespace

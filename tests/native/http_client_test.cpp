// The HTTP client: request text, and every response shape against a real loopback responder.
#include "core/http_client.h"

#include "fake_cloud.h"
#include "reserved_port.h"
#include "scripted_peer.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

using namespace mv;
using namespace gptest;

TEST(HttpRequest, HeadersFollowTheBody)
{
    // The body decides the headers: Content-Type and Content-Length appear with "{}", and the
    // empty POST below ends straight after Connection.
    EXPECT_EQ(build_http_request("POST", "cloud.example", 8080, "/reg/v4/?a=1", "{}"),
              "POST /reg/v4/?a=1 HTTP/1.1\r\nHost: cloud.example:8080\r\nUser-Agent: morvane-device-cpp\r\n"
              "Connection: close\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
    EXPECT_EQ(build_http_request("POST", "h", 80, "/x", ""),
              "POST /x HTTP/1.1\r\nHost: h:80\r\nUser-Agent: morvane-device-cpp\r\nConnection: close\r\n\r\n");
}

TEST(HttpRequest, ReachesAnIndependentServerIntact)
{
    FakeCloud cloud;
    cloud.reply("/active/", {200, {}, R"({"code":0})", 0, {}});
    HttpResponse r;
    // The target is passed in already escaped. The server's decoded value "ab c" shows that the
    // client didn't escape the percent sign a second time.
    ASSERT_TRUE(http_exchange("POST", cloud.host(), cloud.port(), "/active/?sign=ab%20c", R"({"k":"v"})", 2000, r));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"code":0})");
    EXPECT_EQ(r.content_type, "application/json");
    auto reqs = cloud.requests();
    // The lines below index the first request, so a wrong count has to stop the test here.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].param("sign"), "ab c");
    EXPECT_EQ(reqs[0].body, R"({"k":"v"})");
    EXPECT_EQ(reqs[0].header("Host"), "127.0.0.1:" + std::to_string(cloud.port()));
    EXPECT_EQ(reqs[0].header("Connection"), "close");
    EXPECT_FALSE(reqs[0].has_header("Accept"));
}

namespace {

// One scripted response and what http_exchange must make of it. Rows expected to fail leave out
// the fields after ok, because those are compared just for successes.
struct ResponseCase {
    const char *name;
    std::string response;
    bool hold = false; // keep the connection open after the response instead of closing
    bool ok;
    int status = 0;
    std::string body;
    // Compared even when a successful row leaves it empty, which checks that no type is reported
    // without the header.
    std::string content_type;
};

} // namespace

TEST(HttpExchange, ResponseShapes)
{
    // The body alone is exactly at the limit. The status line and blank line in front of it push
    // the total over, so the last row shows that head bytes count too.
    const std::string big(kHttpMaxBytes, 'b');
    const ResponseCase cases[] = {
        {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true, true, 200, "hello"},
        {"http/1.0", "HTTP/1.0 404 Not Found\r\nContent-Length: 2\r\n\r\nno", false, true, 404, "no"},
        {"http/2 refused", "HTTP/2 200 OK\r\nContent-Length: 0\r\n\r\n", false, false},
        {"status 0", "HTTP/1.1 0 Zero\r\nContent-Length: 0\r\n\r\n", false, false},
        {"no space in status line", "HTTP/1.1\r\nX: 200\r\n\r\n", false, false},
        {"content type lowered, parameter cut",
         "HTTP/1.1 200 OK\r\nContent-Type: Application/JSON; charset=UTF-8\r\nContent-Length: 2\r\n\r\n{}", true, true,
         200, "{}", "application/json"},
        {"length with spaces", "HTTP/1.1 200 OK\r\nContent-Length:   3  \r\n\r\nabc", true, true, 200, "abc"},
        {"length empty", "HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\n", false, false},
        {"length with letter", "HTTP/1.1 200 OK\r\nContent-Length: 1a\r\n\r\nx", false, false},
        {"length over limit", "HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\n", false, false},
        {"later length counts", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nContent-Length: 2\r\n\r\nokXX", false, true,
         200, "ok"},
        {"bytes beyond length dropped", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA", false, true, 200, "ok"},
        {"short body then close", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", false, false},
        {"chunked with extension and trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5;name=v\r\nhello\r\n6\r\n world\r\n0\r\nX-T: 1\r\n\r\n",
         true, true, 200, "hello world"},
        {"chunked wins over length",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", true, true,
         200, "ab"},
        {"chunk without line end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabXY0\r\n\r\n", false,
         false},
        {"chunk size over limit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n", false, false},
        {"chunk size not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, false},
        {"chunked cut by close", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", false, false},
        {"other transfer coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", false, false},
        {"204 ignores what follows", "HTTP/1.1 204 No Content\r\nContent-Length: 4\r\n\r\njunk", true, true, 204, ""},
        {"304 has no body", "HTTP/1.1 304 Not Modified\r\n\r\n", true, true, 304, ""},
        {"close-delimited", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end", false, true, 200,
         "until the end", "text/plain"},
        {"close-delimited kept open", "HTTP/1.1 200 OK\r\n\r\nnever ends", true, false},
        {"header without colon", "HTTP/1.1 200 OK\r\nBroken header\r\nContent-Length: 0\r\n\r\n", false, false},
        {"not http", "SSH-2.0-OpenSSH\r\n\r\n", false, false},
        {"head never ends", "HTTP/1.1 200 OK\r\nX: y\r\n", false, false},
        {"nothing at all", "", false, false},
        {"over a mebibyte in all", "HTTP/1.1 200 OK\r\n\r\n" + big, false, false},
    };
    for (const auto &c : cases) {
        // The peer reads the request before it answers, so a failed row comes from the response
        // and not from an interrupted send.
        std::vector<Step> script{steps::read_http(), steps::send(c.response)};
        // Holding the connection open proves that a successful exchange ended on the response's
        // own framing, such as its length or last chunk. The close-delimited row that is held open
        // has no such end and must run into the time-out.
        script.push_back(c.hold ? steps::hold() : steps::close());
        ScriptedPeer peer(script);
        HttpResponse r;
        r.status = -7; // must stay as the caller left it unless the response is complete
        bool ok = http_exchange("GET", "127.0.0.1", peer.port(), "/x", "", 300, r);
        EXPECT_EQ(ok, c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(r.status, c.status) << c.name;
            EXPECT_EQ(r.body, c.body) << c.name;
            EXPECT_EQ(r.content_type, c.content_type) << c.name;
        } else {
            EXPECT_EQ(r.status, -7) << c.name;
            // A body cut short, such as "hel" out of a five-byte chunk, must not reach the caller.
            EXPECT_TRUE(r.body.empty()) << c.name;
        }
    }
}

TEST(HttpParse, LimitsAtTheBoundary)
{
    HttpResponse r;
    // A length of exactly 1048576 is allowed and merely lacks its body. One byte more is rejected
    // from the header alone, without waiting for data.
    EXPECT_EQ(parse_http_response("HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n", r, false), kHttpIncomplete);
    EXPECT_EQ(parse_http_response("HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\n", r, false), kHttpMalformed);
    std::size_t size = 0;
    // Chunk sizes are hexadecimal: 100000 is 1048576, the same limit as for Content-Length.
    EXPECT_TRUE(parse_chunk_size("100000", size));
    EXPECT_EQ(size, kHttpMaxBytes);
    EXPECT_FALSE(parse_chunk_size("100001", size));
    // Surrounding spaces, mixed case and an extension after the semicolon are all accepted,
    // leaving af, or 175.
    EXPECT_TRUE(parse_chunk_size(" aF ;x=1", size));
    EXPECT_EQ(size, 0xafu);
    // Blank text must fail and not read as 0, because a zero size marks the last chunk.
    EXPECT_FALSE(parse_chunk_size("  ", size));
    // Chunks whose sum passes the limit.
    std::string chunk(0x80000, 'c');
    // Two chunks of 0x80000 add up to exactly 0x100000, and the one-byte chunk then passes the
    // limit. Each size is legal alone, so just a check on the running total catches this.
    std::string body = "80000\r\n" + chunk + "\r\n80000\r\n" + chunk + "\r\n1\r\nc\r\n0\r\n\r\n";
    std::string out;
    EXPECT_EQ(decode_chunked_body(body, 0, out), kHttpMalformed);
    EXPECT_EQ(trim_space("\t\v\f x y \r\n"), "x y");
    EXPECT_EQ(trim_space(" \t "), "");
}

TEST(HttpExchange, ExchangeHasAnOverallDeadline)
{
    // A server that answers one byte at a time, each well within the per-wait time-out.
    ScriptedPeer peer([](PeerConnection &c) {
        if (!c.read_http_request())
            return;
        // The head is 40 bytes and the body 100, so at 50 ms a byte the full response would take
        // about 7 seconds, far beyond the 400 ms allowed.
        const std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x');
        for (char ch : resp) {
            // The wait is both the pause between bytes and the way out: once the client hangs up,
            // the script ends and doesn't trickle on.
            if (!c.send(std::string(1, ch)) || c.wait_closed(50))
                return;
        }
    });
    HttpResponse r;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(http_exchange("GET", "127.0.0.1", peer.port(), "/slow", "", 400, r));
    auto took = std::chrono::steady_clock::now() - t0;
    // The bound leaves slack over 400 ms for a busy machine, yet stays well below the 7 seconds of
    // a client that restarts its time-out with each byte.
    EXPECT_LT(took, std::chrono::milliseconds(1500)) << "the trickle held the exchange past its time-out";
}

TEST(HttpExchange, PeerThatResetsOrRefuses)
{
    {
        // The peer resets without reading, while the client has a 200000-byte body to send. The
        // failure may surface while writing or while reading, and either must return false.
        ScriptedPeer peer({steps::reset()});
        HttpResponse r;
        EXPECT_FALSE(http_exchange("POST", "127.0.0.1", peer.port(), "/x", std::string(200000, 'a'), 500, r));
    }
    {
        // Here the request has been read in full, so the reset meets a client that is waiting for
        // its response.
        ScriptedPeer peer({steps::read_http(), steps::reset()});
        HttpResponse r;
        EXPECT_FALSE(http_exchange("GET", "127.0.0.1", peer.port(), "/x", "", 500, r));
    }
    ReservedPort refusing;
    // Without a real port number the call below could fail for some other reason and still look
    // like a refusal.
    ASSERT_NE(refusing.port(), 0);
    HttpResponse r;
    EXPECT_FALSE(http_exchange("GET", "127.0.0.1", refusing.port(), "/x", "", 500, r));
}

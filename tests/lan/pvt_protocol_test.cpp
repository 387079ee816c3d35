// The private LAN protocol's byte rules, as the device and the stateless exports share them.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include "lan/pvt_protocol.h"
#include "lan_device.h"
#include "lan/websocket_codec.h"
#include "morvane_device.h"

namespace {

using namespace mv;

// This is also the border of a usable clock: the signature cases treat kNow as set and kNow - 1 as
// not set yet.
constexpr int64_t kNow = 1'700'000'000;

// The timestamp is passed as text so that malformed ones, such as "12a", can carry a correct
// signature too.
std::string query_for(const std::string &secret, const std::string &ts)
{
    // MD5 from another implementation, so the signatures are not checked against themselves.
    return "sign=" + lantest::md5_text(secret + "." + ts) + "&ts=" + ts;
}

// Calls an export that writes into a caller's buffer and returns the length. A negative result is
// an error code: it fails the test and gives an empty text, as casting it to a size would ask for
// a huge string.
template <class Call>
std::string text_of(Call call)
{
    char buffer[2048];
    const int32_t n = call(buffer, sizeof buffer);
    EXPECT_GE(n, 0);
    return n >= 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

TEST(PvtSignature, ReceiverRuleTable)
{
    // The expired rows are signed correctly, so only their timestamps can be the reason for
    // refusal. The window includes its ends: 300 s off in either direction passes, 301 s does not.
    // In the last row the first name reads as "?sign", which is not "sign".
    struct Case {
        const char *name;
        std::string secret, query;
        int64_t now;
        std::string expected;
    } cases[] = {
        {"no secret, nothing asked", "", "", kNow, "ok"},
        {"signed now", "s3", query_for("s3", std::to_string(kNow)), kNow, "ok"},
        {"300 s early", "s3", query_for("s3", std::to_string(kNow - 300)), kNow, "ok"},
        {"300 s late", "s3", query_for("s3", std::to_string(kNow + 300)), kNow, "ok"},
        {"301 s early", "s3", query_for("s3", std::to_string(kNow - 301)), kNow, "expired"},
        {"301 s late", "s3", query_for("s3", std::to_string(kNow + 301)), kNow, "expired"},
        {"ts with letters", "s3", query_for("s3", "12a"), kNow, "expired"},
        // A signature over ts 0 never expires, so a set clock refuses it.
        {"ts 0 with a set clock", "s3", query_for("s3", "0"), kNow, "expired"},
        {"ts 0 with a clock not set", "s3", query_for("s3", "0"), kNow - 1, "ok"},
        {"any ts while the clock is not set", "s3", query_for("s3", "12"), kNow - 1, "ok"},
        {"missing sign", "s3", "ts=1", kNow, "missing sign"},
        {"missing ts", "s3", "sign=abc", kNow, "missing ts"},
        {"other secret", "s3", query_for("other", std::to_string(kNow)), kNow, "wrong sign"},
        {"upper-case digest", "s3", "sign=" + std::string(32, 'A') + "&ts=" + std::to_string(kNow), kNow, "wrong sign"},
        {"a leading ? hides sign", "s3", "?" + query_for("s3", std::to_string(kNow)), kNow, "missing sign"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(pvt::check_query(c.secret, c.query, c.now), c.expected) << c.name;
        // Every row also goes through the C export, which must give the same word as the C++
        // function.
        EXPECT_EQ(text_of([&](char *out, size_t cap) {
                      return mv_pvt_auth(c.secret.c_str(), c.query.c_str(), c.now, out, cap);
                  }),
                  c.expected)
            << c.name;
    }
}

TEST(PvtSignature, SenderQueryChecksOnTheReceiverSide)
{
    // Without a secret there is no query at all, not even the question mark.
    EXPECT_EQ(pvt::signed_query("", kNow), "");
    // A sender whose clock is not set signs ts 0. A receiver with a set clock answers that with
    // "expired".
    EXPECT_EQ(pvt::signed_query("k", kNow - 1), "?" + query_for("k", "0"));
    const std::string query = pvt::signed_query("k", kNow);
    EXPECT_EQ(query, "?" + query_for("k", std::to_string(kNow)));
    // The sender's text starts with "?" so that it can be appended to a path; the receiver takes
    // the query without it.
    EXPECT_EQ(pvt::check_query("k", query.substr(1), kNow + 10), "ok");
    char small[8];
    // The query is 52 characters: 6 for "?sign=", 32 for the digest, 4 for "&ts=" and 10 for the
    // time. A buffer of 8 gives -2, while the empty query below fits and has length 0.
    EXPECT_EQ(mv_pvt_query("k", kNow, small, sizeof small), -2);
    EXPECT_EQ(mv_pvt_query("", kNow, small, sizeof small), 0);
}

TEST(PvtRules, QueryValuesAndAddresses)
{
    EXPECT_EQ(pvt::query_value("a=1&sign=xy&ts=5", "sign"), "xy");
    EXPECT_EQ(pvt::query_value("a=1&sign=xy&ts=5", "ts"), "5");
    // Names are compared whole, so "xsign" does not answer for "sign".
    EXPECT_EQ(pvt::query_value("xsign=1", "sign"), "");
    // Values come back as they stand, without percent decoding.
    EXPECT_EQ(pvt::query_value("sign=%41", "sign"), "%41");
    for (const char *good : {"192.168.1.10", "1.2.3.4", "010.001.1.1", "00.0.0.0", "255.255.255.255"})
        EXPECT_TRUE(pvt::is_valid_ipv4(good)) << good;
    for (const char *bad :
         {"0.0.0.0", "1.2.3", "1.2.3.4.5", "1.2.3.256", "1..3.4", "1.2.3.4.", "1.2.3.0004", " 1.2.3.4", "+1.2.3.4", ""})
        EXPECT_FALSE(pvt::is_valid_ipv4(bad)) << bad;
    // With a first argument of 0 the source is not compared. With 1 both texts must be equal, and
    // null counts as empty: null against "" passes, "x" against null does not.
    EXPECT_EQ(mv_pvt_source_allowed(0, "x", nullptr), 1);
    EXPECT_EQ(mv_pvt_source_allowed(1, "x", nullptr), 0);
    EXPECT_EQ(mv_pvt_source_allowed(1, nullptr, ""), 1);
    EXPECT_EQ(mv_pvt_source_allowed(1, "1.2.3.4", "1.2.3.4"), 1);
    EXPECT_EQ(mv_pvt_source_allowed(1, "1.2.3.5", "1.2.3.4"), 0);
    // The results add up like bits: a second argument of 1 gives 2, and a fourth of 2 instead of 1
    // gives 4, so both give 6. A first argument of 1 gives plain 1, although the other three are
    // the ones that give 6 without it.
    EXPECT_EQ(mv_pvt_route(1, 1, 1, 2), 1);
    EXPECT_EQ(mv_pvt_route(0, 1, 1, 2), 6);
    EXPECT_EQ(mv_pvt_route(0, 0, 1, 2), 4);
    EXPECT_EQ(mv_pvt_route(0, 1, 1, 1), 2);
    EXPECT_EQ(mv_pvt_route(0, 0, 1, 1), 0);
}

TEST(PvtRules, RequestBodies)
{
    // The text around the padding has 21 characters, which makes the body exactly 960 bytes long.
    const std::string at_limit = R"({"mid":"m1","pad":")" + std::string(960 - 21, 'x') + "\"}";
    ASSERT_EQ(at_limit.size(), 960u);
    // With a text mid and a "data" member, the payload is "data" alone; in the other accepted rows
    // it is the whole body. It is JSON carried as a text, hence the escaped quotes, and it keeps
    // the request's member order.
    struct Case {
        const char *name;
        std::string body;
        std::string expected;
    } cases[] = {
        {"mid and data", R"({"mid":"m1","data":{"a":1}})",
         R"({"code":200,"mid":"m1","msg":"ok","payload":"{\"a\":1}"})"},
        {"no mid", R"({"a":1})", R"({"code":200,"mid":"","msg":"ok","payload":"{\"a\":1}"})"},
        {"numeric mid", R"({"mid":5,"data":1})",
         R"({"code":200,"mid":"","msg":"ok","payload":"{\"mid\":5,\"data\":1}"})"},
        {"mid of 8", R"({"mid":"12345678"})",
         R"({"code":200,"mid":"12345678","msg":"ok","payload":"{\"mid\":\"12345678\"}"})"},
        {"mid of 9", R"({"mid":"123456789"})", R"({"code":400,"msg":"wrong mid"})"},
        {"empty", "", R"({"code":500,"msg":"empty data"})"},
        {"spaces", "   ", R"({"code":500,"msg":"wrong format data"})"},
        {"array", "[1]", R"({"code":500,"msg":"wrong format data"})"},
        {"broken", R"({"mid":)", R"({"code":500,"msg":"wrong format data"})"},
        {"961 bytes", at_limit + " ", R"({"code":413,"msg":"too large"})"},
    };
    // The 961-byte row is the accepted body plus one space, which is still valid JSON, so only its
    // length can cause the refusal.
    for (const auto &c : cases)
        EXPECT_EQ(text_of([&](char *out, size_t cap) { return mv_pvt_api_request(c.body.c_str(), out, cap); }),
                  c.expected)
            << c.name;
    // A null refusal means the body was accepted, here at exactly the limit.
    EXPECT_EQ(pvt::read_request_body(at_limit).refusal, json());
    // The device's own server lets a numeric mid still pick "data".
    EXPECT_EQ(pvt::read_request_body(R"({"mid":5,"data":{"b":2}})").payload, R"({"b":2})");
}

TEST(PvtRules, BindingRequests)
{
    const std::string secret = "s3";
    const std::string signed_q = query_for(secret, std::to_string(kNow));
    // The secret, the stored settings and the clock stay fixed; each call varies who sends what,
    // with which signature, and whether the device is bound already.
    auto notify = [&](const std::string &body, const char *source, int32_t bound, const char *bound_address,
                      const std::string &query) {
        return text_of([&](char *out, size_t cap) {
            return mv_pvt_notify(body.c_str(), query.c_str(), source, secret.c_str(), bound, bound_address,
                                 R"({"pwd":"x","api":"http://a/"})", kNow, out, cap);
        });
    };
    const std::string bind = R"({"gateway":9,"ip":"127.0.0.1","port":8080,"ts":1700000001})";
    // The merge keeps "api", drops the stored "pwd" and takes gateway, ip and port from the
    // request. The request's numeric ts is not stored but comes back as a text.
    EXPECT_EQ(
        notify(bind, "127.0.0.1", 0, "", signed_q),
        R"({"code":200,"merged":{"api":"http://a/","gateway":9,"ip":"127.0.0.1","port":8080},"msg":"ok","timestamp":"1700000001"})");
    // A gateway can bind only its own address: the ip in the body has to equal the sender's. An
    // unknown sender fails the same way.
    EXPECT_EQ(notify(bind, "127.0.0.2", 0, "", signed_q), R"({"code":400,"msg":"wrong format data"})");
    EXPECT_EQ(notify(bind, nullptr, 0, "", signed_q), R"({"code":400,"msg":"wrong format data"})");
    EXPECT_EQ(notify(bind, "127.0.0.1", 0, "", query_for("other", std::to_string(kNow))),
              R"({"code":500,"msg":"wrong sign"})");
    // These are correctly signed and come from the address they mostly name, so the body is what
    // gets refused: wrong types, ports out of range, or a gateway of 0 without both an empty ip
    // and port 0.
    for (const char *bad :
         {R"({"gateway":9,"ip":1,"port":80})", R"({"gateway":9,"ip":"127.0.0.1","port":"8080"})",
          R"({"gateway":9,"ip":"127.0.0.1","port":-1})", R"({"gateway":9,"ip":"127.0.0.1","port":70000})",
          R"({"gateway":0,"ip":"127.0.0.1","port":80})", R"({"gateway":9,"ip":"0.0.0.0","port":80})",
          R"({"gateway":0,"ip":"","port":5})", "not json"})
        EXPECT_EQ(notify(bad, "127.0.0.1", 0, "", signed_q), R"({"code":400,"msg":"wrong format data"})") << bad;
    const std::string unbind = R"({"gateway":0,"ip":"","port":0})";
    // A device that is not bound has no address that could match, so it refuses to be unbound by
    // anyone here.
    EXPECT_EQ(notify(unbind, "127.0.0.1", 0, "", signed_q), R"({"code":500,"msg":"wrong source"})");
    EXPECT_EQ(notify(unbind, "127.0.0.2", 1, "127.0.0.1", signed_q), R"({"code":500,"msg":"wrong source"})");
    // Unbinding from the bound address succeeds and drops "pwd" as binding does. The timestamp is
    // empty because the request had no ts.
    EXPECT_EQ(notify(unbind, "127.0.0.1", 1, "127.0.0.1", signed_q),
              R"({"code":200,"merged":{"api":"http://a/","gateway":0,"ip":"","port":0},"msg":"ok","timestamp":""})");
}

TEST(PvtRules, GatewaySettingsRecords)
{
    auto info = [](const char *record, int32_t wanted) {
        return text_of([&](char *out, size_t cap) { return mv_pvt_info(record, wanted, out, cap); });
    };
    // An empty record is not an error but gives the defaults. The second argument decides whether
    // a missing protocol stays empty or, as in the next check, becomes "http".
    EXPECT_EQ(info("", 0),
              R"({"api":"","external":false,"gateway":0,"ip":"","ntp":"","ntp_auto":false,"port":0,"protocol":""})");
    EXPECT_EQ(
        info("", 1),
        R"({"api":"","external":false,"gateway":0,"ip":"","ntp":"","ntp_auto":false,"port":0,"protocol":"http"})");
    // An address alone is enough: the port falls back to 80 and the time URL is built from both,
    // which ntp_auto reports.
    EXPECT_EQ(
        info(R"({"ip":"10.0.0.2"})", 1),
        R"({"api":"","external":true,"gateway":0,"ip":"10.0.0.2","ntp":"http://10.0.0.2:80/ntp","ntp_auto":true,"port":80,"protocol":"http"})");
    // Once there is an address, the time URL built from it replaces the one in the record.
    EXPECT_EQ(
        info(R"({"ip":"10.0.0.2","port":81,"ntp":"http://x/","gateway":4,"proto":"tcp"})", 1),
        R"({"api":"","external":true,"gateway":4,"ip":"10.0.0.2","ntp":"http://10.0.0.2:81/ntp","ntp_auto":true,"port":81,"protocol":"tcp"})");
    // Without an address the record's own time URL stands. The api text "undefined" counts as
    // none, and protocol names are case-sensitive, so "WS" falls back to "http".
    EXPECT_EQ(
        info(R"({"ntp":"http://x/","api":"undefined","proto":"WS"})", 1),
        R"({"api":"","external":false,"gateway":0,"ip":"","ntp":"http://x/","ntp_auto":false,"port":0,"protocol":"http"})");
    // The mere presence of "ip" makes the record external, even when it is empty; port and time
    // URL still need a real address.
    EXPECT_EQ(info(R"({"ip":""})", 0),
              R"({"api":"","external":true,"gateway":0,"ip":"","ntp":"","ntp_auto":false,"port":0,"protocol":""})");
    EXPECT_EQ(text_of([](char *out, size_t cap) {
                  return mv_pvt_merge_binding(R"({"pwd":"p","key":"k","port":1})", 9, "1.2.3.4", 80, out, cap);
              }),
              R"({"gateway":9,"ip":"1.2.3.4","key":"k","port":80})");
    // A record that cannot be parsed counts as empty, so the binding is written on its own instead
    // of being refused.
    EXPECT_EQ(text_of([](char *out, size_t cap) { return mv_pvt_merge_binding("[", 9, "1.2.3.4", 80, out, cap); }),
              R"({"gateway":9,"ip":"1.2.3.4","port":80})");
}

TEST(PvtRules, DiscoveryAndTimeAnswers)
{
    // The answer's gateway 34 and port 80 are arguments of the device's side; the request's
    // gateway and port are checked but not echoed.
    auto discover = [](const char *request, uint32_t device) {
        return text_of([&](char *out, size_t cap) { return mv_pvt_discovery(request, device, 34, 80, out, cap); });
    };
    EXPECT_EQ(discover(R"({"action":"discover","gateway":5,"port":8080})", 12),
              R"({"device":12,"gateway":34,"port":80})");
    // A port of -1 passes here, unlike in a binding request.
    EXPECT_EQ(discover(R"({"action":"discover","gateway":5,"port":-1})", 12),
              R"({"device":12,"gateway":34,"port":80})");
    // An empty text means that no answer is sent. Numbers given as texts, a port above 65535, a
    // zero gateway and another action all end that way.
    for (const char *none :
         {R"({"action":"discover","gateway":5,"port":"8080"})", R"({"action":"discover","gateway":5,"port":70000})",
          R"({"action":"discover","gateway":0,"port":80})", R"({"action":"find","gateway":5,"port":80})",
          R"({"action":"discover","gateway":"5","port":80})"})
        EXPECT_EQ(discover(none, 12), "") << none;
    EXPECT_EQ(discover(R"({"action":"discover","gateway":5,"port":8080})", 0), "");
    EXPECT_EQ(discover(nullptr, 12), "");

    auto ntp = [](const char *answer) {
        return text_of([&](char *out, size_t cap) { return mv_pvt_ntp_response(answer, out, cap); });
    };
    // The time may be named "ts" or "stamp" and be a number or a text, and the code may be a text
    // as well; the result holds texts throughout.
    EXPECT_EQ(ntp(R"({"code":200,"data":{"ts":1700000000}})"), R"({"milli":"","stamp":"1700000000"})");
    EXPECT_EQ(ntp(R"({"code":"200","data":{"stamp":"1700000000","milli":7}})"),
              R"({"milli":"7","stamp":"1700000000"})");
    // An answer without the expected structure is passed on whole as the stamp, even an error
    // object as below, so a stamp is not necessarily a number.
    EXPECT_EQ(ntp("1700000000123"), R"({"milli":"","stamp":"1700000000123"})");
    EXPECT_EQ(ntp(R"({"code":500})"), R"({"milli":"","stamp":"{\"code\":500}"})");
}

TEST(PvtRules, UrlsHeadersAndTextCuts)
{
    std::string host, path;
    uint16_t port = 0;
    ASSERT_TRUE(pvt::parse_url("http://10.0.0.2:81/ntp?x=1", host, port, path));
    EXPECT_EQ(host, "10.0.0.2");
    EXPECT_EQ(port, 81);
    EXPECT_EQ(path, "/ntp?x=1");
    // The outputs still hold 81 and the old path from the call above, so this shows that the
    // defaults are written and not just left alone.
    ASSERT_TRUE(pvt::parse_url("http://gw", host, port, path));
    EXPECT_EQ(port, 80);
    EXPECT_EQ(path, "/");
    for (const char *bad : {"https://gw/", "http://", "http://gw:0/", "http://gw:70000/", "http://:80/"})
        EXPECT_FALSE(pvt::parse_url(bad, host, port, path)) << bad;

    const std::string head =
        "GET / HTTP/1.1\r\nHost: x\r\nconnection: keep-alive, Upgrade\r\nSec-WebSocket-Key:\t k \r\n\r\n";
    EXPECT_EQ(pvt::find_header(head, "Connection"), "keep-alive, Upgrade");
    // Names match in any letter case. Blanks before the value are removed, here a tab and a space,
    // but the one behind it stays.
    EXPECT_EQ(pvt::find_header(head, "sec-websocket-key"), "k ");
    // "Upgrade" occurs in the head only inside another header's value, which must not count as a
    // name.
    EXPECT_EQ(pvt::find_header(head, "Upgrade"), "");

    // "é" is two bytes: a cut inside it steps back to the character's start.
    const std::string key = std::string(31, 'a') + "\xC3\xA9" + "b";
    // The two-byte character takes bytes 32 and 33, so a cut at 32 would split it and the result
    // is 31 bytes long.
    EXPECT_EQ(pvt::cut_utf8(key, 32), std::string(31, 'a'));
    EXPECT_EQ(pvt::cut_utf8(std::string(40, 'k'), 32), std::string(32, 'k'));
}

TEST(WebSocketCodec, DigestsAndFrames)
{
    // This is the handshake example of the WebSocket standard; it runs the SHA-1 and Base64 code
    // together.
    EXPECT_EQ(websocket_accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    // The lengths sit at the edges of SHA-1's 64-byte blocks: 55 bytes plus the end mark and the
    // 8-byte length just fill one block, while 64 bytes push the padding into a second. OpenSSL
    // supplies the expected digests.
    for (const std::string text :
         {std::string(), std::string("abc"), std::string(55, 'x'), std::string(64, 'y'), std::string(1000, 'z')}) {
        unsigned char expected[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char *>(text.data()), text.size(), expected);
        const auto digest = sha1_digest(text);
        EXPECT_EQ(std::string(digest.begin(), digest.end()), std::string(expected, expected + 20)) << text.size();
    }
    // One, two and three input bytes cover the endings with two, one and no padding signs.
    EXPECT_EQ(base64_encode("f"), "Zg==");
    EXPECT_EQ(base64_encode("fo"), "Zm8=");
    EXPECT_EQ(base64_encode("foo"), "Zm9v");
    EXPECT_EQ(websocket_frame(1, "hi"), std::string("\x81\x02hi"));
    const std::string long_frame = websocket_frame(1, std::string(300, 'a'));
    // 300 is above 125, so the marker 0x7e comes first and then the length in two bytes, 0x01
    // 0x2c.
    EXPECT_EQ(long_frame.substr(0, 4), std::string("\x81\x7e\x01\x2c", 4));
    // Opcode 10 is a pong, a control frame, which may carry at most 125 bytes: with the 2-byte
    // header that makes 127. One byte more gives an empty text instead of a frame.
    EXPECT_EQ(websocket_frame(10, std::string(125, 'p')).size(), 127u);
    EXPECT_EQ(websocket_frame(10, std::string(126, 'p')), "");
}

} // namespace

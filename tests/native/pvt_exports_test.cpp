// The private LAN exports through the shared library as a host loads it: what they pass on stays as the
// caller wrote it, and integers are read whole.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "host_fixture.h"

namespace {

// Unix seconds handed to the exports as the current time. The signature test below signs this same
// number, so its timestamp has an age of zero.
constexpr int64_t kNow = 1'700'000'000;

// Asks for the size first, then for the text, as a host does.
std::string text_of(const std::function<int32_t(char *, size_t)> &call)
{
    // The size call passes no buffer and returns the text's length without the terminator, or a
    // negative code.
    const int32_t size = call(nullptr, 0);
    EXPECT_GE(size, 0);
    // EXPECT_GE does not end the function, so a negative size must leave here: cast to size_t it
    // would ask for an enormous string. The marker equals none of the expected texts.
    if (size < 0)
        return "<refused>";
    // One byte more than the reported size leaves room for the terminator. The second call must
    // report the same size as the first, and the resize then drops the terminator from the result.
    std::string out(static_cast<size_t>(size) + 1, '\0');
    EXPECT_EQ(call(out.data(), out.size()), size);
    out.resize(static_cast<size_t>(size));
    return out;
}

// The callable receives the host and runs both calls through text_of. Two of the lambdas capture
// the bodies declared in the test by reference, so the table must not outlive them.
struct Case {
    const char *name;
    std::function<std::string(MvHost &)> call;
    std::string expected;
};

TEST(PvtExports, NumbersAndTextsPassThroughAsWritten)
{
    MvHost &mv = loaded_host();
    const std::string vt_body = "\v{\"a\":1}";
    // A lone E9 byte is not valid UTF-8. The expected answer still holds that raw byte, so the
    // payload has to be quoted without a JSON writer that rejects such text.
    const std::string latin1_body = "{\"a\":\"\xE9\"}";
    const Case cases[] = {
        {"api request payload keeps its numbers",
         [](MvHost &h) {
             // Parsing and writing the data again would turn 1.50 into 1.5 and change the form of
             // 1E5. The expected payload is the member's own text, quoted.
             return text_of([&](char *o, size_t c) {
                 return h.mv_pvt_api_request(R"({"mid":"m1","data":{"a":1.50,"b":-0,"c":1E5}})", o, c);
             });
         },
         R"({"code":200,"mid":"m1","msg":"ok","payload":"{\"a\":1.50,\"b\":-0,\"c\":1E5}"})"},
        {"api request body led by a vertical tab",
         [&](MvHost &h) {
             return text_of([&](char *o, size_t c) { return h.mv_pvt_api_request(vt_body.c_str(), o, c); });
         },
         R"({"code":200,"mid":"","msg":"ok","payload":"\u000b{\"a\":1}"})"},
        {"api request body with a byte that is not UTF-8",
         [&](MvHost &h) {
             return text_of([&](char *o, size_t c) { return h.mv_pvt_api_request(latin1_body.c_str(), o, c); });
         },
         "{\"code\":200,\"mid\":\"\",\"msg\":\"ok\",\"payload\":\"{\\\"a\\\":\\\"\xE9\\\"}\"}"},
        {"merged binding keeps the record's numbers",
         [](MvHost &h) {
             // The pwd member is dropped, gateway, ip and port come from the arguments, and the
             // members end up in name order, while the remaining numbers keep their spelling.
             return text_of([&](char *o, size_t c) {
                 return h.mv_pvt_merge_binding(R"({"pwd":"p","rate":1.50,"z":1E5,"n":-0})", 9, "1.2.3.4", 80, o, c);
             });
         },
         R"({"gateway":9,"ip":"1.2.3.4","n":-0,"port":80,"rate":1.50,"z":1E5})"},
        {"notify merged member keeps the record's numbers",
         [](MvHost &h) {
             return text_of([&](char *o, size_t c) {
                 return h.mv_pvt_notify(R"({"gateway":9,"ip":"127.0.0.1","port":8080})", "", "127.0.0.1", "", 0, "",
                                        R"({"rate":1.50})", kNow, o, c);
             });
         },
         R"({"code":200,"merged":{"gateway":9,"ip":"127.0.0.1","port":8080,"rate":1.50},"msg":"ok","timestamp":""})"},
        {"notify with a fractional port",
         [](MvHost &h) {
             return text_of([&](char *o, size_t c) {
                 return h.mv_pvt_notify(R"({"gateway":9,"ip":"127.0.0.1","port":8080.5})", "", "127.0.0.1", "", 0, "",
                                        "", kNow, o, c);
             });
         },
         R"({"code":400,"msg":"wrong format data"})"},
        {"discovery with a port written as a fraction",
         [](MvHost &h) {
             // The empty expected text means a size of zero, which is no refusal: 8080.0 is not
             // taken as a whole port, even though its fraction is zero.
             return text_of([&](char *o, size_t c) {
                 return h.mv_pvt_discovery(R"({"action":"discover","gateway":5,"port":8080.0})", 12, 34, 80, o, c);
             });
         },
         ""},
        {"time answer whose code has trailing letters",
         [](MvHost &h) {
             // Read by its leading digits the code would be 200. Since it is not, milli stays
             // empty and the whole body is returned as the stamp.
             return text_of(
                 [&](char *o, size_t c) { return h.mv_pvt_ntp_response(R"({"code":"200x","data":{"ts":1}})", o, c); });
         },
         R"({"milli":"","stamp":"{\"code\":\"200x\",\"data\":{\"ts\":1}}"})"},
        {"info with a negative gateway and a port beyond 32 bits",
         [](MvHost &h) {
             // The port is 2^32 + 80, so cutting it to 32 bits would give 80. It has to appear
             // whole both in the port member and in the ntp address.
             return text_of([&](char *o, size_t c) {
                 return h.mv_pvt_info(R"({"ip":"10.0.0.2","gateway":-1,"port":4294967376})", 0, o, c);
             });
         },
         R"({"api":"","external":true,"gateway":-1,"ip":"10.0.0.2","ntp":"http://10.0.0.2:4294967376/ntp","ntp_auto":true,"port":4294967376,"protocol":""})"},
        {"info with a gateway id that is not whole",
         [](MvHost &h) {
             // Neither text is a whole integer, so both give 0 rather than the leading 12 and 80.
             // With an empty ip there is no ntp address to build either.
             return text_of([&](char *o, size_t c) {
                 return h.mv_pvt_info(R"({"ip":"","gateway":"12a","port":"80x"})", 0, o, c);
             });
         },
         R"({"api":"","external":true,"gateway":0,"ip":"","ntp":"","ntp_auto":false,"port":0,"protocol":""})"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.call(mv), c.expected) << c.name;
}

TEST(PvtExports, SignatureTimesMayCarryLeadingWhiteSpace)
{
    MvHost &mv = loaded_host();
    // The digest of "k. 1700000000", the ts as it travels.
    char sign[33];
    const std::string signed_text = "k. 1700000000";
    // The digest is 32 hex digits, and the 33rd byte of the buffer holds the terminator that
    // std::string(sign) relies on below.
    ASSERT_EQ(mv.mv_md5(signed_text.data(), signed_text.size(), 32, sign, sizeof sign), 32);
    auto auth = [&](const std::string &query) {
        return text_of([&](char *o, size_t c) { return mv.mv_pvt_auth("k", query.c_str(), kNow, o, c); });
    };
    // The blank counts in the signed text but not in the number, which still reads as kNow, so
    // both the digest and the age are accepted.
    EXPECT_EQ(auth("sign=" + std::string(sign) + "&ts= 1700000000"), "ok");
    char trailing[33];
    const std::string trailing_text = "k.1700000000 ";
    ASSERT_EQ(mv.mv_md5(trailing_text.data(), trailing_text.size(), 32, trailing, sizeof trailing), 32);
    // This digest covers the trailing blank as well, yet the request is refused: white space is
    // accepted before the digits and not after them.
    EXPECT_EQ(auth("sign=" + std::string(trailing) + "&ts=1700000000 "), "expired");
}

} // namespace

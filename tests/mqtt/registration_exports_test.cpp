// The stateless registration builders: URLs, signatures and the reading of a registration reply.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "cloud_provisioning.h"
#include "morvane_device.h"

namespace {

using gptest::joined_md5;

// Size query first, then the text, as a host calls every builder.
std::string produced(const std::function<int32_t(char *, size_t)> &call)
{
    // A negative result comes back as text, for example "<-2>", so a failing comparison shows the
    // error code instead of an empty string.
    const int32_t n = call(nullptr, 0);
    if (n < 0)
        return "<" + std::to_string(n) + ">";
    // The extra byte holds the terminating zero that the builder writes; the resize below cuts it
    // off again.
    std::string out(static_cast<size_t>(n) + 1, '\0');
    EXPECT_EQ(call(out.data(), out.size()), n);
    out.resize(static_cast<size_t>(n));
    return out;
}

TEST(RegistrationExports, ActivationUrlWithEmptyArgumentsSignsFourEmptyTextsAndZero)
{
    const std::string url =
        produced([](char *o, size_t c) { return mv_reg_active_request(nullptr, nullptr, nullptr, nullptr, 0, o, c); });
    // Null arguments are signed as empty texts, and the time is signed as its decimal text, so 0
    // adds "0" and not an empty part.
    const std::string sign = joined_md5({"", "", "", "", "0"});
    // rfind with position 0 tests only the start of the text, so this means "begins with".
    ASSERT_EQ(url.rfind("http://", 0), 0u);
    EXPECT_NE(url.find("/active/?code=&product=&mac=&sign=" + sign + "&ts=0"), std::string::npos) << url;
}

TEST(RegistrationExports, ValuesAreEncodedAndSignedAsGiven)
{
    const std::string url =
        produced([](char *o, size_t c) { return mv_reg_active_request("a&b", "p=1", "02:aa", "s ?", 77, o, c); });
    // The signature covers the raw values while the query carries them percent-encoded: "a&b" is
    // signed as it is and sent as a%26b. Signing the encoded text would give another sum.
    const std::string sign = joined_md5({"a&b", "p=1", "02:aa", "s ?", "77"});
    EXPECT_NE(url.find("?code=a%26b&product=p%3D1&mac=02%3Aaa&sign=" + sign + "&ts=77"), std::string::npos) << url;
    EXPECT_EQ(url.find("s%20%3F"), std::string::npos) << "the product secret only signs";
}

TEST(RegistrationExports, PayloadDropsTheBoardPlaceholder)
{
    struct Case {
        const char *board;
        const char *expected_board;
    } cases[] = {{"$BOARD$", ""}, {"x$BOARD$y", "xy"}, {"plain", "plain"}};
    // The placeholder is cut out wherever it stands and the text around it stays, so "x$BOARD$y"
    // becomes "xy". The members come out in alphabetical order, not in the order of the arguments.
    for (const auto &c : cases) {
        EXPECT_EQ(produced([&](char *o, size_t n) {
                      return mv_reg_platform_payload(c.board, "m", "f", "s 1", "wifi", o, n);
                  }),
                  std::string(R"({"board":")") + c.expected_board
                      + R"(","firmware":"f","mcu":"m","network_type":"wifi","sdk":"s 1"})");
    }
}

TEST(RegistrationExports, PlatformUrlOrdersItsQueryAndSignsWithTheProductSecret)
{
    // The time argument only decides whether a bare "time" without a value stands in the query. It
    // is not part of the signature; the 1700 after it is the ts that is signed.
    auto url = [](int32_t time, int32_t device) {
        return produced([&](char *o, size_t c) {
            return mv_reg_platform_url("h", 8080, -3, "pk", device, "k&", "s", "ps", "platform", time, 1700, o, c);
        });
    };
    // The order of the parts matters: bench, product, device, key, secret, product secret, ts. The
    // key enters as "k&", though the query shows k%26.
    const std::string sign = joined_md5({"-3", "pk", "5", "k&", "s", "ps", "1700"});
    EXPECT_EQ(url(1, 5), "http://h:8080/reg/v4/?bench=-3&product=pk&device=5&key=k%26&secret=s&mode=platform&time&sign="
                             + sign + "&ts=1700");
    EXPECT_EQ(url(0, 5).find("time"), std::string::npos);
    // A device id of 2^31 and above travels as a negative number, in the query and in the signature.
    const std::string high = url(0, INT32_MIN);
    EXPECT_NE(high.find("device=-2147483648&"), std::string::npos);
    EXPECT_NE(high.find(joined_md5({"-3", "pk", "-2147483648", "k&", "s", "ps", "1700"})), std::string::npos);
}

TEST(RegistrationExports, PrivateUrlAlwaysAddsASlashAndSignsWithoutTheProductSecret)
{
    struct Case {
        const char *base;
        const char *prefix;
    } cases[] = {{"http://p:1982/api/reg", "http://p:1982/api/reg/?"},
                 {"http://p/", "http://p//?"},
                 {"http://p/r?x=1", "http://p/r?x=1/&"}};
    // The same parts as in the platform signature, but without the product secret between the
    // secret and the ts.
    const std::string sign = joined_md5({"1", "pk", "2", "k", "s", "9"});
    for (const auto &c : cases) {
        EXPECT_EQ(produced([&](char *o, size_t n) {
                      return mv_reg_private_url(c.base, 1, "pk", 2, "k", "s", "pvt", 0, 9, o, n);
                  }),
                  std::string(c.prefix) + "bench=1&product=pk&device=2&key=k&secret=s&mode=pvt&sign=" + sign + "&ts=9");
    }
}

TEST(RegistrationExports, ResponseReadsBrokerSettings)
{
    // Code and port may be numbers or text. With code 500, ok is false and the top-level server
    // stays empty, yet the delay of 30 is still read and data is passed on. When data is not an
    // object, the result has no data member; null and unreadable replies end in the same defaults.
    struct Case {
        const char *reply;
        const char *settings;
    } cases[] = {
        {R"({"code":200,"data":{"server":"s","port":"1","client":"c","delay":5}})",
         R"({"client":"c","data":{"client":"c","delay":5,"port":"1","server":"s"},"delay":5,"ok":true,"port":1,"server":"s"})"},
        {R"({"code":"200","data":{"server":"s"}})",
         R"({"client":"","data":{"server":"s"},"delay":0,"ok":true,"port":0,"server":"s"})"},
        {R"({"code":500,"data":{"delay":30,"server":"s"}})",
         R"({"client":"","data":{"delay":30,"server":"s"},"delay":30,"ok":false,"port":0,"server":""})"},
        {R"({"code":200,"data":[1]})", R"({"client":"","delay":0,"ok":false,"port":0,"server":""})"},
        {"not json", R"({"client":"","delay":0,"ok":false,"port":0,"server":""})"},
        {nullptr, R"({"client":"","delay":0,"ok":false,"port":0,"server":""})"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(produced([&](char *o, size_t n) { return mv_reg_response(c.reply, o, n); }), c.settings)
            << (c.reply ? c.reply : "null");
}

TEST(RegistrationExports, BufferOfExactlyTheLengthIsTooSmall)
{
    // n leaves out the terminating zero, so a buffer of n bytes is one short. The call then
    // returns -2 and must not have written a cut-off text, which the untouched 'x' shows.
    const int32_t n = mv_reg_response("{}", nullptr, 0);
    std::string buffer(static_cast<size_t>(n) + 1, 'x');
    EXPECT_EQ(mv_reg_response("{}", buffer.data(), static_cast<size_t>(n)), -2);
    EXPECT_EQ(buffer[0], 'x');
    // One byte more, n + 1, is enough, and the result is again n.
    EXPECT_EQ(mv_reg_response("{}", buffer.data(), buffer.size()), n);
}

} // namespace

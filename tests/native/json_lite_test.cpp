/*
 * Exercises the JSON value type from text to value and back, then the helpers that hand text to C
 * callers. JsonLite::parse takes a whole document and turns any of the malformed texts tried here
 * into Null, while JsonLiteReader reads one value and reports where it stopped. The remaining
 * tests cover lenient conversion to integers and text, deep copies and moves, the buffer
 * convention and the version numbers.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "morvane_device.h"
#include "protocol/export_conventions.h"
#include "protocol/json_lite.h"

using mv::JsonLite;

namespace {

TEST(JsonLiteParse, RoundTripsExactly)
{
    // Numbers keep their spelling, so 1.50 and -0 come back unchanged. Members come out in byte
    // order, with Z before a and the two-byte é last, and a repeated key keeps its last value.
    // Escapes are decoded and written again just where needed, so \/ becomes a plain slash while a
    // control character stays escaped. Vertical tab and form feed pass as white space, which
    // standard JSON doesn't allow.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  {} ", "{}"},
        {"{\"b\":1,\"a\":2,\"b\":3}", "{\"a\":2,\"b\":3}"},
        {"[1.50,-0,1E5,0e-1]", "[1.50,-0,1E5,0e-1]"},
        {"\"\\u00e9\"", "\"\xc3\xa9\""},
        {"\"\\uD83D\\uDE00\"", "\"\xf0\x9f\x98\x80\""},
        {"\"a\\tb\\u0001/\\/\x7f\"", "\"a\\tb\\u0001//\x7f\""},
        {"{\"\xc3\xa9\":true,\"Z\":false,\"ab\":null,\"a\":[]}",
         "{\"Z\":false,\"a\":[],\"ab\":null,\"\xc3\xa9\":true}"},
        {"\v[ 1 ,\f2 ]\r", "[1,2]"},
        {"\"\\u0000\"", std::string("\"\\u0000\"")},
    };
    for (const auto &[in, out] : cases)
        EXPECT_EQ(JsonLite::parse(in).dump(), out) << in;
}

TEST(JsonLiteParse, RejectsToNull)
{
    for (const char *text : {"",
                             "{} x",
                             "[1,]",
                             "01",
                             "-",
                             "1.",
                             ".5",
                             "+1",
                             "tru",
                             "nul",
                             "\"\\uD83D\"",
                             "\"\\uDE00\"",
                             "\"\\uD83D\\u0041\"",
                             "\"\\u12\"",
                             "\"\\x\"",
                             "\"abc",
                             "{\"a\" 1}",
                             "{a:1}",
                             "[1 2]",
                             "\"a\nb\"",
                             "1e",
                             "1e+",
                             "{\"a\":1,}"}) {
        const JsonLite v = JsonLite::parse(text);
        // A valid "null" document gives the same tag, so the result can't tell a caller whether
        // the text was rejected.
        EXPECT_EQ(v.tag, JsonLite::Null) << text;
        EXPECT_EQ(v.dump(), "null") << text;
    }
}

TEST(JsonLiteParse, ReaderLeavesUnreadTailAndKeepsPartialMembers)
{
    // A number can't continue after a leading zero, so the reader takes "0" and stops at position
    // 1. That succeeds here, whereas parse rejects such text for its unread tail.
    mv::JsonLiteReader reader{"012", 0};
    JsonLite v;
    ASSERT_TRUE(reader.read_value(v));
    EXPECT_EQ(v.text, "0");
    EXPECT_EQ(reader.pos, 1u);

    mv::JsonLiteReader broken{"{\"a\":1,\"b\":x}", 0};
    // The failed read leaves the object with the members read so far, so code using the reader
    // directly must check the result before using the value.
    EXPECT_FALSE(broken.read_value(v));
    EXPECT_EQ(v.tag, JsonLite::Object);
    EXPECT_NE(v.find("a"), nullptr);
}

TEST(JsonLiteParse, NestingDepthIsBounded)
{
    auto arrays = [](int depth) { return std::string(std::size_t(depth), '[') + std::string(std::size_t(depth), ']'); };
    EXPECT_EQ(JsonLite::parse(arrays(JsonLite::kMaxDepth)).tag, JsonLite::Array);
    // The brackets are balanced, so depth is the one reason to reject this text.
    EXPECT_EQ(JsonLite::parse(arrays(JsonLite::kMaxDepth + 1)).tag, JsonLite::Null);
    // This text is never closed and would be Null anyway. The point is that parsing returns at all
    // and doesn't run out of stack.
    EXPECT_EQ(JsonLite::parse(std::string(1000000, '[')).tag, JsonLite::Null);
    std::string objects;
    for (int i = 0; i < 100000; ++i)
        objects += "{\"a\":";
    EXPECT_EQ(JsonLite::parse(objects).tag, JsonLite::Null);
}

TEST(JsonLiteConvert, AsIntAndAsText)
{
    struct Case {
        const char *doc;
        std::int64_t as_int;
        std::string as_text;
    };
    // An integer must fill the text to its end, so "12a", 1.0 and 1e3 give 0, though a leading
    // space is accepted. Values beyond 64 bits clamp to the nearest limit. As text, true is "1",
    // null is empty, and arrays and objects give their JSON form.
    const std::vector<Case> cases = {
        {"\"12a\"", 0, "12a"},
        {"\" 7\"", 7, " 7"},
        {"1.0", 0, "1.0"},
        {"[1]", 0, "[1]"},
        {"\"99999999999999999999\"", INT64_MAX, "99999999999999999999"},
        {"-99999999999999999999", INT64_MIN, "-99999999999999999999"},
        {"\"42\"", 42, "42"},
        {"\"-5\"", -5, "-5"},
        {"true", 1, "1"},
        {"false", 0, "0"},
        {"null", 0, ""},
        {"1e3", 0, "1e3"},
        {"\"\"", 0, ""},
        {"{\"b\":1}", 0, "{\"b\":1}"},
    };
    for (const auto &c : cases) {
        const JsonLite v = JsonLite::parse(c.doc);
        EXPECT_EQ(JsonLite::as_int(&v), c.as_int) << c.doc;
        EXPECT_EQ(JsonLite::as_text(&v), c.as_text) << c.doc;
    }
    // find returns null for a missing member, so its result can be passed straight to these
    // conversions.
    EXPECT_EQ(JsonLite::as_int(nullptr), 0);
    EXPECT_EQ(JsonLite::as_text(nullptr), "");
}

TEST(JsonLiteValue, BuildCopyMove)
{
    JsonLite obj;
    obj.set("z", JsonLite::from_int(-3));
    obj.set("a", JsonLite::from_text("x\"y"));
    // Setting a key again replaces its value. INT64_MIN has no positive counterpart, so printing
    // it by negating first would overflow.
    obj.set("z", JsonLite::from_int(INT64_MIN));
    EXPECT_EQ(obj.dump(), "{\"a\":\"x\\\"y\",\"z\":-9223372036854775808}");
    EXPECT_EQ(obj.find("missing"), nullptr);
    EXPECT_EQ(JsonLite::from_int(1).find("a"), nullptr);

    JsonLite copy = obj;
    copy.set("a", JsonLite());
    EXPECT_EQ(obj.find("a")->tag, JsonLite::String) << "copies are deep";

    JsonLite moved = std::move(obj);
    // A moved-from value is a plain Null with no members, not just some unspecified state.
    EXPECT_EQ(obj.tag, JsonLite::Null);
    EXPECT_TRUE(obj.members.empty());
    EXPECT_EQ(moved.members.size(), 2u);

    JsonLite arr = JsonLite::parse("[[1,[2]],3]");
    // The source lives inside arr's own items, so releasing those before taking the child would
    // destroy it.
    arr = std::move(arr.items[0]); // self-contained move from a child
    EXPECT_EQ(arr.dump(), "[1,[2]]");
}

TEST(OutputConvention, CopyToBufferAndWriteJson)
{
    char buf[8];
    std::memset(buf, '#', sizeof buf);
    // Four characters need five bytes with the terminator. A refused copy leaves the buffer
    // untouched, as the '#' shows.
    EXPECT_EQ(mv::copy_to_buffer("abcd", buf, 4), -2);
    EXPECT_EQ(buf[0], '#');
    EXPECT_EQ(mv::copy_to_buffer("abcd", buf, 5), 4);
    EXPECT_STREQ(buf, "abcd");
    // A null buffer or zero capacity returns the length needed.
    EXPECT_EQ(mv::copy_to_buffer("abcd", nullptr, 5), 4);
    EXPECT_EQ(mv::copy_to_buffer("abcd", buf, 0), 4);
    EXPECT_EQ(mv::copy_to_buffer("", buf, 1), 0);
    EXPECT_EQ(buf[0], '\0');

    // "[true]" is six characters, so seven bytes are the least that hold it.
    EXPECT_EQ(mv::write_json(JsonLite::parse("[true]"), buf, 7), 6);
    EXPECT_STREQ(buf, "[true]");
    EXPECT_EQ(mv::write_json(JsonLite::parse("[true]"), buf, 6), -2);
}

TEST(Versions, StatelessFamilyIsTwo)
{
    // exports_test.cpp expects the same two numbers from the loaded library, so a version change
    // has to reach both tests.
    EXPECT_EQ(mv_native_abi_version(), 2);
    EXPECT_EQ(morvane_device_plugin_anchor(), 2);
}

} // namespace

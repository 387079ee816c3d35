/*
 * Checks the text and JSON helpers with tables of inputs and exact results, in tests that share no
 * state. The first groups cover embedding text as a JSON value, turning JSON values into text and
 * numbers, and parsing objects with a bounded depth. The later ones cover finding a message id in
 * damaged text, clipping log lines, splitting, and building envelopes and query strings. Many rows
 * sit on an edge, such as invalid UTF-8, overflow or one level too deep, so a change in behaviour
 * there shows up as a named row.
 */
#include <gtest/gtest.h>

#include <optional>

#include "core/envelope.h"
#include "core/query.h"
#include "core/text_json.h"

using mv::json;

namespace {

struct EmbedCase {
    const char *name;
    std::string in;
    std::string out;
};

TEST(JsonEmbedText, KeepsJsonAndQuotesEverythingElse)
{
    // Text that is valid JSON goes in as it is, apart from outer white space; anything else
    // becomes one quoted string with its blanks kept. That is why the blanks around hi survive and
    // those around the object do not. Empty text becomes an empty string, not null.
    const std::vector<EmbedCase> cases = {
        {"object keeps inner space, loses outer", " {\"a\": 1}\n", "{\"a\": 1}"},
        {"member order kept", "{\"b\":1,\"a\":2}", "{\"b\":1,\"a\":2}"},
        {"plain word quoted", "hello", "\"hello\""},
        {"spaces around word kept", " hi ", "\" hi \""},
        {"only spaces", "   ", "\"   \""},
        {"empty", "", "\"\""},
        {"null", "null", "null"},
        {"true", "true", "true"},
        {"number", "42", "42"},
        {"quoted string", "\"x\"", "\"x\""},
        {"trailing garbage", "{} x", "\"{} x\""},
        {"comment is not JSON", "/*c*/1", "\"/*c*/1\""},
        {"quote and control escaped", "a\"b\\c\x01", "\"a\\\"b\\\\c\\u0001\""},
        {"non-ASCII unchanged", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"vertical tab is not trimmed", "\v1", "\"\\u000b1\""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(mv::json_embed_text(c.in), c.out) << c.name;
}

TEST(JsonEmbedText, InvalidUtf8RaisesTypeError)
{
    // In order: a byte that cannot occur in UTF-8, a two-byte character cut short, an encoded
    // surrogate (U+D800) and an overlong form of the slash. A check of lead and continuation bytes
    // alone would let the last two through.
    for (std::string bad :
         {std::string("\xff"), std::string("ab\xc3"), std::string("\xed\xa0\x80"), std::string("\xc0\xaf")}) {
        EXPECT_THROW(mv::json_embed_text(bad), json::type_error) << "bytes of length " << bad.size();
    }
    // Invalid UTF-8 inside a JSON string is not JSON either, so it must not pass through raw.
    EXPECT_THROW(mv::json_embed_text("\"\xff\""), json::type_error);
}

TEST(JsonToText, ByType)
{
    // Strings come out without quotes, booleans as 0 and 1, null and discarded values as nothing.
    // A whole double loses its fraction, so 7.0 gives 7 and -0.0 gives 0, while 1e20 keeps its
    // exponent. Containers are written compactly in name order.
    const std::vector<std::pair<json, std::string>> cases = {
        {json(nullptr), ""},
        {json(json::value_t::discarded), ""},
        {json("a\"b"), "a\"b"},
        {json(false), "0"},
        {json(true), "1"},
        {json(-5), "-5"},
        {json(18446744073709551615ull), "18446744073709551615"},
        {json(7.0), "7"},
        {json(1.5), "1.5"},
        {json(1e20), "1e+20"},
        {json(-0.0), "0"},
        {json::parse("{\"b\":[1, 2],\"a\":\"\xc3\xa9\"}"), "{\"a\":\"\xc3\xa9\",\"b\":[1,2]}"},
    };
    for (const auto &[value, text] : cases)
        EXPECT_EQ(mv::json_to_text(value), text) << value.dump();
}

TEST(JsonNumbers, ReadLeadingDigitsAndSaturate)
{
    struct Case {
        json value;
        std::int64_t i64;
        std::int32_t i32;
        std::uint32_t u32;
    };
    // The three readers differ once a value leaves their range. The 64-bit one stops at its
    // limits; the int one keeps the low 32 bits of that result, so 4294967296 gives 0 and
    // INT64_MAX gives -1. The unsigned one wraps small negatives, -3 becoming 4294967293, but
    // gives 4294967295 for texts beyond 32 bits in either direction.
    const std::vector<Case> cases = {
        {json(""), 0, 0, 0},
        {json("12abc"), 12, 12, 12},
        {json("abc"), 0, 0, 0},
        {json("  -3"), -3, -3, 4294967293u},
        {json(true), 1, 1, 1},
        {json(2.5), 2, 2, 2},
        {json(-1), -1, -1, 4294967295u},
        {json("4294967296"), 4294967296, 0, 4294967295u},
        {json("99999999999999999999"), INT64_MAX, -1, 4294967295u},
        {json("-99999999999999999999"), INT64_MIN, 0, 4294967295u},
        {json(nullptr), 0, 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(mv::json_to_int64(c.value), c.i64) << c.value.dump();
        EXPECT_EQ(mv::json_to_int(c.value), c.i32) << c.value.dump();
        EXPECT_EQ(mv::json_to_uint(c.value), c.u32) << c.value.dump();
    }
}

TEST(ParseJsonObject, OnlyObjectsAndNeverThrows)
{
    EXPECT_TRUE(mv::parse_json_object("{\"a\":1}").is_object());
    // Refusal shows as a discarded value, not an exception. A trailing comma, a comment and
    // invalid UTF-8 inside a string are refused like plainly broken text.
    for (const char *text : {"[1]", "\"s\"", "1", "null", "{", "{} x", "{\"a\":1,}", "/**/{}", "{\"a\":\"\xff\"}"}) {
        EXPECT_TRUE(mv::parse_json_object(text).is_discarded()) << text;
    }
}

TEST(ParseJsonObject, DeepNestingIsRefusedNotCrashed)
{
    // The object is the first level and the arrays add depth - 1 more, so the result is nested
    // exactly depth levels.
    auto nested = [](int depth) {
        std::string text = "{\"a\":";
        text += std::string(std::size_t(depth - 1), '[') + std::string(std::size_t(depth - 1), ']') + "}";
        return text;
    };
    // The limit itself is still accepted and one level more is refused.
    EXPECT_TRUE(mv::parse_json_object(nested(mv::kMaxJsonDepth)).is_object());
    EXPECT_TRUE(mv::parse_json_object(nested(mv::kMaxJsonDepth + 1)).is_discarded());
    // Far beyond the limit, the parser has to give up early: building or freeing such a tree
    // recursively could exhaust the stack.
    EXPECT_TRUE(mv::parse_json_object(nested(200000)).is_discarded());
    // Embedding only validates; a deep value passes through whole without a tree being built.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    EXPECT_EQ(mv::json_embed_text(deep), deep);
    // Brackets inside strings do not count.
    EXPECT_TRUE(mv::parse_json_object("{\"a\":\"" + std::string(100000, '[') + "\\\"\"}").is_object());
}

TEST(ReadLeadingMid, FromTheFrontOfWhatever)
{
    struct Case {
        std::string text;
        std::optional<std::string> mid;
    };
    // Reading stops at the first error, so a mid found before the damage counts and one behind it
    // is lost: 1e400 overflows a double and hides the late mid. Only a member of the outer object
    // is taken, a number is returned as its text, and an object or null gives nothing.
    const std::vector<Case> cases = {
        {R"({"mid":"m1","data":{"x":1}})", "m1"},
        {R"({"data":{"mid":"inner"},"mid":"outer"})", "outer"},
        {R"({"mid":42,"data":)", "42"},
        {R"({"mid":"cut","data":{"text":"abc)", "cut"},
        {R"({"mid":"n","data":1e400})", "n"},
        {R"({"mid":"deep","data":)" + std::string(5000, '['), "deep"},
        {R"({"data":1e400,"mid":"late"})", std::nullopt},
        {R"({"mid":{"x":1}})", std::nullopt},
        {R"({"mid":null})", std::nullopt},
        {R"(["mid","m"])", std::nullopt},
        {R"({"mi)", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(mv::read_leading_mid(c.text), c.mid) << c.text.substr(0, 60);
}

TEST(ClipForLog, HeadAndSizeOnWholeCharacters)
{
    EXPECT_EQ(mv::clip_for_log("short", 10), "short");
    // The limit applies to the kept head, not to the result: ten bytes stay, and the note with the
    // full size of 13 is added after them.
    EXPECT_EQ(mv::clip_for_log("0123456789abc", 10), "0123456789... (13 bytes)");
    // "é" is two bytes: the cut moves before it rather than split it.
    EXPECT_EQ(mv::clip_for_log("012345678\xc3\xa9xyz", 10), "012345678... (14 bytes)");
    // The note for 1048576 bytes is 19 characters long: four for the dots and blank, seven digits,
    // and eight for the brackets and the word with its blank.
    EXPECT_EQ(mv::clip_for_log(std::string(1 << 20, 'x')).size(), mv::kLogTextBytes + 19);
}

TEST(SplitText, Table)
{
    using V = std::vector<std::string>;
    struct Case {
        std::string text, sep;
        std::uint64_t max;
        V parts;
    };
    // A max of 0 means no limit. Otherwise it bounds the number of parts and the last one keeps
    // the rest unsplit, so max 3 leaves c.d whole. Empty parts are kept, also at the end, and an
    // empty separator returns the text as a single part.
    const std::vector<Case> cases = {
        {"a.b.c.d", ".", 3, {"a", "b", "c.d"}},
        {"a..b", ".", 0, {"a", "", "b"}},
        {"a.b.", ".", 0, {"a", "b", ""}},
        {"a.b", ".", 1, {"a.b"}},
        {"", ".", 0, {""}},
        {"a.b", "", 0, {"a.b"}},
        {"a::b::c", "::", 2, {"a", "b::c"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(mv::split_text(c.text, c.sep, c.max), c.parts) << c.text << " max " << c.max;
}

TEST(BuildEnvelope, MembersInOrderAndOptional)
{
    // The data is embedded by its text, so the blank inside the object survives and the members
    // follow a fixed order, not the alphabet.
    EXPECT_EQ(mv::build_envelope("0a1b2c3d", "{\"x\": 1}", 7, 1700000000123),
              "{\"device\":7,\"mid\":\"0a1b2c3d\",\"data\":{\"x\": 1},\"ts\":1700000000123}");
    // A device of 0 and an empty data text each leave their member out, unlike the plain
    // embedding, which turns empty text into a quoted empty string.
    EXPECT_EQ(mv::build_envelope("m", "", 0, 5), "{\"mid\":\"m\",\"ts\":5}");
    EXPECT_EQ(mv::build_envelope("m", "ok", 0, -12), "{\"mid\":\"m\",\"data\":\"ok\",\"ts\":-12}");
    EXPECT_EQ(mv::build_envelope("a\"b", "1", 4294967295u, 0),
              "{\"device\":4294967295,\"mid\":\"a\\\"b\",\"data\":1,\"ts\":0}");
    // Quotes and backslashes in the mid must be escaped and loose words quoted, or the envelope
    // would no longer parse.
    EXPECT_TRUE(json::parse(mv::build_envelope("a\"b\\", "x y", 0, 1)).is_object());
    EXPECT_THROW(mv::build_envelope("m", "\xfe", 0, 1), json::type_error);
}

TEST(BuildQuery, SeparatorsAndEncoding)
{
    const std::vector<std::pair<std::string, std::string>> pairs = {{"a", "1"}, {"b", "x y"}};
    // The separator depends on how the path ends: a question mark if it has none, an ampersand
    // after an existing query, and nothing when one of the two is already there. Without pairs the
    // path stays as it is, and an empty path takes no separator.
    EXPECT_EQ(mv::build_query("/ota", pairs), "/ota?a=1&b=x%20y");
    EXPECT_EQ(mv::build_query("/ota?", pairs), "/ota?a=1&b=x%20y");
    EXPECT_EQ(mv::build_query("/ota?c=2", pairs), "/ota?c=2&a=1&b=x%20y");
    EXPECT_EQ(mv::build_query("/ota?c=2&", pairs), "/ota?c=2&a=1&b=x%20y");
    EXPECT_EQ(mv::build_query("/ota", {}), "/ota");
    EXPECT_EQ(mv::build_query("", {{"k", "v"}}), "k=v");
    // Names are encoded like values, byte by byte in upper-case hex, so é becomes %C3%A9. The
    // marks ~ - . _ are unreserved in URLs and stay.
    EXPECT_EQ(mv::build_query("/p", {{"n&m", "a/b+c=\xc3\xa9~-._"}}), "/p?n%26m=a%2Fb%2Bc%3D%C3%A9~-._");
}

} // namespace

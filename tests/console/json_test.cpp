/*
 * Checks that JSON text survives parsing and printing with its number kinds and member order, and
 * that malformed or too deeply nested text gives no value.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace {

TEST(JsonText, NumbersKeepTheirKind)
{
    const auto value = parseJson(QByteArray(R"([1,1.0,-1920.0,0.5,-0.0,1e300,18446744073709551615,-3])"));
    ASSERT_TRUE(value);
    // 1 and 1.0 must stay distinct. 18446744073709551615 is the largest unsigned 64-bit value and
    // must not turn into a real.
    EXPECT_EQ(jsonText(*value), "[1,1.0,-1920.0,0.5,-0.0,1e+300,18446744073709551615,-3]");
    EXPECT_EQ(realText(-1920), "-1920.0");
    EXPECT_EQ(realText(0.1), "0.1");
}

TEST(JsonText, MembersKeepTheirOrder)
{
    const auto value = parseJson(QStringLiteral(R"({"z":1,"a":{"y":2,"b":3}})"));
    ASSERT_TRUE(value);
    EXPECT_EQ(jsonText(*value), R"({"z":1,"a":{"y":2,"b":3}})");
}

TEST(ParseJson, RefusesNonJsonAndDeepNesting)
{
    for (const char *bad : {"", "{", "[1,]", "nul", "{\"a\":1}x", "\"\\ud800\""})
        EXPECT_FALSE(parseJson(QByteArray(bad))) << bad;
    // Tests both sides of the limit: exactly kJsonMaxDepth levels pass, one more fails.
    const QByteArray deepest = QByteArray(kJsonMaxDepth, '[') + QByteArray(kJsonMaxDepth, ']');
    EXPECT_TRUE(parseJson(deepest));
    const QByteArray tooDeep = QByteArray(kJsonMaxDepth + 1, '[') + QByteArray(kJsonMaxDepth + 1, ']');
    EXPECT_FALSE(parseJson(tooDeep));
    // Brackets inside texts do not count.
    EXPECT_TRUE(parseJson(QByteArray("[\"") + QByteArray(1000, '[') + "\\\"\"]"));
}

TEST(JsonText, BrokenUtf8PrintsWithReplacement)
{
    // The literal is split because b is a hex digit and would otherwise join the \xff escape.
    EXPECT_EQ(jsonUtf8(Json(std::string("a\xff"
                                        "b"))),
              "\"a\xef\xbf\xbd"
              "b\"");
}

} // namespace

/*
 * Fixes which loosely typed JSON values become a bool, an integer, a real, a pair or a list of
 * area names. Each function answers with an empty optional for a value it can't take, so callers
 * can tell a refusal from a valid 0, false or empty list.
 */
#include "base/coerce.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

Json j(const char *text)
{
    return Json::parse(text);
}

TEST(CoerceBool, SwitchValues)
{
    struct Case {
        const char *json;
        std::optional<bool> expected;
    };
    // Words match in any case, but surrounding blanks are not trimmed, unlike in the number texts
    // below. Of the numbers only 1 and 0 count, so 2 is refused and not taken as true.
    const Case cases[] = {
        {"true", true},
        {"false", false},
        {"1", true},
        {"0", false},
        {"1.0", true},
        {"-0.0", false},
        {"2", std::nullopt},
        {R"("ON")", true},
        {R"("Off")", false},
        {R"("TRUE")", true},
        {R"("0")", false},
        {R"("yes")", std::nullopt},
        {R"(" on")", std::nullopt},
        {"null", std::nullopt},
        {"[1]", std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(coerceBool(j(c.json)), c.expected) << c.json;
}

TEST(CoerceInt, NumbersAndNumericTexts)
{
    struct Case {
        const char *json;
        std::optional<qint64> expected;
    };
    // Fractions are cut toward zero: 2.9 gives 2 and -3.99 gives -3. A text too small for a double
    // becomes 0, while one too large is refused. The limit is exact: 9223372036854775807 passes
    // and one more fails. Booleans do not count as numbers.
    const Case cases[] = {
        {"30", 30},
        {"2.9", 2},
        {"-2.9", -2},
        {R"("30")", 30},
        {R"("+5")", 5},
        {R"("  7 ")", 7},
        {R"("\t-3.99e0\n")", -3},
        {R"("1e3")", 1000},
        {R"(".5")", 0},
        {R"("5.")", 5},
        {R"("1e-400")", 0},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"1e300", std::nullopt},
        {R"("1e300")", std::nullopt},
        {R"("1e400")", std::nullopt},
        {R"("NaN")", std::nullopt},
        {R"("Infinity")", std::nullopt},
        {R"("-Infinity")", std::nullopt},
        {R"("inf")", std::nullopt},
        {R"("0x10")", std::nullopt},
        {R"("abc")", std::nullopt},
        {R"("")", std::nullopt},
        {R"("+")", std::nullopt},
        {R"("1e")", std::nullopt},
        {R"("1 2")", std::nullopt},
        {R"("１")", std::nullopt},
        {"true", std::nullopt},
        {"null", std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(coerceInt(j(c.json)), c.expected) << c.json;
}

TEST(CoerceDouble, FiniteRealsOnly)
{
    EXPECT_EQ(coerceDouble(j("2.5")), 2.5);
    EXPECT_EQ(coerceDouble(j("1e300")), 1e300);
    EXPECT_EQ(coerceDouble(j(R"(" -1.5E+2 ")")), -150.0);
    // The long digits and the exponent must be read together: 10^24 × 10^-30 = 10^-6.
    EXPECT_EQ(coerceDouble(j(R"("1000000000000000000000000e-30")")), 1e-6);
    // 0.0 == -0.0 holds, so only the sign bit can show that the minus was kept.
    EXPECT_TRUE(std::signbit(*coerceDouble(j(R"("-0")"))));
    for (const char *bad : {R"("NaN")", R"("Infinity")", R"("1e999")", R"("1,5")", R"("")", "false", "{}"})
        EXPECT_FALSE(coerceDouble(j(bad))) << bad;
}

TEST(CoercePair, Forms)
{
    using Pair = std::pair<double, double>;
    // A single value stands for both halves. A list may have extra entries, which are ignored, but
    // a text must have exactly two parts, so "1,2,3" is refused.
    EXPECT_EQ(coercePair(j(R"("10, 20")")), (Pair{10, 20}));
    EXPECT_EQ(coercePair(j(R"([1, "2", 3])")), (Pair{1, 2}));
    EXPECT_EQ(coercePair(j("5")), (Pair{5, 5}));
    EXPECT_EQ(coercePair(j(R"("5")")), (Pair{5, 5}));
    for (const char *bad : {R"("1,2,3")", "[1]", "[]", R"([1, "x"])", R"("1,")", R"("a, 2")", "true", "null"})
        EXPECT_FALSE(coercePair(j(bad))) << bad;
}

TEST(ParseAreaParam, Forms)
{
    // A null pointer means the parameter is absent and gives an empty list, the same as JSON null,
    // "" and []. Repeated names are kept.
    EXPECT_EQ(_parseAreaParam(nullptr), QStringList());
    const Json forms[] = {j("null"), j(R"("")"), j(R"("a1")"), j(R"(["a1","a1","b"])"), j("[]")};
    const QStringList expected[] = {{}, {}, {"a1"}, {"a1", "a1", "b"}, {}};
    for (size_t i = 0; i < std::size(forms); ++i)
        EXPECT_EQ(_parseAreaParam(&forms[i]), expected[i]) << forms[i].dump();
    for (const char *bad : {R"(["a1",""])", "[1]", "1", "{}", "true"}) {
        const Json value = j(bad);
        EXPECT_FALSE(_parseAreaParam(&value)) << bad;
    }
}

} // namespace

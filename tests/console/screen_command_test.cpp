/*
 * Feeds small JSON texts to the screen command, area position and cache command parsers and
 * compares the outcomes with tables. A screen command result is flattened into one string, so
 * parsed commands and error messages share one column. Refusals take three forms: a message in the
 * result, a FormatError from areaFromPosition, and an empty optional for cache commands. The first
 * two build on each other: parseScreenCommand accepts [0,0,100] as a position, and
 * areaFromPosition is what refuses it for its missing fourth value.
 */
#include "core/commands/cache_command.h"
#include "base/failure.h"
#include "core/commands/screen_command.h"

#include <gtest/gtest.h>

namespace {

Json j(const char *text)
{
    return Json::parse(text);
}

// "action area name position" of a parsed command, or its message.
QString describe(const ScreenParseResult &result)
{
    // The command is dereferenced only when there is no message, so the parser has to fill it in
    // whenever it reports none.
    if (result.msg)
        return *result.msg;
    const ScreenCommand &c = *result.command;
    // An absent field prints as "-" and an empty one as nothing, which keeps the two apart.
    return QString::number(static_cast<int>(c.action)) + u' ' + c.area.value_or("-") + u' ' + c.name.value_or("-")
           + u' ' + (c.position ? jsonText(*c.position) : QStringLiteral("-"));
}

// Mirrors the format of describe(), including the action as a number, so the table need not know
// the enum's values.
QString expected(ScreenAction action, const char *rest)
{
    return QString::number(static_cast<int>(action)) + u' ' + QString::fromUtf8(rest);
}

TEST(ParseScreenCommand, Table)
{
    using A = ScreenAction;
    struct Case {
        const char *json;
        QString expected;
    };
    // Without an action, a non-empty area means infoOne; "info" gives infoOne with an area and
    // list without one. A null action counts as absent, but a null oper is refused. Action names
    // are case-sensitive, so "Add" is unknown. Fields an action does not use are dropped
    // unchecked: clear accepts a numeric area and remove ignores a position. A position has to be
    // an array, but its length is not checked here.
    const Case cases[] = {
        {"[]", "invalid screen command"},
        {R"({})", "screen command requires action"},
        {R"({"area":""})", "screen command requires action"},
        {R"({"area":"a1"})", expected(A::infoOne, "a1 - -")},
        {R"({"area":"a1","action":null})", expected(A::infoOne, "a1 - -")},
        {R"({"action":"add","oper":null})", "invalid param: oper"},
        {R"({"action":5})", "invalid param: action"},
        {R"({"action":"info"})", expected(A::list, "- - -")},
        {R"({"action":"info","area":"b"})", expected(A::infoOne, "b - -")},
        {R"({"action":"Add","position":[0,0,1,1]})", "unknown screen action: Add"},
        {R"({"action":"minimize","area":"a1"})", "invalid param: action"},
        {R"({"action":"restore"})", "invalid param: action"},
        {R"({"action":"add","position":"0,0,1,1"})", "add requires position"},
        {R"({"action":"add","position":[0,0,100]})", expected(A::add, "- - [0,0,100]")},
        {R"({"action":"add","area":"a3","position":[0,0.5,1,1,2]})", expected(A::add, "a3 - [0,0.5,1,1,2]")},
        {R"({"action":"update","area":"a1"})", "update requires area and position"},
        {R"({"action":"update","area":"a1","position":[1,2,3,4]})", expected(A::update, "a1 - [1,2,3,4]")},
        {R"({"action":"rename","area":"a1","name":""})", "rename requires area and name"},
        {R"({"action":"rename","area":"a1","name":"b1"})", expected(A::rename, "a1 b1 -")},
        {R"({"action":"remove","area":1})", "remove requires area"},
        {R"({"action":"remove","area":"a2","position":[1]})", expected(A::remove, "a2 - -")},
        {R"({"action":"clear","area":1})", expected(A::clear, "- - -")},
        {R"({"action":"open"})", expected(A::open, "- - -")},
        {R"({"action":"close","area":"a1"})", expected(A::close, "a1 - -")},
        {R"({"action":"show"})", expected(A::show, "- - -")},
        {R"({"action":"hide","area":"a1"})", expected(A::hide, "a1 - -")},
        {R"({"action":"default","area":"a1"})", expected(A::setDefault, "a1 - -")},
        {R"({"action":"list","area":"a1"})", expected(A::list, "- - -")},
        {R"({"action":"display"})", expected(A::display, "- - -")},
        {R"({"action":""})", "unknown screen action: "},
    };
    for (const Case &c : cases)
        EXPECT_EQ(describe(parseScreenCommand(j(c.json))), c.expected) << c.json;
}

TEST(AreaFromPosition, ConvertsThenValidates)
{
    // 960 / 1920 = 0.5 and 1080 / 1080 = 1, both exact in binary, so plain equality is enough.
    const AreaDef half = areaFromPosition("a2", j("[0, 0, 960, 1080]"), 1920, 1080);
    EXPECT_EQ(half.x, 0);
    EXPECT_EQ(half.y, 0);
    EXPECT_EQ(half.w, 0.5);
    EXPECT_EQ(half.h, 1);
    EXPECT_EQ(half.bgColor, "#000000");
    // The fifth number does not affect the colour, which comes from the last argument.
    EXPECT_EQ(areaFromPosition("a2", j("[0, 0, 960, 1080, 4]"), 1920, 1080, "#fff").bgColor, "#fff");

    struct Case {
        const char *position;
        double width;
        const char *message;
    };
    // On a zero-width screen 0 / 0 is NaN and 1 / 0 is infinite. NaN makes every ordered
    // comparison false, so a test such as "x < 0 or x > 1" would let it pass; the range check has
    // to accept only values known to be inside. The origin is checked before the size: the same
    // [0, 0, 0, 10] fails on its size at width 1920 and on its origin at width 0.
    for (const Case &c : {Case{"[0, 1000, 960, 1080]", 1920, "area a2 exceeds screen bounds"},
                          Case{"[0, 0, 100]", 1920, "position requires [top,left,width,height]"},
                          Case{"[0, -1, 10, 10]", 1920, "area a2 origin out of range"},
                          Case{"[0, 0, 0, 10]", 1920, "area a2 size out of range"},
                          // A zero-width screen must not let NaN or infinite fractions through.
                          Case{"[0, 0, 0, 10]", 0, "area a2 origin out of range"},
                          Case{"[0, 1, 10, 10]", 0, "area a2 origin out of range"}}) {
        try {
            areaFromPosition("a2", j(c.position), c.width, 1080);
            // Reached only when nothing was thrown; without it an accepted position would go
            // unnoticed.
            ADD_FAILURE() << c.position << " passed";
        } catch (const FormatError &error) {
            EXPECT_EQ(error.message(), c.message) << c.position;
        }
    }
    // The position itself is valid, so the refusal is due to the name "default".
    EXPECT_THROW(areaFromPosition("default", j("[0, 0, 10, 10]"), 1920, 1080), FormatError);
}

TEST(ParseCacheCommand, Forms)
{
    struct Case {
        const char *json;
        // Empty means the command was refused, which differs from CacheToggle{false}, a valid
        // command.
        std::optional<CacheCommand> expected;
    };
    // Words ignore case ("OFF", "Clear", "ALL"), but the key does not: "Clear" as a key is
    // refused, as is a second key beside it. Numbers may come as text, and fractions are cut, so
    // 2.9 becomes 2. Zero is a valid age and not the same as clearing all. 1e300 has to be refused
    // before the conversion, since turning a double into an integer type that cannot hold it is
    // undefined in C++.
    const Case cases[] = {
        {R"("OFF")", CacheToggle{false}},
        {"true", CacheToggle{true}},
        {"1", CacheToggle{true}},
        {R"("0")", CacheToggle{false}},
        {"2", std::nullopt},
        {R"("Clear")", CacheClearAll{}},
        {R"({"clear":"ALL"})", CacheClearAll{}},
        {R"({"clear":7})", CacheClearOlder{7}},
        {R"({"clear":"7"})", CacheClearOlder{7}},
        {R"({"clear":0})", CacheClearOlder{0}},
        {R"({"clear":2.9})", CacheClearOlder{2}},
        {R"({"clear":-1})", std::nullopt},
        {R"({"clear":true})", std::nullopt},
        {R"({"clear":"NaN"})", std::nullopt},
        {R"({"clear":1e300})", std::nullopt},
        {R"({"clear":7,"x":1})", std::nullopt},
        {R"({"Clear":7})", std::nullopt},
        {R"("clear all")", std::nullopt},
        {"null", std::nullopt},
        {"[]", std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(parseCacheCommand(j(c.json)), c.expected) << c.json;
}

} // namespace

/*
 * Pins down the layout model of a screen: parsing and encoding AreaLayout, the rules for one
 * AreaDef, and the conversion between screen fractions and pixels. Text goes through
 * AreaLayout::parse, which throws a FormatError for the fault it meets, while parseOrDefault turns
 * such faults into the default layout. The later tests cover the content map of DisplaySpec, the
 * change signal of DisplayController and a cache tracker that stays empty. The messages and
 * encoded texts are compared literally, so a changed word or member order fails here.
 */
#include "core/layout/area_layout.h"
#include "core/service/display_controller.h"
#include "core/layout/display_spec.h"
#include "base/failure.h"

#include <gtest/gtest.h>

namespace {

// Turns the outcome of a parse into one text that a table can compare. Accepted input gives
// "<parsed>", so a case that should fail but doesn't shows up as a plain mismatch; an exception of
// another type is not caught here.
QString parseMessage(const QString &text)
{
    try {
        AreaLayout::parse(text);
    } catch (const FormatError &error) {
        return error.message();
    }
    return QStringLiteral("<parsed>");
}

// Wraps the members of one or more areas in a layout. The bytes are read as UTF-8 so that a name
// such as "aé" reaches the parser intact.
QString area(const char *fields)
{
    return QStringLiteral(R"({"areas":[%1]})").arg(QString::fromUtf8(fields));
}

TEST(AreaLayoutParse, FaultsGiveTheirExactMessage)
{
    struct Case {
        const char *what;
        QString text;
        const char *message;
    };
    // Several cases hold more than one fault to fix the order of the checks: with x at 5 and h
    // absent, the missing member is reported, not the range. An origin must lie in 0 up to but not
    // including 1, a size above 0 and up to 1. The sum may pass 1 by a small tolerance: 0.5 +
    // 0.5002 = 1.0002 is refused, while 0.5 + 0.50009 = 1.00009 is accepted in the next test.
    const Case cases[] = {
        {"not json", "{", "layout is not valid json"},
        {"array", "[]", "layout requires \"areas\" list"},
        {"areas not a list", R"({"areas":{}})", "layout requires \"areas\" list"},
        {"element not object", R"({"areas":[1]})", "area must be an object"},
        {"absent name", area(R"({"x":0,"y":0,"w":1,"h":1})"), "invalid area name: null"},
        {"reserved", area(R"({"name":"Default","x":0,"y":0,"w":1,"h":1})"), "invalid area name: Default"},
        {"reserved lower", area(R"({"name":"default","x":0,"y":0,"w":1,"h":1})"), "invalid area name: default"},
        {"digit first", area(R"({"name":"1a","x":0,"y":0,"w":1,"h":1})"), "invalid area name: 1a"},
        {"dash", area(R"({"name":"a-b","x":0,"y":0,"w":1,"h":1})"), "invalid area name: a-b"},
        {"non-ascii", area(R"({"name":"aé","x":0,"y":0,"w":1,"h":1})"), "invalid area name: aé"},
        {"empty name", area(R"({"name":"","x":0,"y":0,"w":1,"h":1})"), "invalid area name: "},
        {"duplicate by case",
         area(R"({"name":"A1","x":0,"y":0,"w":0.5,"h":1},{"name":"a1","x":0.5,"y":0,"w":0.5,"h":1})"),
         "duplicated area name a1"},
        {"missing h before range", area(R"({"name":"a1","x":5,"y":0,"w":1})"), "area a1 requires x/y/w/h"},
        {"x is 1", area(R"({"name":"a1","x":1.0,"y":0,"w":0.5,"h":1})"), "area a1 origin out of range"},
        {"y negative", area(R"({"name":"a1","x":0,"y":-0.1,"w":0.5,"h":1})"), "area a1 origin out of range"},
        {"w is 0", area(R"({"name":"a1","x":0,"y":0,"w":0,"h":1})"), "area a1 size out of range"},
        {"h above 1", area(R"({"name":"a1","x":0,"y":0,"w":1,"h":1.5})"), "area a1 size out of range"},
        {"beyond tolerance", area(R"({"name":"a1","x":0.5,"y":0,"w":0.5002,"h":1})"), "area a1 exceeds screen bounds"},
        {"huge exponent", area(R"({"name":"a1","x":1e300,"y":0,"w":1,"h":1})"), "area a1 origin out of range"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(parseMessage(c.text), QString::fromUtf8(c.message)) << c.what;
}

TEST(AreaLayoutParse, ReadsAreasInOrderWithDefaults)
{
    // Layers are cut toward zero, so 2.9 gives 2 and -1.5 gives -1. Unknown members are ignored,
    // and bgColor is kept as written, without a check that it has the "#" form.
    const AreaLayout layout = AreaLayout::parse(
        QStringLiteral(R"({"areas":[{"name":"b2","x":0.5,"y":0,"w":0.50009,"h":1,"layer":2.9,"extra":true},)"
                       R"({"name":"a1","x":0,"y":0,"w":0.5,"h":1,"layer":-1.5,"bgColor":"red"}],"default":"zz"})"));
    ASSERT_EQ(layout.areas.size(), 2);
    EXPECT_EQ(layout.areas[0].name, "b2");
    EXPECT_EQ(layout.areas[0].layer, 2);
    EXPECT_EQ(layout.areas[0].bgColor, "#000000");
    EXPECT_EQ(layout.areas[1].layer, -1);
    EXPECT_EQ(layout.areas[1].bgColor, "red");
    // A default naming no area is kept, but the effective default falls back to the first area.
    EXPECT_EQ(layout.defaultArea, QStringLiteral("zz"));
    EXPECT_EQ(layout.effectiveDefault(), QStringLiteral("b2"));
    EXPECT_TRUE(layout.contains("a1"));
    // Lookup is case-sensitive, although parsing treats names that differ only by case as
    // duplicates.
    EXPECT_FALSE(layout.contains("A1"));

    EXPECT_TRUE(AreaLayout::parse(QStringLiteral(R"({"areas":[]})")).areas.isEmpty());
    // An empty or non-text default is dropped without an error, unlike "zz" above, which is kept
    // although it names no area.
    EXPECT_FALSE(AreaLayout::parse(QStringLiteral(R"({"areas":[],"default":""})")).defaultArea);
    EXPECT_FALSE(AreaLayout::parse(QStringLiteral(R"({"areas":[],"default":3})")).defaultArea);
}

TEST(AreaLayoutParse, HugeLayerSaturatesInsteadOfOverflowing)
{
    // Converting a double beyond the range of int is undefined in C++, so the value has to be
    // limited before the cast.
    const AreaLayout layout = AreaLayout::parse(area(R"({"name":"a1","x":0,"y":0,"w":1,"h":1,"layer":1e300})"));
    EXPECT_EQ(layout.areas[0].layer, std::numeric_limits<int>::max());
}

TEST(AreaLayoutParse, BadLayoutsFallBackToTheDefault)
{
    const AreaLayout fallback = AreaLayout::defaultLayout();
    // The list with no areas matters here: parse accepts it, yet parseOrDefault still replaces it,
    // so its callers get at least one area. The last text fails because w is the text "1" and not
    // a number.
    for (const QString &text : {QString(), QString(""), QString("[]"), QString("{}"), QString(R"({"areas":[]})"),
                                QString("not json"), area(R"({"name":"a1","x":0,"y":0,"w":"1","h":1})")})
        EXPECT_EQ(AreaLayout::parseOrDefault(text), fallback) << text.toStdString();
    EXPECT_EQ(fallback.areas.size(), 1);
    EXPECT_EQ(fallback.defaultArea, QStringLiteral("a1"));
}

TEST(AreaLayoutEncode, DefaultLayoutText)
{
    // Fractions keep their ".0" while the layer is written as an integer, and the members have a
    // fixed order.
    EXPECT_EQ(
        AreaLayout::defaultLayout().encode(),
        R"({"areas":[{"name":"a1","x":0.0,"y":0.0,"w":1.0,"h":1.0,"layer":0,"bgColor":"#000000"}],"default":"a1"})");
    AreaLayout noDefault;
    // An unset default is left out of the text, not written as null.
    EXPECT_EQ(noDefault.encode(), R"({"areas":[]})");
}

TEST(AreaLayoutEncode, RoundTripKeepsEveryField)
{
    AreaLayout layout;
    AreaDef a;
    a.name = "left";
    a.x = 0;
    a.y = 0.1;
    // One third has no exact binary or short decimal form, so the encoder must write enough digits
    // to read back the same double. The quotes in bgColor test escaping in the same way.
    a.w = 1.0 / 3.0;
    a.h = 0.9;
    a.layer = -7;
    a.bgColor = "#123456 \"quoted\"";
    AreaDef b;
    b.name = "R2";
    b.x = 0.5;
    b.y = 0;
    // 0.5 + 0.50009 is slightly over 1, so the encoded text must pass the tolerance again when it
    // is parsed.
    b.w = 0.50009;
    b.h = 1;
    b.layer = 3;
    layout.areas = {a, b};
    layout.defaultArea = "R2";
    EXPECT_EQ(AreaLayout::parse(layout.encode()), layout);
}

TEST(AreaLayoutNames, ValidityAndAllocation)
{
    EXPECT_TRUE(AreaLayout::isValidName("a1"));
    EXPECT_TRUE(AreaLayout::isValidName("Z"));
    for (const char *bad : {"", "DEFAULT", "1a", "a_b", "a b", " a"})
        EXPECT_FALSE(AreaLayout::isValidName(QString::fromUtf8(bad))) << bad;
    EXPECT_FALSE(AreaLayout::isValidName(QString()));

    AreaLayout layout;
    for (const char *name : {"a1", "A2", "a4"}) {
        AreaDef area;
        area.name = name;
        layout.areas.append(area);
    }
    // The lowest free number is used, and case is ignored when looking for it: a1 is taken, A2
    // blocks a2, and a3 fills the gap before a4.
    EXPECT_EQ(layout.allocateName(), "a3");
    EXPECT_EQ(AreaLayout().allocateName(), "a1");
}

TEST(AreaLayoutValidate, RangeRulesInOrderAndNaNRefused)
{
    AreaDef area;
    area.name = "a1";
    area.x = 0.5;
    // The sum is 1.00009, within the same tolerance that parsing allows.
    area.w = 0.50009;
    EXPECT_NO_THROW(AreaLayout::validateDef(area));
    area.name = "bad name";
    area.x = 2; // the name is tested first
    try {
        AreaLayout::validateDef(area);
        FAIL() << "bad name passed";
    } catch (const FormatError &error) {
        // text() puts the exception kind before the message; message() gives the message alone.
        EXPECT_EQ(error.text(), "FormatException: invalid area name: bad name");
    }
    area.name = "a1";
    // Every ordered comparison with NaN is false, so a test written as "below 0 or at least 1"
    // would let it through. The range check must refuse it explicitly or be phrased the other way
    // round.
    area.x = std::nan("");
    try {
        AreaLayout::validateDef(area);
        FAIL() << "NaN passed";
    } catch (const FormatError &error) {
        EXPECT_EQ(error.message(), "area a1 origin out of range");
    }
}

TEST(AreaDefTest, TextFormEqualityAndHash)
{
    AreaDef a;
    a.name = "a1";
    a.x = 0.5;
    a.layer = 2;
    // The numbers are x, y, width and height in that order. The colour is not part of this text,
    // though it does count in equality below.
    EXPECT_EQ(a.toString(), "AreaDef(a1, 0.5, 0.0, 1.0, 1.0, layer=2)");
    AreaDef b = a;
    b.x = 0.5000;
    EXPECT_EQ(a, b);
    EXPECT_EQ(qHash(a), qHash(b));
    b.bgColor = "#fff";
    EXPECT_NE(a, b);
    AreaDef zero = a;
    // -0.0 equals 0.0 but has other bits. Equal areas must hash alike, or lookups in a QHash or
    // QSet would miss them.
    zero.y = -0.0;
    EXPECT_EQ(zero, a);
    EXPECT_EQ(qHash(zero), qHash(a));
}

TEST(AreaDefPosition, ToAndFromPixels)
{
    AreaDef a;
    a.name = "a2";
    a.x = 0.5;
    a.y = 0.25;
    a.w = 0.5;
    a.h = 0.5;
    a.layer = 2;
    // The result is top, left, width, height, layer, so y comes before x: 0.25 × 1080 = 270, then
    // 0.5 × 1920 = 960.
    EXPECT_EQ(a.toPosition(1920, 1080), (std::array<int, 5>{270, 960, 960, 540, 2}));
    // Halves round away from zero.
    a.x = 0.5 / 1920;
    EXPECT_EQ(a.toPosition(1920, 1080)[1], 1);

    // The reverse reads top first as well, so 270 / 1080 becomes y. With only four entries the
    // layer is 0.
    const AreaDef back = AreaDef::fromPosition("a2", Json::parse("[270, 960, 960, 540]"), 1920, 1080, "#000000");
    EXPECT_EQ(back.x, 0.5);
    EXPECT_EQ(back.y, 0.25);
    EXPECT_EQ(back.w, 0.5);
    EXPECT_EQ(back.h, 0.5);
    EXPECT_EQ(back.layer, 0);
    // The fifth entry is optional and lenient: a text gives layer 0 where a bad entry among the
    // first four throws.
    EXPECT_EQ(AreaDef::fromPosition("a", Json::parse(R"([0, 0, 10, 10, "x"])"), 100, 100, "#1").layer, 0);
    EXPECT_EQ(AreaDef::fromPosition("a", Json::parse("[0, 0, 10, 10, -3.7]"), 100, 100, "#1").layer, -3);
    EXPECT_EQ(AreaDef::fromPosition("a", Json::parse("[0, 0, 10, 10]"), 100, 100, "#abc").bgColor, "#abc");

    struct Case {
        const char *position;
        const char *message;
    };
    // The length is tested first, then the entries from the left, and the message names the
    // zero-based index of the first bad one. In the third case both null and "0" are wrong, and
    // index 0 is reported. Numeric texts are not converted here.
    for (const Case &c : {Case{"[0, 0, 100]", "position requires [top,left,width,height]"},
                          Case{R"([0, "0", 10, 10])", "position[1] must be a number"},
                          Case{R"([null, "0", 10, 10])", "position[0] must be a number"},
                          Case{R"([0, 0, 10, true])", "position[3] must be a number"}}) {
        try {
            AreaDef::fromPosition("a", Json::parse(c.position), 1920, 1080, "#000000");
            ADD_FAILURE() << c.position << " passed";
        } catch (const FormatError &error) {
            EXPECT_EQ(error.message(), c.message) << c.position;
        }
    }
}

TEST(AreaDefPosition, InfoText)
{
    EXPECT_EQ(formatAreaInfoText("a1", 1920, 1080, 0, 0), QString::fromUtf8("a1\n1920 × 1080\n(0, 0)"));
    // A name holding "%1" must come out unchanged, which chained arg() calls would not ensure.
    // Halves round away from zero: 959.5 gives 960, -0.5 gives -1 and 2.5 gives 3.
    EXPECT_EQ(formatAreaInfoText("%1", 959.5, -0.5, -1920.4, 2.5), QString::fromUtf8("%1\n960 × -1\n(-1920, 3)"));
}

TEST(DisplaySpecTest, ContentMapMembersAndOrder)
{
    DisplaySpec spec;
    spec.url = "https://example.test/";
    // Members still at their defaults are left out, so a bare spec yields just the url. Turning
    // the cache off writes the number 0, not false.
    EXPECT_EQ(jsonText(spec.toContent()), R"({"url":"https://example.test/"})");
    spec.cache = false;
    EXPECT_EQ(jsonText(spec.toContent()), R"({"url":"https://example.test/","cache":0})");

    spec.method = "POST";
    spec.data = "a=1";
    spec.cookie = "k=v";
    // X-B is put before X-A on purpose: headers keep the order given and are not sorted.
    spec.header = {{"X-B", "2"}, {"X-A", "1"}};
    spec.vars = Json::parse(R"({"z":1.0,"a":[1,2.5]})");
    spec.interval = 30;
    EXPECT_EQ(jsonText(spec.toContent()),
              R"({"url":"https://example.test/","method":"POST","data":"a=1","cookie":"k=v",)"
              R"("header":{"X-B":"2","X-A":"1"},"vars":{"z":1.0,"a":[1,2.5]},"cache":0,"interval":30})");

    const DisplaySpec moved = spec.copyWith("https://other.test/");
    EXPECT_EQ(moved.url, "https://other.test/");
    // Putting the first url back must give an equal spec, which shows that copyWith carried over
    // the other fields.
    EXPECT_EQ(moved.copyWith(spec.url), spec);
}

TEST(DisplayControllerTest, DefaultsAndLayoutChange)
{
    DisplayController controller;
    EXPECT_EQ(controller.layout(), AreaLayout::defaultLayout());
    EXPECT_EQ(controller.screenWidth, 1920);
    EXPECT_EQ(controller.screenHeight, 1080);
    EXPECT_EQ(jsonText(controller.env), R"({"deviceId":0,"bench":0,"version":"1.0.2"})");
    EXPECT_EQ(controller.fallbackArea(), QStringLiteral("a1"));

    int notified = 0;
    int trackerNotified = 0;
    QObject::connect(&controller, &DisplayController::changed, [&] { ++notified; });
    QObject::connect(&controller.cacheTracker(), &ContentCacheTracker::changed, [&] { ++trackerNotified; });
    AreaLayout empty;
    controller.setLayout(empty);
    EXPECT_EQ(notified, 1);
    // With no areas there is nothing to fall back to, so the result is empty and must be tested
    // before use.
    EXPECT_FALSE(controller.fallbackArea());
    controller.setLayout(empty); // unchanged layouts notify too
    EXPECT_EQ(notified, 2);
    EXPECT_EQ(trackerNotified, 0);
    EXPECT_TRUE(controller.cacheTracker().resources().isEmpty());
}

TEST(ContentCacheTrackerTest, StaysEmptyAndSilent)
{
    ContentCacheTracker tracker;
    int notified = 0;
    QObject::connect(&tracker, &ContentCacheTracker::changed, [&] { ++notified; });
    // Goes through the stages both with and without an area name, as neither may store a resource
    // or emit changed.
    for (auto stage :
         {MediaCacheActivityStage::requested, MediaCacheActivityStage::started, MediaCacheActivityStage::cached,
          MediaCacheActivityStage::failed, MediaCacheActivityStage::removed}) {
        for (const char *areaName : {"", "a1"})
            tracker.record({areaName, "https://example.test/v.mp4", stage});
    }
    tracker.addResource("a1", "https://example.test/i.png");
    tracker.retainAreas({});
    tracker.retainAreas({"a1", "a2"});
    EXPECT_TRUE(tracker.resources().isEmpty());
    EXPECT_TRUE(tracker.areaFlags().isEmpty());
    EXPECT_EQ(notified, 0);
}

} // namespace

/*
 * Pins down how JSON requests become commands. parseDeviceCommand sorts a request into a display
 * (with a spec), a query (nothing but routing members) or controls, which parseControlCommands
 * later turns into typed commands. parsePluginCommand builds either a display of a plugin page or
 * a live command for it. Each parser returns a message in place of commands at the first fault,
 * and many tables below carry two faults to fix which check comes first.
 */
#include "core/content/cloud_hosts.h"
#include "core/commands/control_command.h"
#include "core/commands/device_command.h"
#include "core/commands/plugin_command.h"

#include <gtest/gtest.h>

namespace {

Json j(const char *text)
{
    return Json::parse(text);
}

// Gives "<ok>" for an accepted request, so a table can list faults and successes side by side.
QString deviceMessage(const char *json)
{
    const CommandParseResult result = parseDeviceCommand(j(json));
    return result.msg.value_or(QStringLiteral("<ok>"));
}

TEST(ParseDeviceCommand, FaultsInStepOrder)
{
    struct Case {
        const char *json;
        const char *message;
    };
    // Many inputs also contain the fault of a later step, so the message proves the order: cookie
    // 1 with header 1 reports the cookie. "display" is refused even when null. A lone
    // "cookie":null still asks for a url, since the member's presence alone makes the request a
    // display.
    const Case cases[] = {
        {"[]", "invalid command: not a json object"},
        {R"("web")", "invalid command: not a json object"},
        {R"({"screen":{},"display":1})", "screen command must be routed separately"},
        {R"({"display":null,"area":5})", "invalid param: display"},
        {R"({"area":["a1",""]})", "invalid param: area"},
        {R"({"area":{"a":1}})", "invalid param: area"},
        {R"({"delta":"maybe","url":""})", "invalid param: delta"},
        {R"({"url":""})", "web requires url"},
        {R"({"cookie":null})", "web requires url"},
        {R"({"url":5})", "web requires url"},
        {R"({"url":"u","cookie":1,"header":1})", "cookie must be a string"},
        {R"({"url":"u","header":[],"data":1})", "header must be an object"},
        {R"({"url":"u","data":{},"vars":1})", "data must be a string"},
        {R"({"url":"u","vars":[],"cache":"no"})", "vars must be an object"},
        {R"({"url":"u","cache":"no"})", "invalid param: cache"},
        {R"({"url":"u","interval":-1})", "invalid param: interval"},
        {R"({"url":"u","interval":"abc"})", "invalid param: interval"},
        {R"({"url":"u","interval":"NaN"})", "invalid param: interval"},
        {R"({"url":"u","interval":1e300})", "invalid param: interval"},
        // A "screen" that is no object is no screen command; it is left to the controls.
        {R"({"screen":1})", "<ok>"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(deviceMessage(c.json), c.message) << c.json;
}

TEST(ParseDeviceCommand, DisplayRequest)
{
    // Loose values are normalised on the way in: "on" becomes true, "post" becomes POST, "OFF"
    // turns the cache off and "30" becomes 30. The zoom next to the url is dropped, which is why
    // controls is empty below.
    const CommandParseResult result = parseDeviceCommand(
        j(R"({"area":"a2","delta":"on","url":"https://x.test/","method":"post","data":"k=v","cookie":"a=1",)"
          R"("header":{"X-N":1,"X-B":true,"X-R":2.0,"X-T":"t","X-O":{"a":1}},"vars":{"v":1.5},)"
          R"("cache":"OFF","interval":"30","zoom":2})"));
    // The command may be read only after ok() holds, so this has to stop the test and not just
    // record a failure.
    ASSERT_TRUE(result.ok()) << result.msg->toStdString();
    const DeviceCommand &command = *result.command;
    EXPECT_EQ(command.areas, QStringList{"a2"});
    EXPECT_TRUE(command.delta);
    EXPECT_FALSE(command.query);
    EXPECT_TRUE(command.controls.empty());
    ASSERT_TRUE(command.spec);
    const DisplaySpec &spec = *command.spec;
    EXPECT_EQ(spec.method, "POST");
    EXPECT_FALSE(spec.cache);
    EXPECT_EQ(spec.interval, 30);
    EXPECT_EQ(spec.data, QStringLiteral("k=v"));
    EXPECT_EQ(spec.cookie, QStringLiteral("a=1"));
    // Header values become text: a text stays as it is, other values take their JSON form, so 2.0
    // stays "2.0" and the object is written compactly.
    const QList<QPair<QString, QString>> headers = {
        {"X-N", "1"}, {"X-B", "true"}, {"X-R", "2.0"}, {"X-T", "t"}, {"X-O", R"({"a":1})"}};
    EXPECT_EQ(spec.header, headers);
    EXPECT_EQ(jsonText(spec.toContent()),
              R"({"url":"https://x.test/","method":"POST","data":"k=v","cookie":"a=1",)"
              R"("header":{"X-N":"1","X-B":"true","X-R":"2.0","X-T":"t","X-O":"{\"a\":1}"},)"
              R"("vars":{"v":1.5},"cache":0,"interval":30})");
}

TEST(ParseDeviceCommand, DefaultsOfADisplayRequest)
{
    // A method that is no text falls back to GET without an error, null counts as absent for
    // cookie and header, and the interval 2.9 is cut to 2.
    const CommandParseResult result =
        parseDeviceCommand(j(R"({"url":"https://x.test/","method":7,"cookie":null,"header":null,"interval":2.9})"));
    ASSERT_TRUE(result.ok());
    const DisplaySpec &spec = *result.command->spec;
    EXPECT_EQ(spec.method, "GET");
    EXPECT_TRUE(spec.cache);
    EXPECT_EQ(spec.interval, 2);
    EXPECT_FALSE(spec.cookie);
    EXPECT_TRUE(spec.header.isEmpty());
    EXPECT_TRUE(result.command->areas.isEmpty());
    EXPECT_FALSE(result.command->delta);
}

TEST(ParseDeviceCommand, QueryAndControlRequests)
{
    // An area alone, even an empty one, leaves nothing to show or control, so the request becomes
    // a query.
    const CommandParseResult query = parseDeviceCommand(j(R"({"area":""})"));
    ASSERT_TRUE(query.ok());
    EXPECT_TRUE(query.command->query);
    EXPECT_FALSE(query.command->spec);
    EXPECT_TRUE(query.command->areas.isEmpty());

    const CommandParseResult control =
        parseDeviceCommand(j(R"({"volume":5,"area":["a1","b"],"delta":1,"method":"GET","cache":1})"));
    ASSERT_TRUE(control.ok());
    EXPECT_FALSE(control.command->query);
    EXPECT_EQ(jsonText(control.command->controls), R"({"volume":5,"method":"GET","cache":1})");
    EXPECT_TRUE(control.command->delta);
    // Display-only members are no controls.
    EXPECT_EQ(parseControlCommands(control.command->controls, true).msg, QStringLiteral("invalid param: method"));
}

TEST(ParseDeviceCommand, PluginShortLinksResolve)
{
    // The host set here is global state that stays after the test, so each test that depends on it
    // sets it first. The slash at its end must not be doubled in the links.
    setCloudApplicationHost("https://cloud.test/");
    const QString show = QStringLiteral("https://cloud.test/screen/plugin/show/");
    EXPECT_EQ(parseDeviceCommand(j(R"({"url":"plugin://clock"})")).command->spec->url, show + "clock/");
    // The language after the colon moves to the end of the query, behind parameters already given.
    EXPECT_EQ(resolvePluginUrl("plugin://clock:en?city=x"), show + "clock/?city=x&lang=en");
    EXPECT_EQ(resolvePluginUrl("plugin://clock:en"), show + "clock/?lang=en");
    // With nothing before the colon there is no name to split off, so the whole text is kept as
    // the name.
    EXPECT_EQ(resolvePluginUrl("plugin://:en"), show + ":en/");
    // The last colon before the query splits off the language, so the name is "a:b". Only the
    // first question mark starts the query; the second stays in the value.
    EXPECT_EQ(resolvePluginUrl("plugin://a:b:zh?q=1?2"), show + "a:b/?q=1?2&lang=zh");
    // The short form counts only at the start of the url.
    EXPECT_EQ(resolvePluginUrl("https://x.test/plugin://a"), "https://x.test/plugin://a");
    EXPECT_EQ(pluginShowUrl("clock", Json(3)), show + "clock/?v=3");
    EXPECT_EQ(pluginShowUrl("clock", Json(2.5)), show + "clock/?v=2.5");
    EXPECT_EQ(pluginShowUrl("clock", std::nullopt), show + "clock/");
}

// One row of the table; delta is the flag for the whole request, which a command may or may not
// take over.
struct ControlCase {
    const char *controls;
    bool delta;
    const char *expected; // the commands as [word, value, delta] triples, or the message
};

QString describe(const ControlParseResult &result)
{
    if (result.msg)
        return *result.msg;
    Json list = Json::array();
    for (const ControlCommand &command : result.commands)
        list.push_back(Json::array(
            {controlActionWord(command.action).toStdString(), command.value.value_or(Json("<none>")), command.delta}));
    return jsonText(list);
}

TEST(ParseControlCommands, ValueRules)
{
    // Absolute values are held in range while relative ones are not: volume 150 becomes 100
    // without delta but stays 150 with it, and page 0 becomes 1. Padding and interval are refused
    // when negative, not raised to 0. Commands with no relative meaning, such as padding, fit and
    // interval, report delta false even when the request sets it. One unknown member fails the
    // whole request, even after a valid volume.
    const ControlCase cases[] = {
        {R"({"volume":150})", false, R"([["volume",100,false]])"},
        {R"({"volume":150})", true, R"([["volume",150,true]])"},
        {R"({"volume":"-3"})", false, R"([["volume",0,false]])"},
        {R"({"page":0})", false, R"([["page",1,false]])"},
        {R"({"page":-2})", true, R"([["page",-2,true]])"},
        {R"({"seek":-5})", false, R"([["seek",0,false]])"},
        {R"({"padding":-1})", false, "invalid param: padding"},
        {R"({"padding":"4"})", true, R"([["padding",4,false]])"},
        {R"({"scroll":"10, 20"})", false, R"([["scroll",[10.0,20.0],false]])"},
        {R"({"scroll":"1,2,3"})", false, "invalid param: scroll"},
        {R"({"scroll":[1]})", false, "invalid param: scroll"},
        {R"({"scroll":5})", true, R"([["scroll",[5.0,5.0],true]])"},
        {R"({"pan":[-1920,0.5]})", false, R"([["pan",[-1920.0,0.5],false]])"},
        {R"({"zoom":"1.5"})", true, R"([["zoom",1.5,true]])"},
        {R"({"scroll_x":2})", false, R"([["scroll_x",2.0,false]])"},
        {R"({"scroll_y":"Infinity"})", false, "invalid param: scroll_y"},
        {R"({"size":"NaN"})", false, "invalid param: size"},
        {R"({"fit":"cover"})", true, R"([["fit","cover",false]])"},
        {R"({"fit":""})", false, "invalid param: fit"},
        {R"({"refresh":true})", false, R"([["refresh","",false]])"},
        {R"({"refresh":"force"})", false, R"([["refresh","force",false]])"},
        {R"({"refresh":"soft"})", false, "invalid param: refresh"},
        {R"({"refresh":false})", false, "invalid param: refresh"},
        {R"({"interval":"30"})", true, R"([["interval",30,false]])"},
        {R"({"interval":-1})", false, "invalid param: interval"},
        {R"({"send":null})", false, R"([["send",null,false]])"},
        {R"({"send":{"a":[1,2.0]}})", true, R"([["send",{"a":[1,2.0]},false]])"},
        {R"({"play":1})", false, "invalid param: play"},
        {R"({"clear":1})", false, "invalid param: clear"},
        {R"({"Volume":1})", false, "invalid param: Volume"},
        {R"({"action":"play"})", true, R"([["play","<none>",false]])"},
        {R"({"action":"clear"})", false, "invalid param: action"},
        {R"({"action":1})", false, "invalid param: action"},
        {R"({"volume":5,"bogus":1})", false, "invalid param: bogus"},
        {R"({"volume":5,"action":"stop","zoom":2})", true,
         R"([["volume",5,true],["stop","<none>",false],["zoom",2.0,true]])"},
        {R"({})", false, "[]"},
    };
    for (const ControlCase &c : cases)
        EXPECT_EQ(describe(parseControlCommands(j(c.controls), c.delta)), c.expected) << c.controls;
}

TEST(ControlAction, WireWords)
{
    EXPECT_EQ(controlActionOf("scroll_x"), ControlAction::scrollX);
    EXPECT_EQ(controlActionOf("clear"), ControlAction::clear);
    EXPECT_EQ(controlActionOf("Scroll"), ControlAction::unknown);
    EXPECT_EQ(controlActionWord(ControlAction::unknown), "");
    // The loop needs the enumerators to run from 0 without gaps and unknown to come last; one
    // added after unknown would not be tested.
    for (int i = 0; i < static_cast<int>(ControlAction::unknown); ++i) {
        const auto action = static_cast<ControlAction>(i);
        EXPECT_EQ(controlActionOf(controlActionWord(action)), action);
    }
}

TEST(ParsePluginCommand, ShowAndLiveForms)
{
    // Given without a slash at its end, unlike above, yet the links must come out the same.
    setCloudApplicationHost("https://cloud.test");
    struct Case {
        const char *json;
        const char *message;
    };
    // The first case with a cmd fails on the empty cmd; the last shows that area is checked in the
    // live form too.
    for (const Case &c :
         {Case{"1", "invalid command: not a json object"}, Case{R"({"name":""})", "invalid param: name"},
          Case{R"({"name":"clock","v":"3"})", "invalid param: v"},
          Case{R"({"name":"clock","vars":[1]})", "invalid param: vars"},
          Case{R"({"name":"clock","area":3})", "invalid param: area"},
          Case{R"({"name":"clock","cmd":""})", "invalid param: cmd"},
          Case{R"({"name":"clock","cmd":"go","area":[""]})", "invalid param: area"}})
        EXPECT_EQ(parsePluginCommand(j(c.json)).msg, QString::fromUtf8(c.message)) << c.json;

    // Without a cmd this is the show form: v goes into the url as a query and vars into the spec,
    // so no plugin command is set.
    const CommandParseResult show = parsePluginCommand(j(R"({"name":"clock","v":3,"vars":{"c":"x"},"area":"a1"})"));
    ASSERT_TRUE(show.ok());
    EXPECT_EQ(show.command->areas, QStringList{"a1"});
    EXPECT_FALSE(show.command->query);
    EXPECT_FALSE(show.command->pluginCommand);
    EXPECT_EQ(jsonText(show.command->spec->toContent()),
              R"({"url":"https://cloud.test/screen/plugin/show/clock/?v=3","vars":{"c":"x"}})");

    // With a cmd, the remaining members and vars are merged into params. vars wins, so a is 1 and
    // not 2, but a keeps its first place and c is added last. v is left out, and its text value
    // does no harm although the show form refuses it.
    const CommandParseResult live = parsePluginCommand(
        j(R"({"name":"clock","a":2,"cmd":"set","v":"ignored","b":3,"vars":{"a":1,"c":4},"area":"x"})"));
    ASSERT_TRUE(live.ok());
    EXPECT_FALSE(live.command->spec);
    EXPECT_EQ(jsonText(*live.command->pluginCommand), R"({"name":"clock","cmd":"set","params":{"a":1,"b":3,"c":4}})");
    // vars that are no object are tolerated in the live form, while the show form rejects them.
    EXPECT_TRUE(parsePluginCommand(j(R"({"name":"clock","cmd":"set","vars":7})")).ok());
}

} // namespace

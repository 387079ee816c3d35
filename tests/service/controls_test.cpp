// Controls on areas with real renderer processes: what each content type accepts, whether a control
// goes to the renderer or to the page, and the queue that holds commands until a renderer starts.
#include "service_fixture.h"

#include "core/content/cloud_hosts.h"

using namespace gp::test;

namespace {

// Sends orders to a service whose areas have real renderer processes, then checks the reply, the
// exact lines a renderer received and the state the service keeps. The content saved for an area
// decides whether a control is accepted and who carries it out. A control for the renderer is sent
// as it is; one for the page is wrapped, as built here, in a "send" control that the renderer
// gets. Commands for an area whose renderer has not started wait in a queue, and opening the area
// sends them after the starting lines.
Json toPage(const Json &pageCommand)
{
    return Json{{"cmd", "control"}, {"action", "send"}, {"value", pageCommand}};
}

class ControlsTest : public ServiceFixture {
protected:
    void SetUp() override
    {
        ServiceFixture::SetUp();
        attachDevice();
        setLayout(twoAreas());
    }
    // Only changes the saved content and sends nothing, so a test can switch an area to another
    // type without adding lines to what its renderer received.
    void show(const char *area, const std::string &url) { config->contents[area] = Json{{"url", url}}; }
};

struct ControlCase {
    const char *name;
    std::string url; // saved content of a1; empty for none
    Json control;    // the "control" wrapper, area a1
    Json reply;
    Json delivered; // the line a1's renderer must receive; null for nothing
};

TEST_F(ControlsTest, EachControlReachesRendererOrPageAsTheContentAllows)
{
    openRenderer(QStringLiteral("a1"));
    // Built from the host the core itself names, so the case stays a plugin address if that host
    // changes.
    const std::string plugin = cloudApplicationHost().toStdString() + "/screen/plugin/show/clock/";
    // Two refusals are told apart: "unsupported" when the content has no such control, and
    // "invalid param" when it has the control but not the value. A video takes fit "cover" but not
    // "fill"; an image takes both.
    const std::vector<ControlCase> cases = {
        {"zoom on an image goes to the page", "tpl://image/{}", Json{{"zoom", 1.5}}, ok(),
         toPage(Json{{"cmd", "zoom"}, {"value", 1.5}})},
        {"zoom on a web page", "http://x/", Json{{"zoom", 1.5}}, error("unsupported"), Json()},
        {"scroll on a plugin goes to the renderer", plugin, Json{{"scroll", Json::array({0, 100})}}, ok(),
         Json{{"cmd", "control"}, {"action", "scroll"}, {"value", Json::array({0.0, 100.0})}}},
        {"scroll delta on text goes to the page", "tpl://text/{}",
         Json{{"scroll", Json::array({0, 10})}, {"delta", true}}, ok(),
         toPage(Json{{"cmd", "scroll"}, {"value", Json::array({0.0, 10.0})}, {"delta", true}})},
        {"reset on a document goes to the renderer", "tpl://document/{}", Json{{"action", "reset"}}, ok(),
         Json{{"cmd", "control"}, {"action", "reset"}, {"value", nullptr}}},
        {"reset on an image goes to the page", "tpl://image/{}", Json{{"action", "reset"}}, ok(),
         toPage(Json{{"cmd", "reset"}, {"value", nullptr}})},
        {"play on audio", "tpl://audio/{}", Json{{"action", "play"}}, ok(),
         toPage(Json{{"cmd", "play"}, {"value", nullptr}})},
        {"play without content", "", Json{{"action", "play"}}, error("unsupported"), Json()},
        {"fit fill on a video", "tpl://video/{}", Json{{"fit", "fill"}}, error("invalid param: fit"), Json()},
        {"fit cover on a video", "tpl://video/{}", Json{{"fit", "cover"}}, ok(),
         toPage(Json{{"cmd", "fit"}, {"value", "cover"}})},
        {"fit fill on an image", "tpl://image/{}", Json{{"fit", "fill"}}, ok(),
         toPage(Json{{"cmd", "fit"}, {"value", "fill"}})},
        {"send to the agent workspace", "tpl://agent/{}", Json{{"send", Json{{"k", 1}}}}, ok(),
         toPage(Json{{"cmd", "send"}, {"value", Json{{"k", 1}}}})},
        {"send to a web page", "http://x/", Json{{"send", "hi"}}, ok(),
         Json{{"cmd", "control"}, {"action", "send"}, {"value", "hi"}}},
        {"back on a web page", "http://x/", Json{{"action", "back"}}, ok(),
         Json{{"cmd", "control"}, {"action", "back"}, {"value", nullptr}}},
        {"volume on text", "tpl://text/{}", Json{{"volume", 50}}, error("unsupported"), Json()},
        {"page on a document", "tpl://document/{}", Json{{"page", 3}}, ok(),
         toPage(Json{{"cmd", "page"}, {"value", 3}})},
        {"a key without a type", "tpl:///{}", Json{{"action", "reset"}}, error("unsupported"), Json()},
    };
    for (const ControlCase &c : cases) {
        SCOPED_TRACE(c.name);
        // An area without content has no entry at all, which is not the same as an entry with an
        // empty address.
        if (c.url.empty())
            config->contents.erase("a1");
        else
            show("a1", c.url);
        Json body = c.control;
        body["area"] = "a1";
        // One renderer serves all the cases and its lines pile up. The count taken before the
        // order is therefore the index of the first line the order causes.
        const qsizetype before = received(QStringLiteral("a1")).size();
        EXPECT_EQ(order(Json{{"control", body}}), c.reply);
        if (!c.delivered.is_null()) {
            EXPECT_TRUE(waitUntil([&] { return received(QStringLiteral("a1")).size() > before; }));
            // Compared as text, so the order of keys and the form of numbers count: a scroll to
            // [0, 100] must arrive as [0.0, 100.0], while page 3 stays 3.
            EXPECT_EQ(received(QStringLiteral("a1")).value(before), jsonText(c.delivered));
        }
    }
}

TEST_F(ControlsTest, MultiAreaOrderStopsAtTheFirstAreaThatRefuses)
{
    openRenderer(QStringLiteral("a1"));
    openRenderer(QStringLiteral("a2"));
    show("a1", "tpl://image/{}");
    show("a2", "tpl://video/{}");
    // The areas are handled in the order given. The reply names the one that refused, and what was
    // already done for a1 is not undone, as the next line shows.
    EXPECT_EQ(order(Json::parse(R"({"control":{"area":["a1","a2"],"zoom":2}})")), error("area a2: unsupported"));
    EXPECT_TRUE(waitReceived(QStringLiteral("a1"), toPage(Json{{"cmd", "zoom"}, {"value", 2.0}})));
    // With an image in both areas the same kind of order passes, which shows that the content of
    // a2 was the reason for the refusal.
    show("a2", "tpl://image/{}");
    EXPECT_EQ(order(Json::parse(R"({"control":{"area":["a1","a2"],"zoom":3}})")), ok());
    EXPECT_TRUE(waitReceived(QStringLiteral("a2"), toPage(Json{{"cmd", "zoom"}, {"value", 3.0}})));
}

TEST_F(ControlsTest, QueuedCommandsFollowShowEnvCacheAndTitleOnALateRenderer)
{
    show("a1", "http://x/");
    // No renderer is open yet. The order is still answered with ok, because the command is
    // accepted into the queue.
    EXPECT_EQ(order(Json::parse(R"({"control":{"area":"a1","action":"back"}})")), ok());
    EXPECT_EQ(order(Json::parse(R"({"control":{"area":"a1","action":"forward"}})")), ok());
    ASSERT_EQ(internals.areaQueues().value(QStringLiteral("a1")).size(), 2);

    EXPECT_EQ(order(Json::parse(R"({"screen":{"action":"open","area":"a1"}})")), ok());
    const Json forward{{"cmd", "control"}, {"action", "forward"}, {"value", nullptr}};
    // The forward command was queued last, so once it has arrived the lines before it are there
    // too and the whole list can be compared.
    ASSERT_TRUE(waitReceived(QStringLiteral("a1"), forward));
    const QStringList lines = received(QStringLiteral("a1"));
    const QStringList expected = {
        QStringLiteral(R"({"cmd":"show"})"),
        QStringLiteral(R"({"cmd":"env","deviceId":0,"bench":0,"version":"1.0.2"})"),
        QStringLiteral(R"({"cmd":"cache","enabled":true})"),
        QStringLiteral(R"({"cmd":"title","title":"Display Area - a1"})"),
        QStringLiteral(R"({"cmd":"control","action":"back","value":null})"),
        jsonText(forward),
    };
    // The starting lines must precede the queued ones, and the queued ones keep the order in which
    // they were given: back, then forward.
    EXPECT_EQ(lines, expected);
    // The area's entry is removed altogether, not left behind as an empty list.
    EXPECT_FALSE(internals.areaQueues().contains(QStringLiteral("a1")));
    EXPECT_TRUE(devLogHas(QStringLiteral("[APP] renderer a1 ui_ready, flush 2")));
    EXPECT_TRUE(devLogHas(QStringLiteral("[APP] ipc flush area=a1 cmd=control ok=true")));
}

TEST_F(ControlsTest, WebDisplayStartsTheRendererAndSavesTheContent)
{
    // Names under .invalid never resolve, so the test does not depend on any real page.
    EXPECT_EQ(order(Json::parse(R"({"web":{"area":"a2","url":"http://example.invalid/p","interval":30}})")), ok());
    const Json display{{"cmd", "display"}, {"spec", Json{{"url", "http://example.invalid/p"}, {"interval", 30}}}};
    EXPECT_TRUE(waitReceived(QStringLiteral("a2"), display));
    // The interval is saved along with the address, so the saved content equals the spec sent to
    // the renderer.
    EXPECT_EQ(config->contents["a2"], display["spec"]);
    EXPECT_TRUE(hasEvent(Json{{"name", "content"}, {"data", Json{{"area", "a2"}, {"type", "url"}}}}));
    EXPECT_TRUE(internals.refreshTimers().contains(QStringLiteral("a2")));
    // "interval" 0 ends the refresh; nothing goes to the renderer for it.
    const qsizetype before = received(QStringLiteral("a2")).size();
    EXPECT_EQ(order(Json::parse(R"({"control":{"area":"a2","interval":0}})")), ok());
    EXPECT_FALSE(internals.refreshTimers().contains(QStringLiteral("a2")));
    // Gives a stray line time to arrive before the count is compared.
    processEventsFor(50);
    EXPECT_EQ(received(QStringLiteral("a2")).size(), before);
}

TEST_F(ControlsTest, RefreshTicksWithoutARendererKeepOneWaitingRefresh)
{
    show("a1", "http://x/");
    // Ticks are called directly, without waiting for a timer. Five of them leave one entry,
    // whereas ordinary controls such as back and forward each take a place in the queue.
    for (int tick = 0; tick < 5; ++tick)
        internals.refreshArea(QStringLiteral("a1"));
    EXPECT_EQ(internals.areaQueues().value(QStringLiteral("a1")).size(), 1);

    // A tick that finds other content ends the refresh.
    internals.setRefreshInterval(QStringLiteral("a1"), 30);
    show("a1", "tpl://image/{}");
    // The timer is set to 30 seconds, so this direct call stands for the tick. It finds an image
    // where the web page was and removes the timer.
    internals.refreshArea(QStringLiteral("a1"));
    EXPECT_FALSE(internals.refreshTimers().contains(QStringLiteral("a1")));
}

} // namespace

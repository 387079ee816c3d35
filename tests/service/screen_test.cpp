// Screen orders as a scenario over one layout with real renderer processes: each step's reply and
// the "state" and "change" events it reports.
#include "service_fixture.h"

using namespace gp::test;

namespace {

// Plays lists of steps against one layout: run() sends each step's screen order, compares the
// reply and waits for the events the step must report. Steps share one service, so each begins
// with the areas, states and default area that earlier steps left, and moving one can break those
// after it. Events published before a step are not counted for it, so a repeated change needs a
// new report. Tests outside run() send orders directly to look at overlapping adds, saved content
// and what the renderers receive.
Json screen(const char *text)
{
    return Json{{"screen", Json::parse(text)}};
}
// The data is the area's new position, or an empty array when the name no longer exists, as after
// a removal or for the old name of a renamed area.
Json change(const char *area, const Json &data)
{
    return Json{{"name", "change"}, {"area", area}, {"data", data}};
}
Json state(const char *area, const char *value)
{
    return Json{{"name", "state"}, {"area", area}, {"data", value}};
}

struct Step {
    const char *name;
    const char *order; // the "screen" object
    Json reply;
    // Further events do not fail the step, and an empty list checks the reply alone.
    std::vector<Json> events; // reported by this step (waited for), in any order
};

class ScreenTest : public ServiceFixture {
protected:
    void SetUp() override
    {
        ServiceFixture::SetUp();
        attachDevice();
    }

    void run(const std::vector<Step> &steps)
    {
        for (const Step &step : steps) {
            SCOPED_TRACE(step.name);
            // Taken before the order is sent, because events may be published ahead of the reply.
            // The list of published messages only grows, so this count stays a valid offset.
            const size_t before = events().size();
            EXPECT_EQ(order(screen(step.order)), step.reply);
            for (const Json &event : step.events) {
                EXPECT_TRUE(waitUntil([&] {
                    // events() builds a new vector on each call. One copy per poll keeps both ends
                    // of the search in the same vector and picks up what has arrived since.
                    const std::vector<Json> all = events();
                    return std::find(all.begin() + long(before), all.end(), event) != all.end();
                })) << "missing event "
                    << event.dump();
            }
        }
    }
};

TEST_F(ScreenTest, LayoutActionsReplyAndReportChanges)
{
    // A position holds top, left, width, height and a fifth number that becomes 0 when left out.
    // The "beyond the screen" step starts at left 1900 with width 960 and would end at 2860 on a
    // screen 1920 wide. Names are compared without regard to case, so A1 collides with a1. A
    // rename reports two changes, the position under the new name and an empty one under the old.
    // Removing b2 while it is the default moves the default to a1, which then cannot be removed.
    run({
        {"list of the default layout",
         R"({"action":"list"})",
         Json::parse(R"({"a1":{"position":[0,0,1920,1080,0],"state":"closed"}})"),
         {}},
        {"add takes the first free name",
         R"({"action":"add","position":[0,0,960,1080]})",
         Json::parse(R"({"ret":"ok","area":"a2","position":[0,0,960,1080,0]})"),
         {change("a2", Json::array({0, 0, 960, 1080, 0}))}},
        {"add of the name default",
         R"({"action":"add","area":"Default","position":[0,0,10,10]})",
         error("invalid area name: Default"),
         {}},
        {"add of a taken name",
         R"({"action":"add","area":"a1","position":[0,0,10,10]})",
         error("duplicated area name a1"),
         {}},
        {"add of a name differing only in case",
         R"({"action":"add","area":"A1","position":[0,0,10,10]})",
         error("duplicated area name A1"),
         {}},
        {"add beyond the screen",
         R"({"action":"add","area":"x","position":[0,1900,960,1080]})",
         error("area x exceeds screen bounds"),
         {}},
        {"update moves an area",
         R"({"action":"update","area":"a2","position":[0,960,960,1080,2]})",
         ok(),
         {change("a2", Json::array({0, 960, 960, 1080, 2}))}},
        {"update of an unknown area",
         R"({"action":"update","area":"zz","position":[0,0,10,10]})",
         error("no area zz"),
         {}},
        {"rename to a taken name",
         R"({"action":"rename","area":"a2","name":"a1"})",
         error("duplicated area name a1"),
         {}},
        {"rename to its own name",
         R"({"action":"rename","area":"a2","name":"a2"})",
         error("duplicated area name a2"),
         {}},
        {"rename",
         R"({"action":"rename","area":"a2","name":"b2"})",
         ok(),
         {change("b2", Json::array({0, 960, 960, 1080, 2})), change("a2", Json::array())}},
        // An applied layout starts the renderers of all its areas.
        {"info of one area",
         R"({"action":"info","area":"b2"})",
         Json::parse(R"({"position":[0,960,960,1080,2],"state":"visible"})"),
         {}},
        {"default query", R"({"action":"default"})", Json{{"default", "a1"}}, {}},
        {"default set", R"({"action":"default","area":"b2"})", ok(), {}},
        {"default query after", R"({"action":"default"})", Json{{"default", "b2"}}, {}},
        {"remove the default area", R"({"action":"remove","area":"b2"})", ok(), {change("b2", Json::array())}},
        {"default falls back to the first area", R"({"action":"default"})", Json{{"default", "a1"}}, {}},
        {"remove the last area", R"({"action":"remove","area":"a1"})", error("at least one area must be kept"), {}},
        {"monitors without a monitor list", R"({"action":"display"})", Json::parse("[[0,0,1920,1080]]"), {}},
    });
    // The layout on display and the one in the settings are separate objects and may settle after
    // the reply, so the test waits until they agree on the one area left.
    EXPECT_TRUE(waitUntil([&] { return display.layout() == config->layout && config->layout.areas.size() == 1; }));
    EXPECT_TRUE(serviceLogHas(QStringLiteral("screen setDefault area=b2 -> ok")));
    // Refused orders are logged as well, with the name as it was sent.
    EXPECT_TRUE(serviceLogHas(QStringLiteral("screen add area=A1 -> error: duplicated area name A1")));
}

TEST_F(ScreenTest, TwoQuickAddsKeepBothAreas)
{
    // Both orders go out with no wait between them, so the second can arrive before the first has
    // been fully carried out.
    internals.order(QStringLiteral("q1"), screen(R"({"action":"add","position":[0,0,960,540]})"));
    internals.order(QStringLiteral("q2"), screen(R"({"action":"add","position":[540,0,960,540]})"));
    ASSERT_TRUE(waitUntil([&] { return replyOf(QStringLiteral("q1")) && replyOf(QStringLiteral("q2")); }));
    EXPECT_EQ(replyOf(QStringLiteral("q1"))->value("area", ""), "a2");
    // a3 shows that the second add already saw a2. Had both started from the same layout, they
    // would have picked the same name and one area would have been lost.
    EXPECT_EQ(replyOf(QStringLiteral("q2"))->value("area", ""), "a3");
    ASSERT_TRUE(waitUntil([&] { return display.layout().areas.size() == 3; }));
    // What was stored is what a restart reads.
    ASSERT_TRUE(waitUntil(
        [&] { return AreaLayout::parseOrDefault(store->getString("layout").value_or("")).areas.size() == 3; }));
}

TEST_F(ScreenTest, AreaActionsFollowTheStateRules)
{
    // Sets the layout directly, which starts no renderer, so both areas begin closed.
    setLayout(twoAreas());
    // With a named area a wrong state is an error; without one the order takes the areas it fits
    // and skips the rest. "open" without an area therefore succeeds although a1 is open already,
    // and reports only a2. Later a1 is closed and a2 hidden, so "show" without an area brings back
    // a2 alone. A payload with an area and no action is answered like "info".
    run({
        {"show of a closed area", R"({"action":"show","area":"a1"})", error("invalid state: area not open"), {}},
        {"close of a closed area", R"({"action":"close","area":"a1"})", error("invalid state: area not open"), {}},
        {"close of an unknown area", R"({"action":"close","area":"zz"})", error("no area zz"), {}},
        {"open",
         R"({"action":"open","area":"a1"})",
         ok(),
         {state("a1", "visible"), Json{{"name", "open"}, {"area", "a1"}}}},
        {"open of an open area", R"({"action":"open","area":"a1"})", error("invalid state: area already open"), {}},
        {"show of a visible area", R"({"action":"show","area":"a1"})", error("invalid state: area not hidden"), {}},
        {"hide", R"({"action":"hide","area":"a1"})", ok(), {state("a1", "hidden")}},
        {"hide of a hidden area", R"({"action":"hide","area":"a1"})", error("invalid state: area already hidden"), {}},
        {"show", R"({"action":"show","area":"a1"})", ok(), {state("a1", "visible")}},
        {"open without an area opens the closed ones", R"({"action":"open"})", ok(), {state("a2", "visible")}},
        {"hide without an area", R"({"action":"hide"})", ok(), {state("a1", "hidden"), state("a2", "hidden")}},
        {"list",
         R"({"action":"list"})",
         Json::parse(
             R"({"a1":{"position":[0,0,960,1080,0],"state":"hidden"},"a2":{"position":[0,960,960,1080,0],"state":"hidden"}})"),
         {}},
        {"close",
         R"({"action":"close","area":"a1"})",
         ok(),
         {state("a1", "closed"), Json{{"name", "close"}, {"area", "a1"}}}},
        {"info of a closed area",
         R"({"area":"a1"})",
         Json::parse(R"({"position":[0,0,960,1080,0],"state":"closed"})"),
         {}},
        {"show without an area skips what is not hidden", R"({"action":"show"})", ok(), {state("a2", "visible")}},
        {"close without an area", R"({"action":"close"})", ok(), {}},
    });
    // Hide and show reach the renderer as "minimize" and "restore". The probe's record outlives
    // its process, so both lines can still be read after a1 was closed.
    EXPECT_TRUE(waitReceived(QStringLiteral("a1"), Json{{"cmd", "minimize"}}));
    EXPECT_TRUE(waitReceived(QStringLiteral("a1"), Json{{"cmd", "restore"}}));
    // The last step lists no event, so the result of closing without an area is checked here.
    EXPECT_TRUE(waitUntil([&] { return service->areaState(QStringLiteral("a2")) == "closed"; }));
}

TEST_F(ScreenTest, ClearForgetsContentAndTellsTheRenderer)
{
    setLayout(twoAreas());
    // Only a1 gets a renderer. a2 has saved content but no process, and clearing must work for it
    // too.
    openRenderer(QStringLiteral("a1"));
    config->contents["a1"] = Json{{"url", "http://x/"}};
    config->contents["a2"] = Json{{"url", "tpl://image/{}"}};
    EXPECT_EQ(order(screen(R"({"action":"clear","area":"a1"})")), ok());
    // Checked without waiting: the event must have been published by the time the reply is in.
    EXPECT_TRUE(hasEvent(Json{{"name", "content"}, {"data", Json{{"area", "a1"}, {"type", ""}}}}));
    EXPECT_FALSE(config->contents.contains("a1"));
    EXPECT_TRUE(config->contents.contains("a2"));
    EXPECT_TRUE(waitReceived(QStringLiteral("a1"), Json{{"cmd", "control"}, {"action", "clear"}}));
    // Only a2 still has content at this point, so this order without an area is what empties the
    // rest.
    EXPECT_EQ(order(screen(R"({"action":"clear"})")), ok());
    EXPECT_TRUE(config->contents.empty());
    EXPECT_TRUE(hasEvent(Json{{"name", "content"}, {"data", Json{{"area", "a2"}, {"type", ""}}}}));
}

TEST_F(ScreenTest, RemovedAreaLosesItsContentAndRenderer)
{
    setLayout(twoAreas());
    openRenderer(QStringLiteral("a2"));
    config->contents["a2"] = Json{{"url", "http://x/"}};
    EXPECT_EQ(order(screen(R"({"action":"remove","area":"a2"})")), ok());
    // The reply may come before the clean-up, so the content, the close command and the state
    // event are each waited for.
    EXPECT_TRUE(waitUntil([&] { return !config->contents.contains("a2"); }));
    EXPECT_TRUE(waitReceived(QStringLiteral("a2"), Json{{"cmd", "close"}}));
    // The closed state is still reported under the old name, although the area has already left
    // the layout.
    EXPECT_TRUE(waitUntil([&] { return hasEvent(state("a2", "closed")); }));
}

} // namespace

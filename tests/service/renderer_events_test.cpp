// Events from a real renderer process's connection: the start sequence, page reports under the rate
// limit, and the small reactions.
#include "service_fixture.h"

#include "base/clock.h"
#include "l10n/s.h"

using namespace gp::test;

namespace {

// Hands renderer events to the service through internals.rendererEvent and looks at where they end
// up: events published for the cloud, lines the probe renderer a1 receives, and the logs. SetUp
// opens a1 as a separate process and waits for its title, so its start sequence is over when a
// test body begins. Lines to a1 travel through a connection and a record file and are therefore
// waited for, while published events are read at once.
class RendererEventsTest : public ServiceFixture {
protected:
    void SetUp() override
    {
        ServiceFixture::SetUp();
        attachDevice();
        openRenderer(QStringLiteral("a1"));
    }
    void event(const char *text) { internals.rendererEvent(QStringLiteral("a1"), Json::parse(text)); }
    int userEvents() const
    {
        int count = 0;
        for (const Json &e : events())
            count += e.value("name", "") == "user";
        return count;
    }
};

TEST_F(RendererEventsTest, StartSequenceWithNothingQueued)
{
    // The test sends nothing itself: these traces were left by openRenderer in SetUp.
    EXPECT_TRUE(devLogHas(QStringLiteral("[APP] renderer a1 ui_ready, flush 0")));
    EXPECT_TRUE(hasEvent(Json{{"name", "open"}, {"area", "a1"}}));
    EXPECT_TRUE(serviceLogHas(QStringLiteral("[APP] renderer a1 ready")));
}

TEST_F(RendererEventsTest, UserReportsAreLimitedToThirtyAMinute)
{
    // With the clock standing still, all 30 reports carry the same time and none can leave the
    // one-minute window early.
    ManualClock clock(5'000'000);
    ScopedClock scoped(clock);
    for (int i = 1; i <= 30; ++i)
        internals.rendererEvent(QStringLiteral("a1"),
                                Json{{"event", "user_report"}, {"id", i}, {"data", Json{{"n", i}}}});
    EXPECT_EQ(userEvents(), 30);
    EXPECT_TRUE(waitReceived(QStringLiteral("a1"), Json{{"cmd", "report_result"}, {"id", 30}, {"ok", true}}));

    event(R"({"event":"user_report","id":31,"data":{"n":31}})");
    EXPECT_EQ(userEvents(), 30);
    // The page is told of the refusal under its own id, so it can match the answer to the report
    // it sent.
    EXPECT_TRUE(waitReceived(QStringLiteral("a1"), Json{{"cmd", "report_result"}, {"id", 31}, {"ok", false}}));
    EXPECT_TRUE(serviceLogHas(QStringLiteral("report rate limited (area=a1)")));

    // Agent interactions are answered whatever the limiter says, and never reach the cloud.
    event(R"({"event":"user_report","id":32,"data":{"source":"agent"}})");
    EXPECT_TRUE(waitReceived(QStringLiteral("a1"), Json{{"cmd", "report_result"}, {"id", 32}, {"ok", true}}));
    EXPECT_EQ(userEvents(), 30);

    // Once the oldest stamp is more than a minute old, one more goes through.
    clock.advanceMs(60'001);
    // Sent without an id: the report is still published, and its answer carries a null id.
    event(R"({"event":"user_report","data":{"n":33}})");
    EXPECT_EQ(userEvents(), 31);
    EXPECT_TRUE(waitReceived(QStringLiteral("a1"), Json{{"cmd", "report_result"}, {"id", nullptr}, {"ok", true}}));
}

TEST_F(RendererEventsTest, SmallReactions)
{
    event(R"({"event":"display_fail"})");
    // Without a "msg" the log line ends in the blank that follows the event name.
    EXPECT_TRUE(service->logs().contains(QStringLiteral("[APP] renderer a1 display_fail ")));
    event(R"({"event":"display_done","msg":"loaded"})");
    EXPECT_TRUE(service->logs().contains(QStringLiteral("[APP] renderer a1 display_done loaded")));

    event(R"({"event":"custom","data":{"k":[1,2]}})");
    EXPECT_TRUE(hasEvent(Json::parse(R"({"name":"custom","area":"a1","data":{"k":[1,2]}})")));

    event(R"({"event":"restore_console"})"); // nothing set yet: nothing happens
    int restored = 0;
    service->onRestoreConsole = [&] { ++restored; };
    event(R"({"event":"restore_console"})");
    EXPECT_EQ(restored, 1);

    // This setting is shared by the process; the base SetUp puts it back to English for the next
    // test.
    S::localeSetting = QStringLiteral("zh");
    service->pushRendererTitles();
    EXPECT_TRUE(waitReceived(QStringLiteral("a1"), Json{{"cmd", "title"}, {"title", "显示区域 - a1"}}));
}

TEST_F(RendererEventsTest, LanHostedFileFailuresAreReported)
{
    // Only the first address qualifies. The second host lies just past the private 172 range,
    // which ends at 172.31, and the third is private but its path does not start with /f/. The
    // reported id is the path segment after /f/, here "abc".
    internals.mediaError(QStringLiteral("http://192.168.1.5:9757/f/abc/clip.mp4"), QStringLiteral("timeout"));
    internals.mediaError(QStringLiteral("http://172.32.0.1:9757/f/def/clip.mp4"), QStringLiteral("timeout"));
    internals.mediaError(QStringLiteral("http://10.1.2.3:9757/x/ghi"), QStringLiteral("timeout"));
    std::vector<Json> resources;
    for (const Json &e : events())
        if (e.value("name", "") == "resource")
            resources.push_back(e);
    ASSERT_EQ(resources.size(), 1u);
    EXPECT_EQ(resources[0],
              Json::parse(R"({"name":"resource","data":{"id":"abc","status":"error","error":"timeout"}})"));
}

} // namespace

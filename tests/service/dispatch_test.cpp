// The order dispatcher: which wrapper wins, what each refusal answers, the remote-control envelope,
// and that every order is answered exactly once, also when a handler fails.
#include "service_fixture.h"

#include "base/clock.h"

using namespace gp::test;

namespace {

// Sends JSON orders through the fixture's order(), which gives each a fresh mid, turns the event
// loop until a reply with that mid is published and returns it. The tests share the fixture's
// config, display and service, so they set the mode, layout or saved content directly before
// sending. SetUp attaches a device without starting it, which is enough for replies to have
// somewhere to go. Tests about a missing or disposed device, or a waiting agent, reach past the
// public operations through internals. Most replies are compared as whole JSON values, so an extra
// key fails too.
Json modeIs(const char *mode)
{
    return Json{{"mode", mode}};
}

struct ReplyCase {
    const char *name;
    // Written to config->mode before the order goes out, so a case does not depend on the mode an
    // earlier one left behind.
    QString mode;
    Json payload;
    // A null value means the wording is left to the parser: the loop then checks only the shape of
    // the error. Anything else must equal the whole reply.
    Json reply;
};

class DispatchTest : public ServiceFixture {
protected:
    void SetUp() override
    {
        ServiceFixture::SetUp();
        // Has to follow the base SetUp, which creates the service and binds internals to it.
        attachDevice();
    }
};

TEST_F(DispatchTest, RepliesFollowTheWrapperOrderAndTheRefusalTable)
{
    const Json deprecatedDisplay = Json::parse(R"({"display":{"url":"http://x/"}})");
    // Cases that name two things at once fix the precedence: {"mode":"","cache":true} gets the
    // mode reply, and a payload with both web and screen gets the screen reply. {"plugin":{}} in
    // remote mode shows that a plugin order is parsed before the mode is checked. The clock plugin
    // call names no area, and its refusal mentions a1, the default area. A bench of 1e12 lies far
    // above 4294967295, the largest unsigned 32-bit value.
    const std::vector<ReplyCase> cases = {
        {"mode order", "screen", Json::parse(R"({"mode":"console"})"), modeIs("console")},
        {"mode text outside the three", "screen", Json::parse(R"({"mode":"kiosk"})"), error("invalid mode: kiosk")},
        {"mode query by empty text", "remote", Json::parse(R"({"mode":""})"), modeIs("remote")},
        {"mode query by a number", "screen", Json::parse(R"({"mode":5})"), modeIs("screen")},
        {"mode before cache", "screen", Json::parse(R"({"mode":"","cache":true})"), modeIs("screen")},
        {"bench zero", "screen", Json::parse(R"({"system":{"bench":0}})"), error("invalid bench")},
        {"bench negative", "screen", Json::parse(R"({"system":{"bench":-3}})"), error("invalid bench")},
        {"bench beyond 32 bits", "screen", Json::parse(R"({"system":{"bench":1e12}})"), error("invalid bench")},
        {"unknown system word falls through", "screen", Json::parse(R"({"system":"weather"})"),
         error("invalid command: expected screen/web/plugin/control/speech wrapper")},
        {"null music is no music order", "screen", Json::parse(R"({"bgm":null})"),
         error("invalid command: expected screen/web/plugin/control/speech wrapper")},
        {"payload that is a text", "screen", Json("hello"),
         error("invalid command: expected screen/web/plugin/control/speech wrapper")},
        {"empty payload", "screen", Json(),
         error("invalid command: expected screen/web/plugin/control/speech wrapper")},
        {"old display envelope", "screen", deprecatedDisplay, error("invalid param: display")},
        {"screen before web", "screen", Json::parse(R"({"web":{"url":"http://x/"},"screen":{"action":"default"}})"),
         Json{{"default", "a1"}}},
        {"web to an area the layout lacks", "screen", Json::parse(R"({"web":{"area":"zz","url":"http://x/"}})"),
         error("no area zz")},
        {"control parse error", "screen", Json::parse(R"({"control":{"zoom":"big"}})"), Json()},
        {"speech in remote mode", "remote", Json::parse(R"({"speech":{"text":"hi"}})"),
         error("device is in remote mode")},
        {"music in remote mode", "remote", Json::parse(R"({"bgm":{"url":"x"}})"), error("device is in remote mode")},
        {"content in remote mode", "remote", Json::parse(R"({"image":{"url":"x"}})"),
         error("device is in remote mode")},
        {"web in remote mode", "remote", Json::parse(R"({"web":{"url":"http://x/"}})"),
         error("device is in remote mode")},
        {"screen in remote mode", "remote", Json::parse(R"({"screen":{"action":"list"}})"),
         error("device is in remote mode")},
        {"plugin parse error wins over remote mode", "remote", Json::parse(R"({"plugin":{}})"), Json()},
        {"plugin call to an area without that plugin", "screen",
         Json::parse(R"({"plugin":{"name":"clock","cmd":"tick"}})"), error("plugin clock not on area a1")},
        {"speech reaches its handler", "screen", Json::parse(R"({"speech":{"text":"hi","engine":"sherpa"}})"),
         error("engine not supported: sherpa")},
    };
    for (const ReplyCase &c : cases) {
        // Puts the case name into every failure below, which would otherwise show only the shared
        // line of the loop.
        SCOPED_TRACE(c.name);
        config->mode = c.mode;
        const Json reply = order(c.payload);
        if (c.reply.is_null()) {
            // A parser message: an error reply with some text.
            EXPECT_EQ(reply.value("ret", ""), "error") << reply.dump();
            EXPECT_FALSE(reply.value("msg", "").empty()) << reply.dump();
            // Needed for {"plugin":{}}: a remote-mode refusal is also an error with text, so the
            // two checks above could not tell which check came first.
            EXPECT_NE(reply.value("msg", ""), "device is in remote mode");
        } else {
            EXPECT_EQ(reply, c.reply) << reply.dump();
        }
    }
    // Exactly one reply per order.
    for (int i = 1; i <= mids; ++i)
        EXPECT_EQ(repliesTo(QStringLiteral("m%1").arg(i)), 1) << "m" << i;
}

// The settings folder becomes a file: every settings write fails as on a full disk. An order whose
// change cannot be kept is answered with the failure; once the disk takes it, the same order is ok.
TEST_F(DispatchTest, OrdersWhoseSettingsCannotBeSavedAreAnsweredWithTheFailure)
{
    setLayout(twoAreas());
    // Gives the clear order saved content to remove.
    config->contents["a1"] = Json{{"url", "http://x/"}};
    // The fixture keeps its preference file inside this folder, so blocking the folder blocks
    // every save of the store.
    const QString folder = home.path(QStringLiteral("settings"));
    const std::vector<std::pair<const char *, Json>> orders = {
        {"work mode", Json::parse(R"({"mode":"remote"})")},
        {"clearing the areas", Json::parse(R"({"screen":{"action":"clear"}})")},
        {"speech settings", Json::parse(R"({"speech":{"lang":"en","volume":50,"rate":1.5}})")},
        {"music volume", Json::parse(R"({"bgm":{"volume":30}})")},
    };
    for (const auto &[name, payload] : orders) {
        SCOPED_TRACE(name);
        // The folder must go first, because a file cannot be created under a name that a folder
        // still holds.
        ASSERT_TRUE(QDir(folder).removeRecursively());
        {
            // The inner block closes the file at its end. An empty regular file then stands where
            // the store needs a folder, and nothing can be created beneath it.
            QFile blocker(folder);
            ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
        }
        const Json reply = order(payload);
        EXPECT_EQ(reply.value("ret", ""), "error") << reply.dump();
        ASSERT_TRUE(QFile::remove(folder));
        ASSERT_TRUE(QDir().mkpath(folder));
        // The same payload under a new mid. A mode reply carries no "ret" and reads as "" here, so
        // the check accepts both kinds of success and rejects only an error.
        EXPECT_NE(order(payload).value("ret", ""), "error");
        // The first order ends in remote mode, where the screen, speech and music orders after it
        // would be refused for the wrong reason.
        config->mode = QStringLiteral("screen");
    }
}

TEST_F(DispatchTest, SystemInfoAnswersAloneAndLeavesTheModeAlone)
{
    // Starts in remote so that obeying the "mode":"screen" beside the info order would be a
    // visible change.
    config->mode = QStringLiteral("remote");
    // The answer is the device's own information, not a mode reply.
    const Json reply = order(Json::parse(R"({"system":"info","mode":"screen"})"));
    EXPECT_TRUE(reply.is_object());
    EXPECT_FALSE(reply.contains("ret")) << reply.dump();
    EXPECT_NE(reply, Json::parse(R"({"mode":"screen"})"));
    EXPECT_GT(reply.size(), 1u) << reply.dump();
    // Leaves time for a delayed mode change to show up before its absence is checked.
    processEventsFor(50);
    EXPECT_EQ(config->mode, "remote");
    EXPECT_EQ(on(SysTopic::order).size(), 1u);
}

TEST_F(DispatchTest, LanReplyCarriesTheAddressesFound)
{
    // Replaces the machine's own interfaces, so the expected order of addresses holds wherever the
    // test runs.
    service->listInterfaces = [] {
        return QList<std::pair<QString, QStringList>>{{QStringLiteral("usb0"), {QStringLiteral("10.0.0.9")}},
                                                      {QStringLiteral("eth0"), {QStringLiteral("192.168.1.20")}},
                                                      {QStringLiteral("Wi-Fi"), {QStringLiteral("10.0.0.3")}}};
    };
    const Json reply = order(Json{{"system", "lan"}});
    // The answer is sorted, not in the order found: usb0 is listed first and comes out last, after
    // eth0 and Wi-Fi. "lip" repeats the first address of the sorted list.
    EXPECT_EQ(reply, Json::parse(R"({"lip":"192.168.1.20","lanIps":["192.168.1.20","10.0.0.3","10.0.0.9"],"port":0})"));
}

TEST_F(DispatchTest, RemoteEnvelopeIsUnwrappedLoggedAndBanned)
{
    // The active period is checked to a tenth of a second below, which needs a clock that the test
    // moves itself.
    ManualClock clock(1'000'000);
    ScopedClock scoped(clock);

    EXPECT_EQ(order(Json::parse(R"({"remote":"r1","command":{"mode":""}})")), modeIs("screen"));
    // The log entry may come after the reply, so it is waited for.
    ASSERT_TRUE(waitUntil([&] { return !config->remoteLog.empty(); }));
    EXPECT_EQ(config->remoteLog[0].value("id", ""), "r1");
    ASSERT_TRUE(service->activeRemote());
    EXPECT_EQ(service->activeRemote()->first, "r1");

    // The command's own keys beside "remote"; a numeric remote id is taken as its text.
    EXPECT_EQ(order(Json::parse(R"({"remote":42,"mode":""})")), modeIs("screen"));
    // 42 takes index 0 from r1: the newest entry stands first.
    ASSERT_TRUE(waitUntil([&] { return config->remoteLog[0].value("id", "") == "42"; }));

    // An empty remote id runs the order without touching the log.
    const size_t logged = config->remoteLog.size();
    EXPECT_EQ(order(Json::parse(R"({"remote":"","mode":""})")), modeIs("screen"));
    EXPECT_EQ(config->remoteLog.size(), logged);

    // A banned controller is refused whatever it sends.
    config->bannedRemotes = {QStringLiteral("r9")};
    EXPECT_EQ(order(Json::parse(R"({"remote":"r9","command":{"system":"info"}})")), error("remote banned"));
    EXPECT_EQ(order(Json::parse(R"({"remote":"r9","mode":"screen"})")), error("remote banned"));

    // The active remote lasts 30 whole seconds.
    clock.advanceMs(30'900);
    EXPECT_TRUE(service->activeRemote());
    clock.advanceMs(100);
    EXPECT_FALSE(service->activeRemote());
}

TEST_F(DispatchTest, AHandlerFailureIsAnsweredOnceAndLogged)
{
    // The device went away underneath: its system information cannot be read.
    internals.device()->dispose();
    const Json reply = order(Json{{"system", "info"}});
    EXPECT_EQ(reply.value("ret", ""), "error");
    // rfind with start position 0 can match only at the very beginning, so a result of 0 means
    // "starts with"; text elsewhere in the message would not pass.
    EXPECT_EQ(reply.value("msg", "").rfind("FormatException: ", 0), 0u) << reply.dump();
    EXPECT_EQ(repliesTo(QStringLiteral("m1")), 1);
    EXPECT_TRUE(serviceLogHas(QStringLiteral("order m1 failed: FormatException: ")));
}

TEST_F(DispatchTest, RepliesGoToTheWaitingAgentOrNowhereWithoutADevice)
{
    QString agentGot;
    // The slot is stored under the mid of the order that follows, and that is how the reply finds
    // it.
    internals.agentReplies().insert(QStringLiteral("agent-1"),
                                    std::make_shared<AgentReplySlot>([&](const QString &text) { agentGot = text; }));
    // Goes around the fixture's order(), which waits for a published reply and would time out,
    // since this one goes to the slot.
    internals.order(QStringLiteral("agent-1"), Json{{"mode", ""}});
    // Read without waiting: the slot must be filled by the time internals.order returns.
    EXPECT_EQ(parseJson(agentGot), modeIs("screen"));
    EXPECT_FALSE(replyOf(QStringLiteral("agent-1")));

    internals.device().reset();
    internals.order(QStringLiteral("lost"), Json{{"mode", ""}});
    // Counts over the whole test, so it also confirms that the agent's reply was not published as
    // well.
    EXPECT_TRUE(on(SysTopic::order).empty());
}

TEST_F(DispatchTest, NoTargetAreaAnswersNoArea)
{
    // The order names no area, and an empty layout offers no default to fall back on.
    display.setLayout(AreaLayout{});
    EXPECT_EQ(order(Json::parse(R"({"control":{"zoom":2}})")), error("no area"));
}

TEST_F(DispatchTest, QueryAnswersTheSavedContent)
{
    // Naming an area without a url makes the web order a query. With nothing saved the answer is
    // an empty object, not an error.
    EXPECT_EQ(order(Json::parse(R"({"web":{"area":"a1"}})")), Json::object());
    config->contents["a1"] = Json{{"url", "http://x/"}, {"interval", 5}};
    EXPECT_EQ(order(Json::parse(R"({"web":{"area":"a1"}})")), Json::parse(R"({"url":"http://x/","interval":5})"));
}

} // namespace

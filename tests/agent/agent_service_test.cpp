// The device service's agent side over its real gateway: real WebSocket clients on loopback send
// commands and queries, the service dispatches them like cloud orders against real renderer
// processes (the renderer probe), and what leaves for the cloud is caught at the publishing seam.
#include "agent_client.h"
#include "base/clock.h"
#include "cloud_road_fixture.h"
#include "core/agent/agent_gateway.h"
#include "core/agent/agent_redact.h"
#include "core/content/cloud_hosts.h"
#include "core/content/media_cache.h"
#include "port_blocks.h"
#include "raw_http.h"

using namespace gp::test;

namespace {

const std::string kNotAllowed = "agent command not allowed";
const std::string kAreaNotAllowed = "agent area not allowed";

// The gateway of a fixture's service on ports of its own.
template <typename Base>
class AgentFixture : public Base {
protected:
    // Switches the agent service on with a base port from the test's own range. The lambda returns
    // the bound port, or 0 when the gateway did not come up on the base it was given.
    void startGateway()
    {
        // The base port is set before the service is switched on, so it never binds the default range.
        startInPortBlocks(23000, 450, AgentGateway::portCount, [this](int base) {
            Base::config->agentBasePort = base;
            // After an earlier call the setting is already on, so the gateway is synced directly
            // instead of through a change of the setting.
            if (Base::config->agentEnabled)
                runTask(Base::service->_syncAgentGateway());
            else
                runTask(Base::config->saveAgentEnabled(true));
            return Base::service->agents().running() ? Base::service->agentPort() : 0;
        });
        // A fatal failure here leaves this helper only; the calling test goes on.
        ASSERT_TRUE(Base::service->agents().running()) << Base::service->logs().join(u'\n').toStdString();
    }
    // Connects with the given token, or with the configured one when the argument is null. The
    // configured token is read at the time of the call, so a client made after a token reset uses
    // the new one. The connection is only begun here; callers wait for it with open().
    std::unique_ptr<AgentClient> agent(QString token = {})
    {
        auto client = std::make_unique<AgentClient>(Base::service->agentPort(),
                                                    QStringLiteral("?token=")
                                                        + (token.isNull() ? Base::config->agentToken : token));
        return client;
    }
    // Hands a command straight to the service under the mid "t", without a socket, so tests that
    // use only this need no startGateway(). A reply that is not JSON becomes a null value, which
    // equals none of the expected objects.
    Json agentOrder(const Json &command)
    {
        return parseJson(runTask(Base::service->_onAgentOrder(QStringLiteral("t"), command), 10000)).value_or(Json());
    }
};

using AgentServiceTest = AgentFixture<ServiceFixture>;

// Each command goes through agentOrder() and is compared with its whole reply, so a refusal has to
// carry exactly the "not allowed" error.
TEST_F(AgentServiceTest, OnlyScreenCommandsAndThreeReadOnlyQueriesAreAdmitted)
{
    attachDevice();
    const Json refused = error(kNotAllowed);
    struct Case {
        const char *name;
        Json command;
        Json reply;
    };
    // The mixed case matters: an image beside a restart is refused as a whole, so a permitted
    // member does not carry a forbidden one along. The last two rows are queries and get real
    // answers.
    const Case cases[] = {
        {"empty object", Json::object(), refused},
        {"mode change", Json{{"mode", "screen"}}, refused},
        {"restart", Json{{"system", "restart"}}, refused},
        {"re-registration", Json{{"system", "reg"}}, refused},
        {"bench", Json{{"system", {{"bench", 3}}}}, refused},
        {"cache", Json{{"cache", "on"}}, refused},
        {"content with restart", Json{{"image", {{"url", "x"}}}, {"system", "restart"}}, refused},
        {"remote envelope", Json{{"remote", "x"}, {"command", {{"text", "hi"}}}}, refused},
        {"mode query", Json{{"mode", ""}}, Json{{"mode", "screen"}}},
        {"web query on a1", Json{{"web", {{"area", "a1"}}}}, Json::object()},
    };
    for (const Case &c : cases)
        EXPECT_EQ(agentOrder(c.command), c.reply) << c.name;
    // The addresses depend on the machine, so only the presence of the member is checked.
    EXPECT_EQ(agentOrder(Json{{"system", "lan"}}).count("lanIps"), 1u);
    EXPECT_TRUE(published.empty()) << "agent replies never reach the cloud";

    // System information loses its secrets for agents; the cloud's copy keeps them.
    const Json info = agentOrder(Json{{"system", "info"}});
    // Redacting a second time must change nothing, which holds only if the reply had already been
    // through the same removal.
    EXPECT_EQ(info, redactAgentSensitiveData(info));
    // Names are matched whole, not in part: "Key" goes while "apiKey" stays. The removal also
    // reaches into objects inside lists, where "Cookie" is dropped and its neighbour kept.
    EXPECT_EQ(redactAgentSensitiveData(Json::parse(R"({"Key":1,"apiKey":2,"list":[{"Cookie":3,"a":4}]})")),
              Json::parse(R"({"apiKey":2,"list":[{"a":4}]})"));
    EXPECT_FALSE(order(Json{{"system", "info"}}).empty());
}

// With only a1 allowed, each kind of command is checked against the area it would really act on,
// including commands that name no area or name it in an unusual form.
TEST_F(AgentServiceTest, AllowListChecksTheAreasTheDispatchActsOn)
{
    setLayout(twoAreas());
    // Forbidding one area needs the full list of areas: nothing was listed before, so taking a2
    // out of {a1, a2} leaves the explicit list {a1}.
    runTask(config->setAgentAreaAllowed(QStringLiteral("a2"), false, {QStringLiteral("a1"), QStringLiteral("a2")}));
    ASSERT_EQ(config->agentAllowedAreas, QStringList{QStringLiteral("a1")});
    const Json notAllowed = error(kAreaNotAllowed);
    struct Case {
        const char *name;
        Json command;
        bool refused;
    };
    // Content without an area falls to a1 and passes, whereas a screen command without one would
    // touch a2 as well and is refused. The control command is refused although its list holds just
    // a1: an area given as a list does not pass for the area inside it.
    const Case cases[] = {
        {"content on the default area", Json{{"text", {{"content", "hi"}}}}, false},
        {"content on a2", Json{{"text", {{"area", "a2"}, {"content", "hi"}}}}, true},
        {"screen without area acts on all", Json{{"screen", {{"action", "close"}}}}, true},
        {"speech is not area-bound", Json{{"speech", {{"text", "hi"}}}}, false},
        {"control with a list", Json{{"control", {{"area", Json::array({"a1"})}, {"action", "play"}}}}, true},
        {"web query on a1", Json{{"web", {{"area", "a1"}}}}, false},
        {"plugin on a2", Json{{"plugin", {{"area", "a2"}, {"name", "clock"}}}}, true},
    };
    for (const Case &c : cases) {
        const Json reply = agentOrder(c.command);
        // Only the refusal is compared. A permitted command may still answer with some other
        // failure, and that is no concern of the allow list.
        EXPECT_EQ(reply == notAllowed, c.refused) << c.name << ": " << reply.dump();
    }
    // An empty area means the default area for the check and for the dispatch alike.
    EXPECT_EQ(agentOrder(Json{{"text", {{"area", ""}, {"content", "x"}}}}), ok());
    // The parameters are stored under the kind and the area, so "text_a1" shows that the empty
    // area was resolved before the dispatch; "text_" would mean the raw value had been used.
    EXPECT_TRUE(config->contentParams.contains("text_a1")) << config->contentParams.dump();
    EXPECT_FALSE(config->contentParams.contains("text_")) << config->contentParams.dump();

    // Allows a2 again, after which the very command refused in the table above must get past the
    // check.
    runTask(config->setAgentAreaAllowed(QStringLiteral("a2"), true, {QStringLiteral("a1"), QStringLiteral("a2")}));
    EXPECT_NE(agentOrder(Json{{"text", {{"area", "a2"}, {"content", "hi"}}}}), notAllowed)
        << "an empty list allows all";
}

// Mids are chosen by the senders and may collide, so a reply has to be routed by who asked and not
// by the mid alone.
TEST_F(AgentServiceTest, RepliesFindTheirOwnAskerEvenUnderTheSameMid)
{
    attachDevice();
    startGateway();
    auto one = agent(), two = agent();
    ASSERT_TRUE(one->open() && two->open());
    // Two agents and the cloud use the mid "same" at once.
    one->send(Json{{"mid", "same"}, {"method", "command"}, {"params", {{"command", {{"mode", ""}}}}}});
    // The three askers send different queries on purpose: one expects {"mode": "screen"}, the
    // other an empty object, and the cloud a "lanIps" member. A reply delivered to the wrong side
    // would therefore show in its content.
    two->send(Json{{"mid", "same"}, {"method", "command"}, {"params", {{"command", {{"web", {{"area", "a1"}}}}}}}});
    internals.order(QStringLiteral("same"), Json{{"system", "lan"}});
    EXPECT_EQ(one->replyTo("same"), (Json{{"mid", "same"}, {"result", {{"mode", "screen"}}}}));
    EXPECT_EQ(two->replyTo("same"), (Json{{"mid", "same"}, {"result", Json::object()}}));
    // The agents' replies can arrive before the cloud's is published, so this one needs a wait of
    // its own.
    ASSERT_TRUE(waitUntil([&] { return replyOf(QStringLiteral("same")).has_value(); }));
    EXPECT_EQ(replyOf(QStringLiteral("same"))->count("lanIps"), 1u) << "the cloud got its own reply";
    EXPECT_EQ(repliesTo(QStringLiteral("same")), 1);
    EXPECT_EQ(on(SysTopic::order).size(), 1u) << "nothing of the agents' replies went to the cloud";

    // A reply whose slot is gone stays away from the cloud too.
    const QString late = internals.agentMids().isEmpty() ? QString() : internals.agentMids().last();
    // The remembered mid belongs to an agent order that has been answered by now, so no slot waits
    // for it any more.
    ASSERT_FALSE(late.isEmpty());
    // The mid is still in the memory of agent mids although its slot is used up; a second reply
    // under it must not be taken for one to a cloud order.
    internals.reply(late, Json{{"ret", "ok"}});
    EXPECT_EQ(repliesTo(late), 0);

    // Events go to the cloud and to every agent; workspace interactions to the agents only.
    internals.reportEvent(Json{{"name", "content"}, {"data", {{"area", "a1"}, {"type", "text"}}}});
    // The report's "id" does not travel on: agents receive the area and the "data" member under
    // the name "agent.interaction", as the comparison below spells out.
    internals.userReport(QStringLiteral("a1"),
                         Json{{"id", 3}, {"data", {{"source", "agent"}, {"action", "allow"}, {"approvalId", "p"}}}});
    for (AgentClient *client : {one.get(), two.get()}) {
        // Both pushes are awaited before either is read; the first must be the content event and
        // the second the interaction, in the order they were reported.
        ASSERT_TRUE(waitUntil([&] { return client->pushed("event").size() == 2; }));
        EXPECT_EQ(client->pushed("event")[0]["name"], "content");
        EXPECT_EQ(client->pushed("event")[1],
                  (Json{{"name", "agent.interaction"},
                        {"area", "a1"},
                        {"data", {{"source", "agent"}, {"action", "allow"}, {"approvalId", "p"}}}}));
    }
    EXPECT_EQ(events().size(), 1u) << "the interaction never reaches the cloud";
}

// The clock stands still until the test moves it, so all reports of the first burst fall into one
// window however slowly the test runs.
TEST_F(AgentServiceTest, PageInteractionsReachTheAgentsWithinALimit)
{
    ManualClock clock(5'000'000);
    ScopedClock scoped(clock);
    startGateway();
    auto client = agent();
    ASSERT_TRUE(client->open());
    // The client can see its connection open before the service has counted it, and a report made
    // in between could miss it.
    ASSERT_TRUE(waitUntil([&] { return service->agentClientCount() == 1; }));
    const auto interact = [&](int n) {
        internals.userReport(QStringLiteral("a1"), Json{{"id", n}, {"data", {{"source", "agent"}, {"n", n}}}});
    };
    // The pushes leave before the reply to a later request on the same connection.
    const auto pushedSoFar = [&](const std::string &mid) {
        // The ping serves as a fence: once its reply is here, the pushes sent before it on this
        // connection have arrived too, so the count needs no fixed delay.
        client->request(mid, "ping");
        return client->pushed("event").size();
    };
    const int limit = AgentHub::kInteractionsPerWindow;
    // Five reports more than the window admits, numbered from 0.
    for (int n = 0; n < limit + 5; ++n)
        interact(n);
    EXPECT_EQ(pushedSoFar("p1"), size_t(limit)) << "a page cannot flood the agents";
    EXPECT_TRUE(serviceLogHas(QStringLiteral("report rate limited (area=a1)")));
    // The excess is dropped from the end: the last one through is number limit - 1, and the five
    // after it are lost instead of being delivered later.
    EXPECT_EQ(client->pushed("event").back()["data"]["n"], limit - 1);

    // One millisecond past the window's length, so that the earlier reports no longer count.
    clock.advanceMs(AgentHub::kInteractionWindowMs + 1);
    interact(99);
    // The client keeps all its messages, so the total is the first burst plus the single new
    // report.
    EXPECT_EQ(pushedSoFar("p2"), size_t(limit + 1)) << "once the window moved on";
    EXPECT_TRUE(events().empty()) << "interactions never reach the cloud";
}

// Follows one gateway through its settings: an unrelated change, a new token, switching off, and a
// mode that has no gateway.
TEST_F(AgentServiceTest, GatewayFollowsTheSettingsAndTheToken)
{
    // While no gateway is running, the port reported is the configured base port.
    EXPECT_EQ(service->agentPort(), config->agentBasePort);
    EXPECT_EQ(service->agentClientCount(), 0);
    startGateway();
    const int port = service->agentPort();
    auto before = agent();
    ASSERT_TRUE(before->open());
    ASSERT_TRUE(waitUntil([&] { return service->agentClientCount() == 1; }));

    // A change that leaves the token alone disconnects nobody.
    runTask(config->saveSpeechVolume(33));
    // That nothing happens can only be seen by letting the event loop run for a while; an unwanted
    // close would be noticed in this time.
    processEventsFor(100);
    EXPECT_FALSE(before->disconnected);

    // A new token: everyone is dropped, and only the new token opens.
    const QString oldToken = config->agentToken;
    // A new token restarts the gateway, which closes the open connection with 1001, the WebSocket
    // code for an endpoint going away.
    runTask(config->resetAgentToken());
    EXPECT_TRUE(before->closedWith(1001, QStringLiteral("server stopped"))) << before->ending().toStdString();
    // The restart finishes on its own time, and connecting before it would fail for the wrong
    // reason.
    ASSERT_TRUE(waitUntil([&] { return service->agents().running(); }));
    EXPECT_FALSE(agent(oldToken)->open());
    auto after = agent();
    EXPECT_TRUE(after->open());
    // The restarted gateway is back on the same port, so an agent needs just the new token.
    EXPECT_EQ(service->agentPort(), port);

    // Switching off answers what still waits and closes the gateway.
    QString answered;
    // A waiting reply is put in by hand, because the queries used here are answered too soon to be
    // caught waiting. Its callback writes to a local variable, so it has to be answered before the
    // test ends.
    internals.agentReplies().insert(QStringLiteral("w"),
                                    std::make_shared<AgentReplySlot>([&](const QString &text) { answered = text; }));
    runTask(config->saveAgentEnabled(false));
    ASSERT_TRUE(waitUntil([&] { return !answered.isEmpty(); }));
    EXPECT_EQ(parseJson(answered), error("agent stopped"));
    EXPECT_TRUE(after->closedWith(1001, QStringLiteral("server stopped")));
    EXPECT_FALSE(service->agents().running());
    EXPECT_EQ(service->agentClientCount(), 0);

    // Remote mode has no device-service gateway either.
    config->mode = QStringLiteral("remote");
    // The service is enabled again here, so the remote mode is all that keeps the gateway down.
    runTask(config->saveAgentEnabled(true));
    // Run to its end explicitly, so that the check below does not pass merely because a sync had
    // yet to happen.
    runTask(service->_syncAgentGateway());
    EXPECT_FALSE(service->agents().running());
}

TEST_F(AgentServiceTest, QueriesAnswerFromTheLayoutTheSettingsAndTheGateway)
{
    setLayout(twoAreas());
    startGateway();
    auto client = agent();
    ASSERT_TRUE(client->open());

    const Json hello = client->request("h", "hello")["result"];
    EXPECT_EQ(hello["name"], "Glimmerpane");
    EXPECT_EQ(hello["version"], "1.0.2");
    // The session token handed out is the configured token itself, which is also what agent()
    // connected with.
    EXPECT_EQ(hello["sessionToken"], config->agentToken.toStdString());
    EXPECT_EQ(hello["areas"], Json::array({"a1", "a2"}));
    EXPECT_TRUE(QString::fromStdString(hello["docs"].get<std::string>())
                    .endsWith(QStringLiteral(":%1/agent/v1/docs").arg(service->agentPort())));

    const Json ping = client->request("p", "ping")["result"];
    EXPECT_EQ(ping["ok"], true);
    EXPECT_TRUE(ping["ts"].is_number_integer());
    EXPECT_EQ(client->request("l", "screen.list")["result"], (Json{{"mode", "screen"}, {"areas", {"a1", "a2"}}}));
    const Json described = client->request("d", "screen.describe")["result"];
    // No renderer has been opened yet, so both areas report "closed".
    EXPECT_EQ(described["states"], (Json{{"a1", "closed"}, {"a2", "closed"}}));
    EXPECT_EQ(described["layout"]["areas"].size(), 2u);

    // Agents may not upload plugins: there is no such method.
    EXPECT_EQ(client->request("x", "plugin.sync")["error"]["message"],
              "Invalid argument(s): unsupported method: plugin.sync");

    // The workspace: shown on the default area as its page, updated through the page's hook.
    MediaCache::reset(); // the cache folder lies in this test's home
    // The server and the renderer have to be up before agent.show: the page is fetched from the
    // one and its display command is received by the other.
    startLocalServer();
    openRenderer(QStringLiteral("a1"));
    EXPECT_EQ(client->request("s", "agent.show", Json{{"title", "T"}, {"online", true}})["result"], ok());
    const Json *saved = jsonMember(config->contents, "a1");
    ASSERT_TRUE(saved);
    // The area stores the page key, not the address made from it. Members stay in the order they
    // were sent, "title" before "online", so the text can be compared as a whole.
    EXPECT_EQ((*saved)["url"], "tpl://agent/{\"title\":\"T\",\"online\":true}");
    EXPECT_TRUE(waitUntil([&] {
        for (const QString &line : received(QStringLiteral("a1")))
            if (line.contains(QStringLiteral("\"cmd\":\"display\"")) && line.contains(QStringLiteral("/plugin/")))
                return true;
        return false;
    })) << "the renderer got the page, not the key: "
        << received(QStringLiteral("a1")).join(u'\n').toStdString() << service->logs().join(u'\n').toStdString();
    EXPECT_EQ(client->request("u", "agent.update", Json{{"progress", 40}})["result"], ok());

    // a1 is the area the workspace is shown on, so taking it off the list must stop the agent
    // methods as well as plain commands.
    runTask(config->setAgentAreaAllowed(QStringLiteral("a1"), false, {QStringLiteral("a1"), QStringLiteral("a2")}));
    EXPECT_EQ(client->request("r", "agent.reset")["result"], error(kAreaNotAllowed)) << "a refusal is a result";

    setLayout(AreaLayout{});
    // With no area at all the request cannot be carried out and comes back as a protocol "error",
    // unlike the refusal above, which is an ordinary "result".
    EXPECT_EQ(client->request("e", "agent.show")["error"]["message"], "Invalid argument(s): area required");
    LocalServer::resetInstance();
    MediaCache::reset();
}

// Keeps the served document and the gateway in step: the names an agent needs must stand in their
// sections, and the methods the document lists must be known to the gateway.
TEST_F(AgentServiceTest, TheDocumentNamesWhatAgentsNeedAndEveryMethodItNamesAnswers)
{
    startGateway();
    // The document is requested without a token, so an agent can read it before it is paired.
    const RawAnswer served = get(quint16(service->agentPort()), "/agent/v1/docs");
    ASSERT_EQ(served.status, 200);
    const QString document = QString::fromUtf8(served.body);
    // The document's sections by their heading lines.
    QHash<QString, QString> sections;
    QString heading;
    // Every heading level starts a section of its own, so the text under a "###" heading is not
    // counted to the "##" above it. Lines before the first heading are filed under an empty name.
    for (const QString &line : document.split(u'\n')) {
        if (line.startsWith(u'#'))
            heading = line;
        else
            sections[heading] += line + u'\n';
    }
    struct Section {
        const char *heading;
        QStringList names;
    };
    const Section required[] = {
        {"## 连接", {"/agent/v1", "/agent/v1/docs", "?token=", "X-Agent-Token", "sessionToken"}},
        {"## 消息", {"`mid`", "`method`", "`params`", "`result`", "`error.message`"}},
        {"### 常用投放参数（必须按字段使用）",
         {"`areas[0]`", "`content`", "`url`", "`vars`", "`send`", "`error.message`", "`result.ret`", "`error.msg`"}},
        {"### plugin.search / plugin.describe",
         {"`query`", "`official`", "`size`", "`has_agent`", "`params.name`", "`agent.description`", "`data.agent`"}},
        {"### event / progress", {"method=event", "method=progress", "agent.interaction"}},
    };
    // Names are looked for in their own section, so one that is mentioned only elsewhere in the
    // document still fails.
    for (const Section &section : required) {
        const QString heading = QString::fromUtf8(section.heading);
        ASSERT_TRUE(sections.contains(heading)) << section.heading;
        for (const QString &name : section.names)
            EXPECT_TRUE(sections[heading].contains(name)) << section.heading << " lacks " << name.toStdString();
    }

    // Every method the document names: from the headings that list them (the pushed messages aside)
    // and from the lines of the method reference that start with the methods they describe.
    QStringList methods{QStringLiteral("command")};
    // Matches headings that list two or more methods: "### plugin.search / plugin.describe" yields
    // both names, while a heading with a single name does not match.
    static const QRegularExpression listed(QStringLiteral("^### ([a-z.]+( / [a-z.]+)+)$"));
    // The separators are the full-width comma and colon of the Chinese text; with ASCII
    // punctuation a line would not match.
    static const QRegularExpression described(QStringLiteral("^- (`[a-z.]+`(、`[a-z.]+`)*)："));
    for (const QString &line : document.split(u'\n')) {
        if (const QRegularExpressionMatch match = listed.match(line); match.hasMatch() && !line.contains(u"event"))
            methods += match.captured(1).split(QStringLiteral(" / "));
    }
    for (const QString &line : sections[QStringLiteral("### Agent 专用方法参数")].split(u'\n')) {
        if (const QRegularExpressionMatch match = described.match(line); match.hasMatch())
            methods += match.captured(1).remove(u'`').split(u'、');
    }
    methods.removeDuplicates();
    // Guards the extraction itself: if the patterns stopped matching, the loop below would have
    // little left to check and would pass without proving much.
    EXPECT_TRUE(methods.contains(QStringLiteral("plugin.rollback"))) << methods.join(u' ').toStdString();

    // No area and an unreachable cloud: each method answers at once, with its result or its failure.
    setLayout(AreaLayout{});
    // The host is shared by the whole process, so the old value is kept and put back at the end
    // for the tests that follow.
    const QString cloud = cloudApplicationHost();
    setCloudApplicationHost(QStringLiteral("http://127.0.0.1:9"));
    auto client = agent();
    ASSERT_TRUE(client->open());
    for (const QString &method : std::as_const(methods)) {
        // The method's name doubles as the mid, which is distinct for each request because
        // duplicates were removed from the list.
        const Json reply = client->request(method.toStdString(), method.toStdString(), Json::object(), 10000);
        EXPECT_TRUE(reply.contains("result") || reply.contains("error"))
            << method.toStdString() << ": " << reply.dump();
        // The parameters are empty, so a complaint about them is an acceptable answer; this text
        // would mean that the document names a method the gateway does not know.
        EXPECT_EQ(reply.dump().find("unsupported method"), std::string::npos)
            << method.toStdString() << ": " << reply.dump();
    }
    setCloudApplicationHost(cloud);
}

// Of the 250 orders m0 to m249 the latest 201 stay: 250 - 201 = 49, so m49 is the oldest one left
// and m0 to m48 are forgotten.
TEST_F(AgentServiceTest, TheMidMemoryKeepsTheLatest201)
{
    for (int i = 0; i < 250; ++i)
        runTask(service->_onAgentOrder(QStringLiteral("m%1").arg(i), Json{{"mode", ""}}));
    const QStringList &mids = internals.agentMids();
    ASSERT_EQ(mids.size(), 201);
    // The memory holds the service's internal mids, so the agent's own mid has to be taken out of
    // them for the comparison.
    EXPECT_EQ(AgentHub::agentMidOf(mids.first()), QStringLiteral("m49"));
    EXPECT_EQ(AgentHub::agentMidOf(mids.last()), QStringLiteral("m249"));
}

// The cloud road on a private mosquitto beside an agent using the same mids.
using AgentCloudRoadTest = AgentFixture<CloudRoadFixture>;

// Each mid is used twice, by an agent over its socket and by the cloud over the broker, with
// queries whose answers differ, so that a swapped reply would be noticed.
TEST_F(AgentCloudRoadTest, CloudAndAgentOrdersUnderOneMidEachGetTheirOwnReply)
{
    startGateway();
    auto client = agent();
    ASSERT_TRUE(client->open());
    for (int i = 0; i < 5; ++i) {
        const std::string mid = "dup-" + std::to_string(i);
        client->send(Json{{"mid", mid}, {"method", "command"}, {"params", {{"command", {{"mode", ""}}}}}});
        const Json cloudOrder{{"mid", mid}, {"data", Json{{"web", {{"area", "a1"}}}}}};
        ASSERT_TRUE(observer->publish(topic("order", "server"), cloudOrder.dump(), 1));
    }
    for (int i = 0; i < 5; ++i) {
        const std::string mid = "dup-" + std::to_string(i);
        EXPECT_EQ(client->replyTo(mid, 10000), (Json{{"mid", mid}, {"result", {{"mode", "screen"}}}}));
        ASSERT_TRUE(waitUntil([&] { return seen(topic("order", "client"), mid).has_value(); }, 10000)) << mid;
        EXPECT_EQ((*seen(topic("order", "client"), mid))["data"], Json::object()) << "the cloud's own reply";
    }
    // Leaves time for a stray sixth message to arrive before the totals are taken.
    processEventsFor(200);
    int cloudReplies = 0;
    for (const gptest::ReceivedMessage &m : observer->messages())
        cloudReplies += m.topic == topic("order", "client");
    // Counts all messages on the cloud's reply topic, whatever their mid, so a leaked agent reply
    // shows even under an unexpected one.
    EXPECT_EQ(cloudReplies, 5) << "no agent reply leaked to the broker";
    size_t agentReplies = 0;
    // Only replies carry "result"; pushed events and progress messages have a "method" instead and
    // do not add to the count.
    for (const Json &m : client->messages)
        agentReplies += m.contains("result");
    EXPECT_EQ(agentReplies, 5u) << "no cloud reply reached the agent";
}

} // namespace

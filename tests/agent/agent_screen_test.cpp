// The agent road on the real screen: the installed Console on the virtual display with its agent
// service on, an agent that pairs with the code shown in the Agent Center and then drives area a1 over
// the WebSocket, the workspace page in the real renderer, and a web order whose url is a page key
// (sent over the broker) shown as its page. Screenshots land in the build folder for a look.
#include "agent_client.h"
#include "agent_screen.h"

using namespace gp::test::road;

namespace {

const QString kPairCode = QStringLiteral("246810");

TEST(AgentScreen, AnAgentPairsDrivesA1AndShowsItsWorkspace)
{
    Road road(agentPreferences(agentBasePort(27500), kPairCode));
    const auto [port, failure] = startWithAgents(road);
    ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
    ASSERT_GE(port, agentBasePort(27500));

    // Pairing: the code opens one connection and hands over the session token.
    QString session;
    {
        gp::test::AgentClient pairing(port, QStringLiteral("?token=") + kPairCode);
        ASSERT_TRUE(pairing.open());
        const Json hello = pairing.request("h", "hello")["result"];
        session = QString::fromStdString(hello.value("sessionToken", ""));
        EXPECT_EQ(hello["areas"], Json::array({"a1"}));
    }
    ASSERT_EQ(session.size(), 32);
    EXPECT_FALSE(gp::test::AgentClient(port, QStringLiteral("?token=") + kPairCode).open()) << "the code is used up";

    gp::test::AgentClient agent(port, QStringLiteral("?token=") + session);
    ASSERT_TRUE(agent.open());
    EXPECT_EQ(agent.command("t", Json{{"text", {{"area", "a1"}, {"content", "Hi"}, {"bg", "#1e3c78"}}}}),
              (Json{{"ret", "ok"}}));
    EXPECT_EQ(shown(corners(QColor(0x1e, 0x3c, 0x78)), QStringLiteral("agent_screen_text")), QString())
        << road.devLog().toStdString();

    // The workspace page, then a change through the page's own hook.
    const Json show =
        agent.request("s", "agent.show",
                      Json{{"title", "Nova"},
                           {"status", "Reading the task"},
                           {"mood", "working"},
                           {"online", true},
                           {"theme", "light"},
                           {"progress", 40},
                           {"steps", Json::array({Json{{"title", "Read"}, {"status", "done"}},
                                                  Json{{"title", "Write"}, {"status", "active"}}})},
                           {"cards", Json::array({Json{{"title", "</script><b>x</b>"}, {"body", "plain text"}}})},
                           {"approval", Json{{"id", "p1"}, {"title", "Apply?"}, {"body", "Two files change."}}}});
    EXPECT_EQ(show["result"], (Json{{"ret", "ok"}})) << show.dump();
    EXPECT_EQ(shown(corners(QColor(0xee, 0xf1, 0xf6)), QStringLiteral("agent_screen_workspace_light")), QString())
        << road.devLog().toStdString();
    EXPECT_EQ(agent.request("u", "agent.update", Json{{"theme", "dark"}})["result"], (Json{{"ret", "ok"}}));
    EXPECT_EQ(shown(corners(QColor(0x0d, 0x0f, 0x14)), QStringLiteral("agent_screen_workspace_dark")), QString());
    EXPECT_EQ(agent.request("r", "agent.reset")["result"], (Json{{"ret", "ok"}}));
    EXPECT_EQ(shown(corners(QColor(0xee, 0xf1, 0xf6)), QStringLiteral("agent_screen_workspace_reset")), QString())
        << "back to the shown state";

    // The viewer allows: the choice is locked on the page and reaches the agents (never the cloud).
    QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QStringLiteral("587"),
                                                  QStringLiteral("612"), QStringLiteral("click"), QStringLiteral("1")});
    EXPECT_TRUE(waitUntil(
        [&] {
            for (const Json &event : agent.pushed("event"))
                if (event.value("name", "") == "agent.interaction") {
                    // The renderer's bridge passes the report on with its members sorted.
                    const Json &data = event["data"];
                    return data.value("source", "") == "agent" && data.value("type", "") == "approval"
                           && data.value("action", "") == "allow" && data.value("approvalId", "") == "p1";
                }
            return false;
        },
        10000))
        << "no approval event: " << road.devLog().right(3000).toStdString();
    shown(corners(QColor(0xee, 0xf1, 0xf6)), QStringLiteral("agent_screen_approval_allowed"));
    EXPECT_EQ(road.events("agent.interaction"), 0);

    // A web order from the cloud whose url is a page key shows that page, not an empty address.
    const std::string key = "tpl://custom/"
                            + Json{{"title", "k"},
                                   {"display", "<div style=\"position:fixed;inset:0;"
                                               "background:#00c800\"></div>"}}
                                  .dump();
    EXPECT_EQ(road.order("pk-1", json{{"web", {{"area", "a1"}, {"url", key}}}}), json({{"ret", "ok"}}));
    EXPECT_EQ(shown(corners(QColor(0, 200, 0)), QStringLiteral("agent_screen_page_key")), QString())
        << road.devLog().toStdString();
    // The area keeps the key; events of the cloud's order reach the agent too.
    EXPECT_TRUE(waitUntil([&] {
        for (const Json &event : agent.pushed("event"))
            if (event.value("name", "") == "content")
                return true;
        return false;
    }));
}

} // namespace

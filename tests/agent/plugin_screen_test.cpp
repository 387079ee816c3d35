// An agent's plugin workshop on the real screen: the installed Console with its agent service on, an
// agent over the WebSocket that creates a draft, changes it, previews it in the real renderer (its
// data reaches the page as the page's variables), and rolls it back; the draft's files on disk.
#include "agent_client.h"
#include "agent_screen.h"

using namespace gp::test::road;

namespace {

// Follows one draft through its life on a single agent connection, with the hash returned by the
// scaffold as the thread between the steps. That hash guards the first update, is stale for the
// second, names the version to return to and must be the one the final search reports. The draft's
// data holds a different colour before and after the change, so the screen itself shows which
// version is drawn. Each step builds on the state left by the one before, so their order matters.
const QString kPairCode = QStringLiteral("135790");

// The draft fills its area with the colour its data names.
const std::string kDisplay = "<div id=\"fill\" style=\"position:fixed;inset:0\"></div><script>"
                             "document.getElementById('fill').style.background = window.glimmerPane.data.color;"
                             "</script>";

TEST(PluginScreen, AnAgentCreatesChangesPreviewsAndRollsBackAPlugin)
{
    Road road(agentPreferences(agentBasePort(31500), kPairCode));
    const auto [port, failure] = startWithAgents(road);
    ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
    gp::test::AgentClient agent(port, QStringLiteral("?token=") + kPairCode);
    ASSERT_TRUE(agent.open());

    // Names outside the rule never reach the disk.
    for (const char *name : {"ab", "../x", "a/bcd"}) {
        // "ab" has two characters, one short of the minimum, while "../x" and "a/bcd" are long
        // enough but hold dots or slashes, which in a path could lead out of the plugin's folder.
        const Json refused =
            agent.request(std::string("bad-") + name, "plugin.scaffold", Json{{"name", name}, {"display", "x"}});
        EXPECT_EQ(refused["error"]["message"], "Invalid argument(s): name must be 3-40 letters, numbers, _ or -")
            << refused.dump();
    }

    const Json created = agent.request("c", "plugin.scaffold",
                                       Json{{"name", "sun_card"},
                                            {"title", "Sun"},
                                            {"display", kDisplay},
                                            {"data", Json{{"color", "#c86400"}}},
                                            {"permissions", Json::array({"media"})}})["result"];
    ASSERT_TRUE(created.is_object()) << created.dump();
    const std::string firstHash = created["versionHash"];
    const QString folder = road.home.path(QStringLiteral("data/Morvane/Glimmerpane/agent_plugins/sun_card"));
    EXPECT_TRUE(QFileInfo::exists(folder + QStringLiteral("/plugin.json")));
    EXPECT_TRUE(QFileInfo::exists(folder + QStringLiteral("/versions/") + QString::fromStdString(firstHash)
                                  + QStringLiteral(".json")));

    // Only the data is sent. The display must survive the update untouched, because the preview
    // below needs the same page to paint the new colour.
    const Json changed = agent.request(
        "u", "plugin.update",
        Json{{"name", "sun_card"}, {"expectedHash", firstHash}, {"data", Json{{"color", "#0064c8"}}}})["result"];
    ASSERT_TRUE(changed.is_object()) << changed.dump();
    EXPECT_NE(changed["versionHash"], firstHash);
    EXPECT_EQ(changed["reviewedHash"], "") << "an agent's change is never reviewed";
    // The first update moved the draft to a new hash, so a second writer still holding the old one
    // is turned away instead of overwriting the change.
    EXPECT_EQ(agent.request("stale", "plugin.update",
                            Json{{"name", "sun_card"}, {"expectedHash", firstHash}})["error"]["message"],
              "Bad state: plugin changed; read it again before updating");

    EXPECT_EQ(agent.request("p1", "plugin.preview", Json{{"name", "sun_card"}, {"area", "a1"}}, 15000)["result"],
              (Json{{"ret", "ok"}}));
    // In #0064c8 the pairs 00, 64 and c8 are 0, 100 and 200 in decimal. An empty string is the
    // passing result.
    EXPECT_EQ(shown(corners(QColor(0, 100, 200)), QStringLiteral("plugin_screen_changed")), QString())
        << road.devLog().right(3000).toStdString();

    const Json versions = agent.request("v", "plugin.versions", Json{{"name", "sun_card"}})["result"];
    // The scaffold and the accepted update made one version each and the stale update made none.
    // The older version sits at index 1, so the newest comes first.
    ASSERT_EQ(versions.size(), 2u) << versions.dump();
    EXPECT_EQ(versions[1]["versionHash"], firstHash);
    const Json restored =
        agent.request("r", "plugin.rollback", Json{{"name", "sun_card"}, {"versionHash", firstHash}})["result"];
    EXPECT_EQ(restored["versionHash"], firstHash) << restored.dump();
    EXPECT_EQ(agent.request("p2", "plugin.preview", Json{{"name", "sun_card"}}, 15000)["result"], (Json{{"ret", "ok"}}))
        << "without an area: the default one";
    // #c86400 is 200, 100, 0: red and blue trade places, so a picture left over from the first
    // preview cannot pass.
    EXPECT_EQ(shown(corners(QColor(200, 100, 0)), QStringLiteral("plugin_screen_rolled_back")), QString())
        << road.devLog().right(3000).toStdString();

    const Json listed = agent.request("s", "plugin.search", Json{{"official", false}, {"query", "sun"}})["result"];
    // Both versions count as one plugin, listed under the hash that the rollback restored.
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["name"], "sun_card");
    EXPECT_EQ(listed[0]["versionHash"], firstHash);
}

} // namespace

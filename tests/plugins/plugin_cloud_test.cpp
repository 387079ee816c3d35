// The catalog and the cloud sync against a loopback HTTPS peer whose certificate is trusted through
// the cloud's trust setting only: searches, descriptions, the three sync steps, and the answers a
// cloud gets wrong (late, cut off, oversized, not JSON, members missing). The agents' plugin search
// and describe run over the same peer and a real store.
#include <QNetworkAccessManager>

#include "base/clock.h"
#include "base/failure.h"
#include "core/agent/agent_plugin_queries.h"
#include "core/content/cloud_hosts.h"
#include "core/plugins/agent_plugin_cloud.h"
#include "core/plugins/agent_plugin_store.h"
#include "core/plugins/plugin_catalog.h"
#include "https_cloud.h"
#include "qt_test_support.h"

using namespace gp::test;

namespace {

// Turns the outcome of a task into text. A task that succeeds gives "no failure", which matches
// none of the expected texts, so an unexpected success fails the test too.
template <typename T>
QString failureOf(QCoro::Task<T> task, int timeoutMs = 10000)
{
    try {
        runTask(std::move(task), timeoutMs);
    } catch (...) {
        return failureText(std::current_exception());
    }
    return QStringLiteral("no failure");
}

// The envelope the client expects around a list: a code of its own, separate from the HTTP status,
// and the entries under data.
QByteArray listBody(const Json &entries, int code = 200)
{
    return QByteArray::fromStdString(Json{{"code", code}, {"data", entries}}.dump());
}

// update_time follows from the id, so id 2 carries 1002, the number that later shows up as v=1002
// in a show page's address.
Json entry(int id, const std::string &slug, const std::string &title, const std::string &abstract = "")
{
    return Json{{"id", id}, {"slug", slug}, {"title", title}, {"abstract", abstract}, {"update_time", 1000 + id}};
}

// The query is part of the key, so a client asking for another page or size would miss the script
// and get a 404.
const QString kOfficial = QStringLiteral("/screen/plugin/list/?page=1&size=50");
const QString kMine = QStringLiteral("/screen/plugin/my/?page=1&size=50");

// Points the process-wide cloud settings at a fresh loopback server for each test and puts them
// back afterwards. The store, the catalog and the server are new for each test as well.
class PluginCloudTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        previousApp = cloudApplicationHost();
        previousWeb = cloudWebApiHost();
        setCloudApplicationHost(cloud.origin());
        // The trailing slash differs from the other host on purpose of coverage: the recorded
        // targets still start with a single slash.
        setCloudWebApiHost(cloud.origin() + QStringLiteral("/"));
        setCloudCaFile(cloud.caFile());
    }
    void TearDown() override
    {
        setCloudApplicationHost(previousApp);
        setCloudWebApiHost(previousWeb);
        setCloudCaFile(QString());
        // The timeouts are static, so a value of 600 set by one test would otherwise carry over
        // into the next.
        PluginCatalog::timeoutMs = 15'000;
        AgentPluginCloud::timeoutMs = 20'000;
    }

    // A reviewed draft, ready for a sync.
    Json reviewedDraft(const std::string &name, const Json &fields = Json::object())
    {
        // Creates the draft and then updates it with no changes and the review flag set. Without
        // that flag a sync is refused, as the end of the step test shows.
        Json create = fields;
        create["name"] = name;
        runTask(store.create(create));
        return runTask(store.update(QString::fromStdString(name), Json::object(), true));
    }

    TempHome home;
    HttpsCloud cloud;
    QNetworkAccessManager http;
    QString token = QStringLiteral("user-token-1");
    // The token is read through a callback, so a test that changes the member changes what later
    // searches send. The catalog holds a pointer to http, which is therefore declared before it.
    PluginCatalog catalog{&http, [this] { return token; }};
    AgentPluginStore store;
    QString previousApp;
    QString previousWeb;
};

TEST_F(PluginCloudTest, SearchFiltersTheFirstPageAndSendsTheTokenOnlyForTheUsersPlugins)
{
    cloud.json(kOfficial,
               listBody(Json::array({entry(1, "clock", "Big Clock"), 7, entry(2, "weather", "Weather", "Rain"),
                                     entry(3, "news", "News ticker")})));
    // The bare 7 in the list is skipped and does not count towards the limit of 2, so clock and
    // weather are returned and news is left out.
    const Json all = runTask(catalog.search(QString(), 2, true));
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]["slug"], "clock");
    EXPECT_EQ(all[0]["official"], true);
    EXPECT_EQ(all[0]["update_time"], 1001) << "other members pass through";
    EXPECT_EQ(all[1]["slug"], "weather");
    // The query is trimmed and compared without regard to case: "  big CLOCK " finds "Big Clock".
    const Json found = runTask(catalog.search(QStringLiteral("  big CLOCK "), 10, true));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["id"], 1);
    // "Rain" stands in the abstract alone, so the match covers more than titles and slugs.
    EXPECT_EQ(runTask(catalog.search(QStringLiteral("rain"), 10, true)).size(), 1u);
    // Three searches made three requests: a repeated search asks the cloud again.
    ASSERT_EQ(cloud.requests.size(), 3u);
    EXPECT_FALSE(cloud.requests[0].headers.contains("authorization"));

    cloud.json(kMine, listBody(Json::array({entry(9, "mine", "Mine")})));
    const Json mine = runTask(catalog.search(QString(), 30, false));
    ASSERT_EQ(mine.size(), 1u);
    // The official flag follows from which list was asked; the entry from the cloud does not carry
    // it.
    EXPECT_EQ(mine[0]["official"], false);
    EXPECT_EQ(cloud.requests.back().target, kMine);
    EXPECT_EQ(cloud.requests.back().headers.value("authorization"), "Bearer user-token-1");

    token.clear();
    const size_t asked = cloud.requests.size();
    EXPECT_EQ(runTask(catalog.search(QString(), 30, false)), Json::array());
    EXPECT_EQ(cloud.requests.size(), asked) << "signed out: the cloud is not asked";
}

TEST_F(PluginCloudTest, BadCatalogAnswersFailTheSearch)
{
    // Well under the 3000 ms delay of the late answer, and it keeps the case without any answer
    // short.
    PluginCatalog::timeoutMs = 600;
    struct Case {
        const char *name;
        HttpsCloud::Answer answer;
        // Compared as a prefix, because parser and network errors add details of their own after
        // it.
        QString failure; // the start of the failure text
    };
    // Each answer is wrong in one respect. The status 500 case has a valid list for a body, so the
    // status alone must fail it, and the 401 case has status 200, so the inner code must. The
    // oversized body is 9 MiB, or 9437184 bytes, plus two, against a limit of 8388608.
    const Case cases[] = {
        {"code 401 with status 200", {200, R"({"code":401,"data":null})"}, "Bad state: plugin search failed"},
        {"status 500", {500, listBody(Json::array())}, "Bad state: plugin search failed"},
        {"data not a list", {200, R"({"code":200,"data":{}})"}, "Bad state: plugin search failed"},
        {"no data", {200, R"({"code":200})"}, "Bad state: plugin search failed"},
        {"a list for a body", {200, R"([1,2])"}, "Bad state: plugin search failed"},
        {"not JSON", {200, "<html>busy</html>"}, "FormatException: "},
        {"late", {200, listBody(Json::array()), 3000}, "Exception: cloud request timed out after 600 ms"},
        {"never", {200, {}, 0, false, true}, "Exception: cloud request timed out after 600 ms"},
        {"cut off", {200, listBody(Json::array({entry(1, "a", "b")})), 0, true}, "Exception: cloud request failed: "},
        {"oversized", {200, QByteArray(9 * 1024 * 1024, ' ') + "{}"}, "Exception: cloud reply exceeds 8388608 bytes"},
    };
    for (const Case &c : cases) {
        // Scripting the same target again discards the previous case's answer.
        cloud.script(kOfficial, {c.answer});
        const QString failure = failureOf(catalog.search(QString(), 5, true));
        EXPECT_TRUE(failure.startsWith(c.failure)) << c.name << ": " << failure.toStdString();
    }
}

TEST_F(PluginCloudTest, TheCertificateIsTrustedOnlyThroughTheSettingAndTheTokenOnlyOverHttps)
{
    cloud.json(kOfficial, listBody(Json::array()));
    {
        // Without the setting the peer is refused before any request (a client of its own: a
        // client keeps the TLS settings of its first connection to a host for a while).
        QNetworkAccessManager untrusting;
        PluginCatalog anonymous(&untrusting, [] { return QString(); });
        setCloudCaFile(QString());
        EXPECT_TRUE(failureOf(anonymous.search(QString(), 5, true))
                        .startsWith(QStringLiteral("Exception: cloud request failed: SSL handshake failed")));
        // The client gives up during the handshake, so the server has no HTTP request to record.
        EXPECT_TRUE(cloud.requests.empty());
        setCloudCaFile(cloud.caFile());
    }
    // The same list now loads through the fixture's client, which shows that the setting alone
    // made the difference.
    EXPECT_EQ(runTask(catalog.search(QString(), 5, true)), Json::array());

    // The same peer over plain http never sees the token (nor gets a TLS-less request at all).
    setCloudApplicationHost(QStringLiteral("http://127.0.0.1:%1").arg(cloud.port()));
    setCloudWebApiHost(QStringLiteral("http://127.0.0.1:%1").arg(cloud.port()));
    const size_t asked = cloud.requests.size();
    const QString refused = QStringLiteral("Bad state: the sign-in token is sent to https hosts only");
    // This asks for the user's own plugins because that list needs the token; the official search
    // sends none.
    EXPECT_EQ(failureOf(catalog.search(QString(), 5, false)), refused);
    AgentPluginCloud sync(&http, token);
    EXPECT_EQ(failureOf(sync.sync(reviewedDraft("plain"))), refused);
    // The count has not moved, so both refusals came before a request was recorded by the server.
    EXPECT_EQ(cloud.requests.size(), asked);
}

TEST_F(PluginCloudTest, DescribeAddsTheContractOfTheShowPageOrTheReadingNote)
{
    // "clock-pro" comes first and also contains "clock", so taking the first match instead of the
    // exact slug would return id 1.
    cloud.json(kOfficial, listBody(Json::array({entry(1, "clock-pro", "Clock Pro"), entry(2, "clock", "Clock"),
                                                entry(3, "bare", "Bare")})));
    cloud.json(
        QStringLiteral("/screen/plugin/show/clock/?v=1002"),
        R"(<html><script type="application/json" id="gp-agent">{"description":"tells time","commands":{"tick":{}}}</script></html>)");
    // Two requests lie behind this: the list, then the show page whose address carries the entry's
    // update_time. The contract is read from the JSON script element in that page.
    const Json clock = runTask(catalog.describe(QStringLiteral("clock"), true));
    EXPECT_EQ(clock["id"], 2) << "the exact slug, not the first match";
    EXPECT_EQ(clock["agent"]["description"], "tells time");
    // The area and the command remain placeholders for the agent to fill in; the slug is already
    // in place as the name.
    EXPECT_EQ(
        clock["agent"]["command"],
        (Json{{"plugin", {{"area", "<area>"}, {"name", "clock"}, {"cmd", "<cmd>"}, {"params", Json::object()}}}}));
    EXPECT_EQ(clock["agent"]["note"],
              "按照 agent.vars、agent.schemas 和 agent.commands 中列出的字段调用，不要创造未声明的参数。");
    EXPECT_EQ(cloud.requests.back().target, QStringLiteral("/screen/plugin/show/clock/?v=1002"));
    EXPECT_EQ(cloud.requests.back().headers.value("user-agent"), "Glimmerpane/Agent");

    // A show page that is missing (404 here) leaves the reading note; no exact slug gives null.
    const Json bare = runTask(catalog.describe(QStringLiteral("bare"), true));
    // Without a contract the agent member shrinks to two entries, one of them the note checked
    // next.
    EXPECT_EQ(bare["agent"].size(), 2u);
    EXPECT_EQ(bare["agent"]["note"], "先阅读插件 abstract、remote 和参数说明，再调用；不要重复创建同名插件。");
    // "clo" is part of two slugs but equal to none, and describe does not fall back to a partial
    // match.
    EXPECT_EQ(runTask(catalog.describe(QStringLiteral("clo"), true)), Json());

    // The user's own plugins: no show page is fetched.
    cloud.json(kMine, listBody(Json::array({entry(4, "own", "Own")})));
    // Cutting the targets at this count leaves the requests made by the next describe, which must
    // be the list alone.
    const size_t asked = cloud.requests.size();
    EXPECT_EQ(runTask(catalog.describe(QStringLiteral("own"), false))["agent"].size(), 2u);
    EXPECT_EQ(cloud.targets().mid(qsizetype(asked)), QStringList{kMine});
}

TEST_F(PluginCloudTest, ASyncSavesTextsThenDataThenFindsThePluginOnTheSecondPage)
{
    // The ampersand in the abstract and the tags in display make the percent-encoding of the form
    // body visible below.
    const Json record = reviewedDraft("ticker", Json{{"title", "Ticker"},
                                                     {"abstract", "a & b"},
                                                     {"orient", 2},
                                                     {"display", "<p>t</p>"},
                                                     {"data", "{\"speed\": 3}"}});
    // Id 142 from this answer drives the rest: it is sent with the data and then searched for in
    // the account's list.
    cloud.json(QStringLiteral("/gp/plugins/my/_save/"), R"({"code":200,"data":{"id":142}})");
    cloud.json(QStringLiteral("/gp/plugins/detail/_save_data/"), R"({"code":200,"data":null})");
    Json page1 = Json::array();
    // A full page of 100 entries, ids 1 to 100, without 142 among them, makes the lookup go on to
    // page 2.
    for (int i = 0; i < 100; ++i)
        page1.push_back(entry(i + 1, "p" + std::to_string(i), "P"));
    cloud.json(QStringLiteral("/screen/plugin/my/?page=1&size=100"), listBody(page1));
    // The id comes as 142.0, so the lookup has to compare by numeric value and not by the written
    // form.
    cloud.json(QStringLiteral("/screen/plugin/my/?page=2&size=100"),
               listBody(Json::array(
                   {entry(141, "x", "X"), Json{{"id", 142.0}, {"slug", "ticker-u9"}, {"update_time", 5555}}})));

    AgentPluginCloud sync(&http, token);
    const Json result = runTask(sync.sync(record));
    // The slug and the version come from the found list entry, since the save answer held nothing
    // but the id.
    EXPECT_EQ(result, (Json{{"cloudId", 142}, {"cloudSlug", "ticker-u9"}, {"cloudVersion", 5555}}));
    EXPECT_EQ(cloud.targets(),
              (QStringList{"/gp/plugins/my/_save/", "/gp/plugins/detail/_save_data/",
                           "/screen/plugin/my/?page=1&size=100", "/screen/plugin/my/?page=2&size=100"}));
    for (const HttpsCloud::Request &request : cloud.requests)
        EXPECT_EQ(request.headers.value("authorization"), "Bearer user-token-1") << request.target.toStdString();
    EXPECT_EQ(cloud.requests[0].method, "POST");
    // A draft that has no cloud plugin yet is sent with id 0, and empty fields are sent as empty
    // values instead of being left out.
    EXPECT_EQ(cloud.requests[0].body,
              "id=0&title=Ticker&abstract=a%20%26%20b&icon=&orient=2&display=%3Cp%3Et%3C%2Fp%3E&panel=&remote=");
    // Decoded, the data is {"speed":3}: the space after the colon in the text given at creation is
    // already gone.
    EXPECT_EQ(cloud.requests[1].body, "id=142&data=%7B%22speed%22%3A3%7D") << "the stored data text, unchanged";

    // The caller records it; the draft is synced until its content changes.
    const Json synced = runTask(store.markSynced(QStringLiteral("ticker"), 142, QStringLiteral("ticker-u9"), 5555,
                                                 QString::fromStdString(record["versionHash"])));
    // The hash passed above is that of the record that was uploaded, which ties the synced state
    // to that exact content.
    EXPECT_EQ(AgentPluginStore::pluginSummary(synced)["synced"], true);
    // A second sync overwrites the same cloud plugin.
    cloud.requests.clear();
    // No new scripts are needed, because the last answer for a target stays in use. The draft now
    // holds the cloud id, so the first body starts with 142 instead of 0.
    runTask(sync.sync(runTask(store.update(QStringLiteral("ticker"), Json::object(), true))));
    EXPECT_TRUE(cloud.requests[0].body.startsWith("id=142&"));
}

TEST_F(PluginCloudTest, ASyncStopsAtTheFirstBadStepAndStoresNothing)
{
    AgentPluginCloud::timeoutMs = 600;
    const Json record = reviewedDraft("steps");
    const QString save = QStringLiteral("/gp/plugins/my/_save/");
    const QString data = QStringLiteral("/gp/plugins/detail/_save_data/");
    const QString page1 = QStringLiteral("/screen/plugin/my/?page=1&size=100");
    // Every lookup case below searches for this id, 7.
    const QByteArray saved = R"({"code":200,"data":{"id":7}})";
    const QByteArray ok = R"({"code":200})";
    // Ids 100 to 139, so 7 is missing. With 40 entries the page is not full, and the lookup ends
    // there without asking for page 2.
    Json forty = Json::array();
    for (int i = 100; i < 140; ++i)
        forty.push_back(entry(i, "s" + std::to_string(i), "S"));
    struct Case {
        const char *name;
        std::vector<std::pair<QString, HttpsCloud::Answer>> answers;
        QString failure;
        // Requests expected before the sync gives up: 1 when saving the texts fails, 2 when the
        // data step fails, 3 when the lookup fails.
        qsizetype requests;
    };
    // Where it can, a case keeps the rest of the answer valid: the 502 carries a usable save body,
    // and the entries with slug "../x" or version "soon" do have id 7. The client must therefore
    // reject them for the one bad member.
    const Case cases[] = {
        {"save refused", {{save, {200, R"({"code":403})"}}}, "Bad state: cloud sync failed: 403", 1},
        {"save status 502", {{save, {502, saved}}}, "Bad state: cloud sync HTTP 502", 1},
        {"save not JSON", {{save, {200, "<html>"}}}, "Bad state: cloud sync HTTP 200", 1},
        {"save without an id",
         {{save, {200, R"({"code":200,"data":{"name":"x"}})"}}},
         "Bad state: cloud sync returned no plugin id",
         1},
        {"save late", {{save, {200, saved, 3000}}}, "Exception: cloud request timed out after 600 ms", 1},
        {"save cut off", {{save, {200, saved, 0, true}}}, "Exception: cloud request failed: ", 1},
        {"data refused",
         {{save, {200, saved}}, {data, {200, R"({"code":500})"}}},
         "Bad state: cloud sync failed: 500",
         2},
        {"lookup without a list",
         {{save, {200, saved}}, {data, {200, ok}}, {page1, {200, R"({"code":200,"data":7})"}}},
         "Bad state: cloud plugin lookup failed",
         3},
        {"40 plugins, none of them",
         {{save, {200, saved}}, {data, {200, ok}}, {page1, {200, listBody(forty)}}},
         "Bad state: saved plugin not found in account",
         3},
        {"a slug that is no slug",
         {{save, {200, saved}}, {data, {200, ok}}, {page1, {200, listBody(Json::array({entry(7, "../x", "X")}))}}},
         "Bad state: cloud plugin lookup failed",
         3},
        {"a version that is no number",
         {{save, {200, saved}},
          {data, {200, ok}},
          {page1, {200, listBody(Json::array({Json{{"id", 7}, {"slug", "s"}, {"update_time", "soon"}}}))}}},
         "Bad state: cloud plugin lookup failed",
         3},
        {"oversized lookup",
         {{save, {200, saved}}, {data, {200, ok}}, {page1, {200, QByteArray(9 * 1024 * 1024, ' ')}}},
         "Exception: cloud reply exceeds",
         3},
    };
    for (const Case &c : cases) {
        // Cleared for each case, so that the count below covers a single sync.
        cloud.requests.clear();
        // Answers from earlier cases remain for other targets, so a case scripts each step that it
        // is meant to reach.
        for (const auto &[target, answer] : c.answers)
            cloud.script(target, {answer});
        AgentPluginCloud sync(&http, token);
        const QString failure = failureOf(sync.sync(record));
        EXPECT_TRUE(failure.startsWith(c.failure)) << c.name << ": " << failure.toStdString();
        EXPECT_EQ(qsizetype(cloud.requests.size()), c.requests) << c.name;
    }
    EXPECT_EQ(runTask(store.read(QStringLiteral("steps"))), record) << "the local draft is untouched";

    // Before any request: no token, or content the user has not reviewed.
    cloud.requests.clear();
    EXPECT_EQ(failureOf(AgentPluginCloud(&http, QString()).sync(record)),
              QStringLiteral("Bad state: sign in required"));
    // An update without the review flag leaves the new title unreviewed, and the sync refuses the
    // draft even though a token is present.
    const Json unreviewed = runTask(store.update(QStringLiteral("steps"), Json{{"title", "new"}}));
    EXPECT_EQ(failureOf(AgentPluginCloud(&http, token).sync(unreviewed)),
              QStringLiteral("Bad state: review the current source before sync"));
    EXPECT_TRUE(cloud.requests.empty());
}

TEST_F(PluginCloudTest, AgentSearchListsLocalDraftsFirstAndDescribesThem)
{
    // Stepping the clock by 1 ms gives the three drafts different creation times: 0, 1 and 3 ms
    // after the start. The search results below list them in the reverse of that order.
    ManualClock clock(1'700'000'000'000);
    ScopedClock scoped(clock);
    runTask(store.create(Json{{"name", "local_clock"}, {"title", "Desk clock"}}));
    clock.advanceMs(1);
    runTask(store.create(Json{{"name", "synced_one"}, {"title", "Clock synced"}}));
    clock.advanceMs(1);
    runTask(store.update(QStringLiteral("synced_one"), Json::object(), true));
    clock.advanceMs(1);
    const Json synced = runTask(store.read(QStringLiteral("synced_one")));
    // Links the local draft synced_one to cloud plugin 77, whose slug is different, so the merging
    // and the lookup by cloud slug can be checked.
    runTask(store.markSynced(QStringLiteral("synced_one"), 77, QStringLiteral("cloud-synced"), 1,
                             QString::fromStdString(synced["versionHash"])));
    runTask(
        store.create(Json{{"name", "agenty"}, {"title", "Agent clock"}, {"data", R"({"agent":{"vars":{"a":1}}})"}}));
    // Plugin 77 exists both here and as a local draft, while 78 exists in the cloud alone.
    cloud.json(kMine, listBody(Json::array(
                          {entry(77, "cloud-synced", "Clock synced"), entry(78, "cloud-only", "Clock in the cloud")})));
    cloud.json(kOfficial, listBody(Json::array({entry(1, "clock", "Clock")})));

    std::vector<Json> previews;
    // The callback takes the place of the screen: it records the command it is given and answers
    // ok. previews is captured by reference and has to outlive the queries.
    AgentPluginQueries queries(
        &store, &catalog, [&previews](QString area, Json command, QString tag) -> QCoro::Task<Json> {
            previews.push_back(Json{{"area", area.toStdString()}, {"command", command}, {"tag", tag.toStdString()}});
            co_return Json{{"ret", "ok"}};
        });
    // Local drafts are identified by name and cloud entries by slug, so one list of texts can show
    // both kinds.
    const auto names = [](const Json &list) {
        std::vector<std::string> out;
        for (const Json &e : list)
            out.push_back(e.value("name", e.value("slug", "")));
        return out;
    };
    const Json merged =
        runTask(queries.answer(QStringLiteral("plugin.search"), Json{{"query", "clock"}, {"official", false}}));
    // Four results and not five: plugin 77 is listed once, as its local draft, and the entry known
    // to the cloud alone comes last.
    EXPECT_EQ(names(merged), (std::vector<std::string>{"agenty", "synced_one", "local_clock", "cloud-only"}));
    EXPECT_EQ(runTask(queries.answer(QStringLiteral("plugin.search"), Json{{"official", false}, {"size", 2}})).size(),
              2u);
    // "false" as a text searches the official catalog.
    EXPECT_EQ(names(runTask(queries.answer(QStringLiteral("plugin.search"), Json{{"official", "false"}}))),
              std::vector<std::string>{"clock"});
    // The size must be a real number, so the text "2" is an error, unlike the lenient reading of
    // official above.
    EXPECT_TRUE(failureOf(queries.answer(QStringLiteral("plugin.search"), Json{{"size", "2"}}))
                    .startsWith(QStringLiteral("Invalid argument(s): ")));
    // A failing cloud leaves the local drafts.
    cloud.json(kMine, "oops", 500);
    EXPECT_EQ(
        names(runTask(queries.answer(QStringLiteral("plugin.search"), Json{{"query", "clock"}, {"official", false}}))),
        (std::vector<std::string>{"agenty", "synced_one", "local_clock"}));

    const Json described =
        runTask(queries.answer(QStringLiteral("plugin.describe"), Json{{"name", "agenty"}, {"official", false}}));
    EXPECT_EQ(described["display"], runTask(store.read(QStringLiteral("agenty")))["display"]);
    EXPECT_EQ(described["agent"]["vars"], (Json{{"a", 1}}));
    EXPECT_EQ(described["agent"]["preview"], (Json{{"method", "plugin.preview"}, {"name", "agenty"}}));
    // Relies on Json keeping the order of insertion: sorted by name, "agent" would come before
    // "display" and could not be last.
    EXPECT_EQ(std::prev(described.end()).key(), "agent");
    EXPECT_EQ(runTask(queries.answer(QStringLiteral("plugin.describe"),
                                     Json{{"name", "cloud-synced"}, {"official", false}}))["name"],
              "synced_one")
        << "found by its cloud slug";
    // Brings back a working list after the failing answer above, so the null below means not found
    // and not a failed request.
    cloud.json(kMine, listBody(Json::array({entry(77, "cloud-synced", "Clock synced")})));
    const Json nothing{{"name", "nothing"}, {"official", false}};
    EXPECT_EQ(runTask(queries.answer(QStringLiteral("plugin.describe"), nothing)), Json());
    // There the cloud's failure is the agent's error.
    cloud.json(kMine, "oops", 500);
    // The body "oops" is not JSON, and that is the error reported even though the status is 500.
    // The search above hid the same failure.
    EXPECT_TRUE(failureOf(queries.answer(QStringLiteral("plugin.describe"), nothing))
                    .startsWith(QStringLiteral("FormatException: ")));

    // A preview is a web command with the draft as a custom page and its data as the page's variables.
    runTask(queries.answer(QStringLiteral("plugin.preview"), Json{{"name", "agenty"}, {"area", "a2"}}));
    // One command in total, so the earlier searches and describes showed nothing on a screen.
    ASSERT_EQ(previews.size(), 1u);
    EXPECT_EQ(previews[0]["area"], "a2");
    EXPECT_EQ(previews[0]["tag"], "plugin-preview");
    const Json web = previews[0]["command"]["web"];
    // The draft keeps its data as text; the command carries it parsed, as an object.
    EXPECT_EQ(web["vars"], Json::parse(R"({"agent":{"vars":{"a":1}}})"));
    // The page travels inside the address, as JSON text right after the 13 characters of the
    // prefix.
    const Json page = Json::parse(web["url"].get<std::string>().substr(std::string("tpl://custom/").size()));
    EXPECT_EQ(page, (Json{{"title", "Agent clock"}, {"display", described["display"]}}));
    // A missing name is reported by the same rule as a malformed one.
    EXPECT_EQ(failureOf(queries.answer(QStringLiteral("plugin.read"), Json::object())),
              QStringLiteral("Invalid argument(s): name must be 3-40 letters, numbers, _ or -"));
}

} // namespace

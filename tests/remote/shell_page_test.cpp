// The remote shell page in the real web engine with the shipped remote package: the environment and
// the bridge reach the package's pages and no other origin, bad calls are answered and never crash,
// panels open, switch and close, preferences and the device token are kept, the agent service starts
// and stops, and a stored remote link opens its screen.
#define GP_TEST_QT_APP QApplication
#include <QApplication>

#include "base/app_paths.h"
#include "core/content/cloud_hosts.h"
#include "core/reports/experience_reporter.h"
#include "core/content/local_server.h"
#include "core/http/http_server.h"
#include "core/links/deep_link.h"
#include "core/settings/app_config.h"
#include "platform/preference_store.h"
#include "remote/remote_agent_service.h"
#include "remote/remote_device_token.h"
#include "remote/remote_shell_page.h"
#include "remote/remote_ui_state.h"

#include "port_blocks.h"
#include "qt_test_support.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWebSocket>

#include <gtest/gtest.h>

using gp::test::devLogHas;
using gp::test::runTask;
using gp::test::TempHome;
using gp::test::waitUntil;

namespace {

// Joins the development logs into one text for the messages of failed checks. A file that cannot
// be opened is passed over.
QString devLog()
{
    QString all;
    QDir dir(RunLog::folder());
    for (const QString &name : dir.entryList({QStringLiteral("dev-*.log")})) {
        QFile file(dir.filePath(name));
        if (file.open(QIODevice::ReadOnly))
            all += QString::fromUtf8(file.readAll());
    }
    return all;
}

// The value of a script in the view (its JSON text), or "<timeout>".
QString evalJs(QWebEngineView *view, const QString &script, int timeoutMs = 10000)
{
    // Shared with the callback, because the engine may still deliver the value after the wait
    // below has given up and this function has returned. A reference to a local variable would
    // dangle then.
    auto result = std::make_shared<std::optional<QString>>();
    // toString() turns null and undefined into an empty text and cannot express objects. Scripts
    // here therefore wrap their values in String() or JSON.stringify() where that matters.
    view->page()->runJavaScript(script, [result](const QVariant &value) { *result = value.toString(); });
    if (!waitUntil([&] { return result->has_value(); }, timeoutMs))
        return QStringLiteral("<timeout>");
    return **result;
}

// The answer of a bridge call made by the page: {"reply":…} or {"error":…}.
Json bridgeCall(QWebEngineView *view, const QString &arguments, int timeoutMs = 15000)
{
    // runJavaScript() does not wait for a promise, so the script leaves the outcome in window.__gp
    // as JSON and ends with a plain 0. The variable is cleared first, or the answer of an earlier
    // call would be taken for this one. A page without the bridge ends in the error branch.
    evalJs(view, QStringLiteral("window.__gp=null;(window.gpNative?window.gpNative(%1):Promise.reject(new Error('no "
                                "bridge'))).then(function(r){window.__gp=JSON.stringify({reply:r});},function(e){"
                                "window.__gp=JSON.stringify({error:String(e&&e.message)});});0")
                     .arg(arguments));
    QString text;
    waitUntil(
        [&] {
            // Null reads as an empty text, which means that the call is still pending, so the loop
            // asks again.
            text = evalJs(view, QStringLiteral("window.__gp"));
            return !text.isEmpty() && text != QLatin1String("<timeout>");
        },
        timeoutMs);
    // If the time runs out, the last text is empty or "<timeout>". Neither parses as JSON, and the
    // caller gets an error object.
    return parseJson(text).value_or(Json{{"error", "no answer"}});
}

// Keeps only the answer. A call that was rejected or never answered gives null, which equals none
// of the replies the tests expect.
Json reply(QWebEngineView *view, const QString &arguments)
{
    return bridgeCall(view, arguments).value("reply", Json());
}

// The "/." at the end of the source copies the folder's content into the target and not the folder
// itself. GP_SOURCE_DIR has to be set in the environment. execute() returns a negative number when
// cp cannot run, so only a clean exit gives true.
bool copyPackage(const QString &to)
{
    QDir().mkpath(to);
    return QProcess::execute(QStringLiteral("cp"),
                             {QStringLiteral("-a"),
                              qEnvironmentVariable("GP_SOURCE_DIR") + QStringLiteral("/assets/remote_pkg/."), to})
           == 0;
}

// Builds the whole surroundings of the page anew for each test and lets the test begin only when
// the package's list has started. The tests can then use the bridge at once and count requests
// from a known state.
class ShellPage : public ::testing::Test {
protected:
    void SetUp() override
    {
        RunLog::reset();
        RunLog::init();
        // The server comes first and the package second; both must be there before the page is
        // made, since the page loads the package as soon as it is shown.
        ASSERT_NE(gp::test::startLocalServer(), nullptr);
        ASSERT_TRUE(copyPackage(LocalServer::remotePackageDir()));
        ASSERT_TRUE(cloud.listen(QHostAddress::LocalHost, 0));
        cloud.setHandler([this](const HttpRequest &request, HttpResponse &response) -> QCoro::Task<> {
            // Each request is kept, so that tests can prove that a call reached the cloud, or that
            // none did.
            cloudSeen.append(request);
            if (request.path == "/user/device/register/")
                response.send(200, "application/json", "{\"code\":200,\"data\":\"device-token-1\"}");
            else if (request.path == "/api/application/report/")
                response.send(200, "application/json", "{\"code\":200}");
            else
                response.send(200, "text/plain", "cloud " + request.path);
            co_return;
        });
        // Points the cloud address at the loopback server before the configuration and the page
        // are created, so that their requests go there from the start.
        setCloudApplicationHost(QStringLiteral("http://127.0.0.1:%1").arg(cloud.port()));
        config = std::make_unique<AppConfig>();
        runTask(config->load());
        // The mode has to be "remote" before the page exists: the page passes it on to the
        // package, and the link hook acts only in this mode.
        runTask(config->saveMode(QStringLiteral("remote")));
        // Spreads test processes that run side by side over different ports. The base lies between
        // 20000 and 24990 in steps of ten; process 1234 gives 234 and thus 22340.
        config->agentBasePort = 20000 + int(QCoreApplication::applicationPid() % 500) * 10;
        // 4242 is the device id the package later finds in its environment.
        page = std::make_unique<RemoteShellPage>(config.get(), &ui, 4242);
        page->resize(1000, 700);
        page->show();
        // The waits follow the order of the start: the view is made, the package reaches the
        // bridge, the splash goes, the list is shown. Each has its own limit, so a failure tells
        // which stage was not reached.
        ASSERT_TRUE(waitUntil([&] { return page->_mainView != nullptr; }, 20000)) << "the main view was not made";
        ASSERT_TRUE(waitUntil([&] { return devLogHas(QStringLiteral("[PAGE] bridge v2")); }, 30000))
            << "the package did not reach the bridge:\n"
            << devLog().toStdString();
        ASSERT_TRUE(waitUntil([&] { return !page->_mainLoading; }, 6000));
        // The list's start has run (its own link check included).
        ASSERT_TRUE(waitUntil([&] { return devLogHas(QStringLiteral("[PAGE] screens listed")); }, 10000));
    }
    void TearDown() override
    {
        // The page holds plain pointers to config and ui, so it is destroyed first. The local
        // server that feeds it goes last.
        page.reset();
        config.reset();
        LocalServer::resetInstance();
    }
    QWebEngineView *main() const { return page->_mainView; }

    TempHome home;
    HttpServer cloud;
    QList<HttpRequest> cloudSeen;
    std::unique_ptr<AppConfig> config;
    RemoteUiState ui;
    std::unique_ptr<RemoteShellPage> page;
};

TEST_F(ShellPage, PackagePageGetsEnvironmentAndBridge)
{
    // The page turns the object into text itself, because evalJs() carries only text.
    const Json environment =
        parseJson(evalJs(main(), QStringLiteral("JSON.stringify(window.glimmerPane)"))).value_or(Json());
    EXPECT_EQ(environment["deviceId"], 4242);
    EXPECT_EQ(environment["mode"], "remote");
    EXPECT_EQ(environment["native"]["version"], 2);
    EXPECT_EQ(environment["native"]["capabilities"].size(), 8u);
    // The whole object is compared, so an added field fails as well as a changed one.
    EXPECT_EQ(reply(main(), QStringLiteral("{oper:'ping'}")),
              (Json{{"ok", true}, {"mode", "remote"}, {"nativeVersion", 2}}));
    // The list reported itself; the splash went with "ready".
    EXPECT_EQ(ui.page, QStringLiteral("list"));
    EXPECT_FALSE(page->_mainLoading);
}

TEST_F(ShellPage, BadCallsAreAnsweredWithoutEffect)
{
    struct Case {
        const char *call;
        Json expected; // the whole reply, or an error text alone for {"ok":false,"error":…}
    };
    // Operation names are matched exactly, so Ping is unknown, and an argument that is no object
    // has no operation at all. The addresses beginning with @ and with a dot would, if simply
    // appended to an origin, change its host, so they are invalid and not relative. The last call
    // carries 5 MiB of padding to pass the size limit.
    const QList<Case> cases{
        {"{oper:'Ping'}", "unsupported"},
        {"", "unsupported"},
        {"'ping'", "unsupported"},
        {"[{oper:'ping'}]", "unsupported"},
        {"{oper:7}", "unsupported"},
        {"{oper:'scan'}", "scan unsupported"},
        {"{oper:'prefs'}", "invalid key"},
        {"{oper:'prefs',key:5,op:'set',value:1}", "invalid key"},
        {"{oper:'http'}", "invalid url"},
        {"{oper:'http',url:'@127.0.0.1:1/x'}", "invalid url"},
        {"{oper:'http',url:'.evil.test/x'}", "invalid url"},
        {"{oper:'serveFile',id:5}", "not_found"},
        {"{oper:'serveFile',id:'abcdef',path:'/etc/passwd'}", "not_found"},
        {"{oper:'diskUpload',token:'t'}", "benchKey/token required"},
        {"{oper:'ping',pad:'x'.repeat(5*1024*1024)}", "too large"},
    };
    for (const Case &item : cases) {
        const Json answer = reply(main(), QString::fromLatin1(item.call));
        // A plain text in the table stands for the full refusal object, which is still compared as
        // a whole.
        if (item.expected.is_string())
            EXPECT_EQ(answer, (Json{{"ok", false}, {"error", item.expected}})) << item.call;
        else
            EXPECT_EQ(answer, item.expected) << item.call;
    }
    // A call that may not run fails the page's call and changes nothing.
    const Json refused = bridgeCall(main(), QStringLiteral("{oper:'retainResource',path:'/etc/passwd',id:'a'}"));
    EXPECT_TRUE(refused.contains("error")) << refused.dump();
    EXPECT_FALSE(QFile::exists(AppPaths::appSupportDir() + QStringLiteral("/history_resources/a/passwd")));
    // A detail report while no panel is shown is ignored.
    EXPECT_EQ(reply(main(), QStringLiteral("{oper:'uiState',page:'detail',id:'3',name:'x'}"))["ok"], true);
    // The report is answered with ok, yet the state must not change: with no panel open there is
    // no detail to show.
    EXPECT_FALSE(ui.isDetail());
    // The page still works.
    EXPECT_EQ(reply(main(), QStringLiteral("{oper:'ping'}"))["ok"], true);
}

TEST_F(ShellPage, ExperienceReportReachesTheCloudAndAnswersWhetherItWasAccepted)
{
    EXPECT_EQ(reply(main(), QStringLiteral("{oper:'experienceReport',type:'ui',code:7.9,summary:'list froze'}")),
              Json(true));
    QList<HttpRequest> posts;
    // The cloud server may have seen other requests too, so only those to the report address are
    // counted.
    for (const HttpRequest &request : std::as_const(cloudSeen))
        if (request.path == "/api/application/report/")
            posts.append(request);
    ASSERT_EQ(posts.size(), 1);
    // The type and the code travel in the query and the summary in the body. The code 7.9 arrives
    // as 7.
    EXPECT_EQ(posts.first().queryItem(QStringLiteral("type")), QStringLiteral("ui"));
    EXPECT_EQ(posts.first().queryItem(QStringLiteral("code")), QStringLiteral("7"));
    EXPECT_TRUE(posts.first().body.contains("list froze"));

    // Switched off by the user: nothing more is sent.
    runTask(ExperienceReporter::setEnabled(false));
    EXPECT_EQ(reply(main(), QStringLiteral("{oper:'experienceReport',summary:'x'}")), Json(false));
    runTask(ExperienceReporter::setEnabled(true));
    qsizetype reports = 0;
    // The comparison adds 0 or 1. The count is still 1, so the report that was answered with false
    // caused no request.
    for (const HttpRequest &request : std::as_const(cloudSeen))
        reports += request.path == "/api/application/report/";
    EXPECT_EQ(reports, 1);
}

TEST_F(ShellPage, OtherOriginGetsNoEnvironmentAndNoAnswer)
{
    // Same host and same path as the package's page but another port, which makes it a different
    // origin. The path alone must not open the bridge.
    HttpServer other;
    ASSERT_TRUE(other.listen(QHostAddress::LocalHost, 0));
    other.setHandler([](const HttpRequest &, HttpResponse &response) -> QCoro::Task<> {
        response.send(200, "text/html", "<html><body>elsewhere</body></html>");
        co_return;
    });
    const QString address = QStringLiteral("http://127.0.0.1:%1/remote/index.html").arg(other.port());
    main()->load(QUrl(address));
    ASSERT_TRUE(waitUntil(
        [&] {
            return evalJs(main(), QStringLiteral("document.body&&document.body.textContent"))
                   == QLatin1String("elsewhere");
        },
        15000));
    EXPECT_EQ(evalJs(main(), QStringLiteral("typeof window.glimmerPane+','+typeof window.gpNative")),
              QStringLiteral("undefined,undefined"));
    // A page that speaks to the channel itself is not answered.
    QFile channelSource(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    ASSERT_TRUE(channelSource.open(QIODevice::ReadOnly));
    evalJs(main(), QString::fromUtf8(channelSource.readAll())
                       + QStringLiteral("\nwindow.__answered=false;new QWebChannel(qt.webChannelTransport,function(ch){"
                                        "ch.objects.gpNative.replied.connect(function(){window.__answered=true;});"
                                        "ch.objects.gpNative.call(1,JSON.stringify([{oper:'prefs',op:'set',key:'"
                                        "evil',value:'1'}]));window.__sent=true;});0"));
    // First the call must have left the page, then the refusal must be in the log, and then 300 ms
    // pass for a late reply. Without these steps, "false" could just mean that the call had not
    // been handled yet.
    ASSERT_TRUE(
        waitUntil([&] { return evalJs(main(), QStringLiteral("String(window.__sent)")) == QLatin1String("true"); }));
    ASSERT_TRUE(waitUntil([&] {
        return devLogHas(QStringLiteral("[REMOTE] gpNative refused for http://127.0.0.1:%1").arg(other.port()));
    }));
    gp::test::processEventsFor(300);
    EXPECT_EQ(evalJs(main(), QStringLiteral("String(window.__answered)")), QStringLiteral("false"));
    // Bridge preferences are stored under "remote." and their key, so this is where the value
    // would have landed.
    EXPECT_FALSE(PreferenceStore::instance().contains(QStringLiteral("remote.evil")));
}

TEST_F(ShellPage, PreferencesRoundTripAndTheTokenStaysInAnOwnerOnlyFile)
{
    struct Case {
        const char *value;
        Json readBack;
    };
    // Text that is itself valid JSON comes back as its value, so '42' returns as the number 42,
    // while other text comes back unchanged.
    const QList<Case> cases{{"{a:[1,2]}", Json{{"a", Json::array({1, 2})}}},
                            {"'42'", Json(42)},
                            {"'not json'", Json("not json")},
                            {"null", Json()}};
    for (const Case &item : cases) {
        ASSERT_EQ(
            reply(main(),
                  QStringLiteral("{oper:'prefs',op:'set',key:'k',value:%1}").arg(QLatin1String(item.value)))["ok"],
            true);
        EXPECT_EQ(reply(main(), QStringLiteral("{oper:'prefs',key:'k'}"))["value"], item.readBack) << item.value;
    }
    reply(main(), QStringLiteral("{oper:'prefs',op:'del',key:'k'}"));
    // A deleted key is no error: it reads as null, just like a key that was set to null.
    EXPECT_EQ(reply(main(), QStringLiteral("{oper:'prefs',key:'k'}")), (Json{{"ok", true}, {"value", nullptr}}));

    reply(main(), QStringLiteral("{oper:'prefs',op:'set',key:'deviceToken',value:'secret-1'}"));
    // In QFile's permission flags, 0x0070 covers the group and 0x0007 everyone else. A result of 0
    // means that only the owner has any access.
    EXPECT_EQ(QFile::permissions(RemoteDeviceToken::filePath()) & 0x0077, 0) << "token file readable by others";
    // deviceToken goes through the same prefs calls as other keys but is kept in its own file and
    // must not appear in the preference store.
    EXPECT_FALSE(PreferenceStore::instance().contains(QStringLiteral("remote.deviceToken")));
    EXPECT_EQ(reply(main(), QStringLiteral("{oper:'prefs',key:'deviceToken'}"))["value"], "secret-1");
    EXPECT_EQ(reply(main(), QStringLiteral("{oper:'deviceToken'}"))["token"], "secret-1");
    // Both ways of reading the token were answered from the file, so no registration was sent.
    EXPECT_TRUE(cloudSeen.isEmpty()) << "a stored token made a request";
}

TEST_F(ShellPage, DeviceTokenIsRegisteredOnceForOverlappingCalls)
{
    // All three calls start in one script, before any answer can arrive. They must share one
    // registration; a request per call would show in cloudSeen.
    evalJs(main(), QStringLiteral("window.__both=null;Promise.all([gpNative({oper:'deviceToken'}),gpNative({oper:'"
                                  "deviceToken'}),gpNative({oper:'deviceToken'})]).then(function(r){window.__both="
                                  "JSON.stringify(r);});0"));
    QString text;
    ASSERT_TRUE(waitUntil(
        [&] {
            text = evalJs(main(), QStringLiteral("window.__both"));
            return !text.isEmpty() && text != QLatin1String("<timeout>");
        },
        15000));
    const Json replies = parseJson(text).value_or(Json());
    ASSERT_EQ(replies.size(), 3u) << text.toStdString();
    for (const Json &one : replies)
        EXPECT_EQ(one, (Json{{"ok", true}, {"token", "device-token-1"}})) << devLog().toStdString();
    // One request for three answers. ASSERT is needed here because the following lines read the
    // first element.
    ASSERT_EQ(cloudSeen.size(), 1);
    EXPECT_EQ(cloudSeen[0].method, "POST");
    EXPECT_TRUE(cloudSeen[0].body.startsWith("type=app&device_id=gpr-")) << cloudSeen[0].body.toStdString();
    EXPECT_FALSE(cloudSeen[0].hasHeader("cookie"));
    EXPECT_EQ(QFile::permissions(RemoteDeviceToken::filePath()) & 0x0077, 0);

    // A relative address goes to the cloud API's origin.
    const Json relative = reply(main(), QStringLiteral("{oper:'http',url:'/api/x?y=1'}"));
    EXPECT_EQ(relative["body"], "cloud /api/x");
}

TEST_F(ShellPage, PanelsOpenSwitchWithinTheCloseLimitAndClose)
{
    int panelLoads = 0;
    runTask(page->_openPanel(QStringLiteral("7")));
    ASSERT_TRUE(waitUntil([&] { return page->_panelView != nullptr && !page->_panelLoading; }, 6000));
    // Connected after the first load has finished, so only further loads are counted, and opening
    // screen 7 again must cause none.
    QObject::connect(page->_panelView->page(), &QWebEnginePage::loadStarted, [&] { ++panelLoads; });
    EXPECT_EQ(PreferenceStore::instance().getString(QStringLiteral("last_screen_id")), QStringLiteral("7"));
    runTask(page->_openPanel(QStringLiteral("7")));
    EXPECT_EQ(panelLoads, 0) << "the same screen was loaded again";

    // A close hook that hangs does not hold the switch past its limit; the id reaches the page whole.
    evalJs(page->_panelView,
           QStringLiteral("window.gpClose=function(){var t=Date.now();while(Date.now()-t<8000){}};0"));
    // The hook installed above keeps the page's script busy for 8 seconds. The switch has to be
    // done sooner, within the hook limit plus 1.5 seconds of slack, and runTask() itself gives up
    // after 7 seconds.
    QElapsedTimer timer;
    timer.start();
    runTask(page->_openPanel(QStringLiteral("8&x=1#y")), 7000);
    EXPECT_LT(timer.elapsed(), RemoteShellPage::kCloseHookLimitMs + 1500);
    ASSERT_TRUE(waitUntil(
        [&] {
            // The id contains &, = and #, which would end or split the query if they were not
            // encoded. Reading it back through URLSearchParams shows that it arrived as one value.
            return evalJs(page->_panelView, QStringLiteral("new URLSearchParams(location.search).get('id')"))
                   == QLatin1String("8&x=1#y");
        },
        20000));

    // The same kind of report that is ignored without a panel takes effect now, because a panel is
    // shown.
    EXPECT_EQ(reply(page->_panelView, QStringLiteral("{oper:'uiState',page:'detail',id:'8',name:'Hall'}"))["ok"], true);
    EXPECT_TRUE(ui.isDetail());
    EXPECT_EQ(ui.name, QStringLiteral("Hall"));
    // Asking for the login from a panel hides the panel and sends the list's page to its login
    // route; loginDone from there brings the panel back.
    reply(page->_panelView, QStringLiteral("{oper:'openLogin'}"));
    EXPECT_FALSE(page->_panelOpen);
    EXPECT_FALSE(ui.isDetail());
    EXPECT_TRUE(waitUntil([&] { return evalJs(main(), QStringLiteral("location.hash")) == QLatin1String("#/login"); }));
    reply(main(), QStringLiteral("{oper:'loginDone'}"));
    EXPECT_TRUE(page->_panelOpen);
    page->closePanel();
    EXPECT_FALSE(page->_panelOpen);
    EXPECT_EQ(ui.page, QStringLiteral("list"));
    EXPECT_TRUE(ui.id.isEmpty());
    // The stored id is removed after closePanel() has returned, so the test waits for it.
    EXPECT_TRUE(waitUntil([] { return !PreferenceStore::instance().contains(QStringLiteral("last_screen_id")); }));
}

TEST_F(ShellPage, StoredLinkOpensItsScreenAndCallsTheHook)
{
    // The command is stored first, because the hook takes no arguments and finds its screen, here
    // 12, in the preferences.
    runTask(PreferenceStore::instance().setString(QStringLiteral("remote.pendingCommand"),
                                                  QStringLiteral("{\"id\":\"12\",\"command\":{\"text\":{}}}")));
    // Counts the calls of the page's own link function, which is told about the link in addition
    // to the panel being opened.
    evalJs(main(), QStringLiteral("window.__linked=0;window.gpRemoteLink=function(){window.__linked++;};0"));
    ASSERT_TRUE(DeepLink::remoteLinkHook);
    DeepLink::remoteLinkHook();
    ASSERT_TRUE(waitUntil([&] { return page->_panelOpen && page->_panelUrl->endsWith(QLatin1String("id=12")); }));
    EXPECT_TRUE(
        waitUntil([&] { return evalJs(main(), QStringLiteral("String(window.__linked)")) == QLatin1String("1"); }));
    // In another mode the hook does nothing.
    runTask(config->saveMode(QStringLiteral("screen")));
    // The panel from the first link must be closed before the second call, or the final check
    // would see that one. The 300 ms give a wrong opening time to show itself.
    page->closePanel();
    DeepLink::remoteLinkHook();
    gp::test::processEventsFor(300);
    EXPECT_FALSE(page->_panelOpen);
}

TEST_F(ShellPage, AgentServiceFollowsItsSwitchAndToken)
{
    Json address = reply(main(), QStringLiteral("{oper:'setAgentEnabled',enabled:true}"));
    ASSERT_EQ(address["enabled"], true) << address.dump();
    const int port = address["port"].get<int>();
    // The base is only where the search for a port begins; the service may end up on a higher one,
    // so the test uses the port it reports.
    EXPECT_GE(port, config->agentBasePort);
    EXPECT_EQ(address["clients"], 0);

    QWebSocket agent;
    // The agent identifies itself by the token in the address.
    agent.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/agent/v1?token=%2").arg(port).arg(config->agentToken)));
    ASSERT_TRUE(waitUntil([&] { return agent.state() == QAbstractSocket::ConnectedState; }));
    QStringList received;
    QObject::connect(&agent, &QWebSocket::textMessageReceived, [&](const QString &text) { received << text; });
    agent.sendTextMessage(QStringLiteral("{\"mid\":\"1\",\"method\":\"hello\"}"));
    agent.sendTextMessage(
        QStringLiteral("{\"mid\":\"2\",\"method\":\"command\",\"params\":{\"command\":{\"text\":{}}}}"));
    // Waits for both replies, so the log read below already holds both calls.
    ASSERT_TRUE(waitUntil([&] { return received.size() == 2; }));
    EXPECT_TRUE(received[0].contains(QStringLiteral("\"mode\":\"remote\"")));
    EXPECT_TRUE(received[1].contains(QStringLiteral("received")));
    const Json log = reply(main(), QStringLiteral("{oper:'agentLog'}"));
    ASSERT_EQ(log["items"].size(), 2u);
    // The command was sent second and stands first: the log lists the newest call at the top.
    EXPECT_EQ(log["items"][0]["method"], "command");

    // A copy, because the reset changes the token in config itself.
    const QString oldToken = config->agentToken;
    address = reply(main(), QStringLiteral("{oper:'resetAgentToken'}"));
    EXPECT_NE(config->agentToken, oldToken);
    // A new token must also end the connections opened with the old one, while the service itself
    // stays enabled.
    EXPECT_TRUE(waitUntil([&] { return agent.state() == QAbstractSocket::UnconnectedState; }))
        << "an agent of the old token stayed connected";
    EXPECT_EQ(address["enabled"], true);

    address = reply(main(), QStringLiteral("{oper:'setAgentEnabled',enabled:false}"));
    EXPECT_EQ(address["enabled"], false);
    EXPECT_EQ(address["clients"], 0);
    // Switching off removes the gateway altogether; it is not just closed to new agents.
    EXPECT_FALSE(page->_agent->gateway());
}

} // namespace

// The web engine linked into the program must be torn down with the application inside main.
int main(int argc, char **argv)
{
    // Qt requires this attribute before the application object is created, and the web engine
    // relies on shared contexts.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // A local object, so it is destroyed when main returns, after the tests have released their
    // pages.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

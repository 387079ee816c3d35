// Runs under its own X display (xvfb). A renderer copy only runs when the Console of its install
// started it, so the scenario runs in a copy of this test binary placed as <install>/console/Console.
#include "core/content/templates.h"
#include "core/http/http_server.h"
#include "core/renderer/ipc_server.h"
#include "core/renderer/renderer_manager.h"
#include "base/run_log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include "ipc_start.h"
#include "child_leak_checks.h"
#include "qt_test_support.h"
#include "screen_pixels.h"

using gp::test::looksLike;
using gp::test::runTask;
using gp::test::screenshot;
using gp::test::startIpc;
using gp::test::waitUntil;

namespace {

const char *installEnv = "GP_SCREEN_INSTALL";

QString stage(const QString &relative)
{
    return qEnvironmentVariable("GP_BUILD_DIR") + QStringLiteral("/stage/") + relative;
}

// A renderer started by hand gets the area's secret as the Console gives it to the renderers it starts.
void withSecret(QProcess &renderer, IpcServer &ipc, const QString &area)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(IpcServer::secretVariable), ipc.issueSecret(area));
    renderer.setProcessEnvironment(environment);
}

// Empty when every point probed inside the rectangle has the colour and the points just outside
// it do not; otherwise what was found.
QString mismatch(const QImage &shot, QRect area, QColor colour)
{
    if (shot.isNull())
        return QStringLiteral("no screenshot");
    // Corners and edge middles: the placeholder's caption sits in the centre.
    const QList<QPoint> inside{area.topLeft(),
                               area.topRight(),
                               area.bottomLeft(),
                               area.bottomRight(),
                               QPoint(area.left(), area.center().y()),
                               QPoint(area.center().x(), area.top())};
    const QList<QPoint> outside{area.topLeft() - QPoint(1, 1), area.bottomRight() + QPoint(1, 1),
                                QPoint(area.left() - 1, area.center().y()),
                                QPoint(area.center().x(), area.bottom() + 1)};
    for (const QPoint &p : inside) {
        if (!looksLike(shot.pixel(p), colour))
            return QStringLiteral("inside (%1,%2) is %3").arg(p.x()).arg(p.y()).arg(QColor(shot.pixel(p)).name());
    }
    for (const QPoint &p : outside) {
        if (looksLike(shot.pixel(p), colour))
            return QStringLiteral("outside (%1,%2) is %3").arg(p.x()).arg(p.y()).arg(QColor(shot.pixel(p)).name());
    }
    return {};
}

// Waits until the screen shows the colour exactly over the rectangle; empty on success.
QString waitPainted(QRect area, QColor colour, int timeoutMs)
{
    QString last;
    waitUntil([&] { return (last = mismatch(screenshot(), area, colour)).isEmpty(); }, timeoutMs);
    return last;
}

// Equal as JSON values, whatever the member order (the renderer's own objects come sorted).
bool sameJson(const Json &a, const Json &b)
{
    return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump());
}

bool copyProgram(const QString &from, const QString &to)
{
    QDir().mkpath(QFileInfo(to).path());
    if (!QFile::copy(from, to))
        return false;
    return QFile::setPermissions(to, QFile::permissions(to) | QFile::ExeOwner);
}

// The scenario, run inside the install as its Console.
TEST(RendererScreen, InstalledConsoleShowsAPageAtTheAreaRectangle)
{
    if (!qEnvironmentVariableIsSet(installEnv))
        GTEST_SKIP() << "runs inside a temporary install only";
    RunLog::init();

    const QColor green(0, 200, 0);
    HttpServer web;
    web.setHandler([](const HttpRequest &, HttpResponse &response) -> QCoro::Task<> {
        response.send(200, "text/html; charset=utf-8",
                      "<!doctype html><html style=\"margin:0;height:100%;background:#00c800\">"
                      "<body style=\"margin:0;height:100%;background:#00c800\"></body></html>");
        co_return;
    });
    ASSERT_TRUE(web.listen(QHostAddress::LocalHost, 0));

    IpcServer ipc;
    const int port = startIpc(ipc, 21000, 3000);
    ASSERT_NE(port, 0);
    RendererManager manager(&ipc);
    ASSERT_EQ(manager.rendererPath, qEnvironmentVariable(installEnv) + QStringLiteral("/renderer/Renderer"));

    QStringList events;
    const Json display{{"cmd", "display"},
                       {"spec", {{"url", QStringLiteral("http://127.0.0.1:%1/page").arg(web.port()).toStdString()}}}};
    // The device service's start sequence, held back until the placeholder has been seen.
    bool swapAllowed = false;
    QStringList readyAreas;
    auto startSequence = [&](const QString &area) {
        manager.rendererReady(area);
        ipc.send(area, Json{{"cmd", "title"}, {"title", "Display Area - " + area.toStdString()}});
        ipc.send(area, display);
    };
    ipc.onEvent = [&](const QString &area, const Json &message) {
        events << area + QLatin1Char(' ') + jsonText(message);
        if (message.value("event", "") != "ui_ready")
            return;
        if (swapAllowed)
            startSequence(area);
        else
            readyAreas << area;
    };

    // The placeholder covers the area while the renderer starts hidden.
    const QRect area(200, 100, 640, 360);
    runTask(manager.ensure(QStringLiteral("a1"), {100, 200, 640, 360}));
    ASSERT_TRUE(waitUntil([&] { return WindowControl::x11().find(QStringLiteral("GPArea-a1")) != 0; }, 20000))
        << "no placeholder window";
    EXPECT_EQ(waitPainted(area, QColor(14, 14, 14), 20000), QString()) << "placeholder not at the area";

    // After the swap the page shows exactly over the area, and the placeholder is gone.
    swapAllowed = true;
    for (const QString &ready : std::as_const(readyAreas))
        startSequence(ready);
    ASSERT_TRUE(waitUntil([&] { return events.filter(QStringLiteral("display_done")).size() == 1; }, 30000))
        << events.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(waitPainted(area, green, 20000), QString()) << "page not at the area";
    EXPECT_TRUE(waitUntil([&] { return WindowControl::x11().find(QStringLiteral("GPArea-a1")) == 0; }, 5000));
    EXPECT_FALSE(manager.hasPlaceholder(QStringLiteral("a1")));
    const WindowControl::WindowId player = WindowControl::x11().find(QStringLiteral("Display Area - a1"));
    ASSERT_NE(player, 0u) << "renderer window not titled";
    // Borderless, above other windows, without a task-bar entry.
    QString shape;
    EXPECT_TRUE(waitUntil(
        [&] {
            QProcess xprop;
            xprop.start(QStringLiteral("xprop"), {QStringLiteral("-id"), QString::number(player),
                                                  QStringLiteral("_NET_WM_STATE"), QStringLiteral("_MOTIF_WM_HINTS")});
            xprop.waitForFinished(5000);
            shape = QString::fromUtf8(xprop.readAllStandardOutput());
            return shape.contains(QStringLiteral("_NET_WM_STATE_ABOVE"))
                   && shape.contains(QStringLiteral("_NET_WM_STATE_SKIP_TASKBAR"))
                   && shape.contains(QStringLiteral("= 0x2, 0x1, 0x0"));
        },
        5000))
        << shape.toStdString();

    // A placeholder left from an earlier run is adopted and moved, not started twice; closing the
    // area closes that window through the window manager protocol.
    QProcess leftover;
    leftover.start(manager.areaPath,
                   {QStringLiteral("--rect=0,0,50,50"), QStringLiteral("--name=a2"), QStringLiteral("--info=a2")});
    ASSERT_TRUE(leftover.waitForStarted(5000));
    // Shown where it asked to be, so nothing of its own start-up undoes the move that follows.
    ASSERT_TRUE(waitUntil([&] { return looksLike(screenshot().pixel(5, 5), QColor(14, 14, 14)); }, 20000));
    manager.rendererPath = qEnvironmentVariable(installEnv) + QStringLiteral("/renderer/Missing");
    runTask(manager.ensure(QStringLiteral("a2"), {600, 1000, 300, 200}));
    EXPECT_TRUE(manager.hasPlaceholder(QStringLiteral("a2")));
    EXPECT_EQ(waitPainted(QRect(1000, 600, 300, 200), QColor(14, 14, 14), 10000), QString())
        << "adopted placeholder not moved";
    runTask(manager.close(QStringLiteral("a2")));
    EXPECT_TRUE(waitUntil([&] { return leftover.state() == QProcess::NotRunning; }, 5000))
        << "adopted placeholder did not close";

    // The renderer obeys "close": it says so and ends by itself. The grace is long here so that a
    // loaded machine cannot turn a slow but willing exit into a kill; only a renderer that ignores
    // the command reaches the kill.
    manager.closeTimeoutMs = 30000;
    const qint64 closingAt = QDateTime::currentMSecsSinceEpoch();
    runTask(manager.close(QStringLiteral("a1")));
    EXPECT_LT(QDateTime::currentMSecsSinceEpoch() - closingAt, manager.closeTimeoutMs)
        << "the renderer had to be killed";
    // Its exit and its last line come through different channels, in either order.
    EXPECT_TRUE(waitUntil([&] { return events.contains(QStringLiteral("a1 {\"event\":\"closed\"}")); }, 5000));
    EXPECT_TRUE(waitUntil([&] { return !mismatch(screenshot(), area, green).isEmpty(); }, 5000)) << "page still shown";
}

// Builds the install (console/Console = this test, console/Area, renderer/Renderer) and runs the
// scenario above in it.
TEST(RendererScreen, RendererStartedByItsConsole)
{
    if (qEnvironmentVariableIsSet(installEnv))
        GTEST_SKIP() << "already inside the install";
    QTemporaryDir install;
    ASSERT_TRUE(
        copyProgram(QCoreApplication::applicationFilePath(), install.filePath(QStringLiteral("console/Console"))));
    ASSERT_TRUE(copyProgram(stage(QStringLiteral("console/Area")), install.filePath(QStringLiteral("console/Area"))));
    ASSERT_TRUE(
        copyProgram(stage(QStringLiteral("renderer/Renderer")), install.filePath(QStringLiteral("renderer/Renderer"))));

    QProcess console;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(installEnv), install.path());
    console.setProcessEnvironment(env);
    console.setProcessChannelMode(QProcess::MergedChannels);
    console.start(install.filePath(QStringLiteral("console/Console")),
                  {QStringLiteral("--gtest_filter=RendererScreen.InstalledConsoleShowsAPageAtTheAreaRectangle")});
    ASSERT_TRUE(console.waitForFinished(100000));
    const QByteArray output = console.readAll();
    EXPECT_EQ(console.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
}

// Started by anything but its Console, the renderer copy ends at once with 0 and never connects.
TEST(RendererScreen, RendererCopyWithAnotherParentEndsAtOnce)
{
    IpcServer ipc;
    const int port = startIpc(ipc, 24000, 3000);
    QStringList ready;
    ipc.onReady = [&](const QString &area) { ready << area; };
    QProcess renderer;
    renderer.start(stage(QStringLiteral("renderer/Renderer")),
                   {QStringLiteral("--name=a1"), QStringLiteral("--port=%1").arg(port)});
    ASSERT_TRUE(renderer.waitForFinished(5000));
    EXPECT_EQ(renderer.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(renderer.exitCode(), 0);
    gp::test::processEventsFor(100);
    EXPECT_TRUE(ready.isEmpty());

    // The Console program itself is a renderer whenever an argument begins "--name=", wherever it stands.
    QProcess player;
    withSecret(player, ipc, QStringLiteral("p1"));
    player.start(stage(QStringLiteral("console/Console")),
                 {QStringLiteral("--hidden"), QStringLiteral("--name=p1"), QStringLiteral("--port=%1").arg(port)});
    ASSERT_TRUE(waitUntil([&] { return ready.contains(QStringLiteral("p1")); }, 30000));
    ipc.send(QStringLiteral("p1"), Json{{"cmd", "close"}});
    // Waiting on the event loop: the line goes out from there.
    EXPECT_TRUE(waitUntil([&] { return player.state() == QProcess::NotRunning; }, 10000));
    EXPECT_EQ(player.exitCode(), 0);
}

// The page bridge: a page reads its variables and language, hears the Console's page commands,
// and reports, sends custom events and drops cached media through window.GP.
TEST(RendererScreen, PageBridgeCarriesReportsAndCommands)
{
    HttpServer web;
    web.setHandler([](const HttpRequest &, HttpResponse &response) -> QCoro::Task<> {
        response.send(200, "text/html; charset=utf-8", R"(<!doctype html><html><body style="margin:0;background:#000">
<script>
GP.custom({vars: window.glimmerPane.data, lang: window.glimmerPane.lang});
window.addEventListener('glimmerpane', function (e) { GP.custom({got: e.detail}); });
GP.report({hello: 1}).then(function (ok) { GP.custom({reportOk: ok}); });
GP.cacheDelete([{url: 'http://127.0.0.1/a.png', extension: '.html'}]);
</script></body></html>)");
        co_return;
    });
    ASSERT_TRUE(web.listen(QHostAddress::LocalHost, 0));

    IpcServer ipc;
    const int port = startIpc(ipc, 27000, 3000);
    QList<Json> events;
    ipc.onEvent = [&](const QString &, const Json &message) {
        events << message;
        if (message.value("event", "") == "ui_ready") {
            ipc.send(QStringLiteral("b1"), Json{{"cmd", "title"}, {"title", "\u663e\u793a\u533a\u57df - b1"}});
            ipc.send(QStringLiteral("b1"),
                     Json{{"cmd", "display"},
                          {"spec",
                           {{"url", QStringLiteral("http://127.0.0.1:%1/").arg(web.port()).toStdString()},
                            {"vars", {{"k", "v"}}}}}});
        } else if (message.value("event", "") == "user_report") {
            ipc.send(QStringLiteral("b1"), Json{{"cmd", "report_result"}, {"id", message["id"]}, {"ok", true}});
        }
    };
    auto seen = [&](const char *event, const Json &data) {
        return waitUntil(
            [&] {
                for (const Json &e : events) {
                    if (e.value("event", "") == event && (data.is_null() || sameJson(e.value("data", Json()), data)))
                        return true;
                }
                return false;
            },
            30000);
    };

    QProcess player;
    withSecret(player, ipc, QStringLiteral("b1"));
    player.start(stage(QStringLiteral("console/Console")),
                 {QStringLiteral("--name=b1"), QStringLiteral("--port=%1").arg(port),
                  QStringLiteral("--rect=0.0,0.0,200,100,1920.0,1080.0")});
    EXPECT_TRUE(seen("custom", Json{{"vars", {{"k", "v"}}}, {"lang", "zh"}}));
    EXPECT_TRUE(seen("user_report", Json{{"hello", 1}}));
    EXPECT_TRUE(seen("custom", Json{{"reportOk", true}})) << "the report's answer did not reach the page";
    EXPECT_TRUE(seen("cache_delete", Json()));
    for (const Json &e : events) {
        if (e.value("event", "") == "cache_delete")
            EXPECT_TRUE(
                sameJson(e["resources"], Json::parse(R"([{"url":"http://127.0.0.1/a.png","extension":".html"}])")))
                << e.dump();
    }
    EXPECT_TRUE(seen("display_done", Json()));

    ipc.send(QStringLiteral("b1"),
             Json{{"cmd", "control"}, {"action", "send"}, {"value", {{"cmd", "zoom"}, {"value", 1.5}}}});
    EXPECT_TRUE(seen("custom", Json{{"got", {{"cmd", "zoom"}, {"value", 1.5}}}}));

    // The next display's variables reach its page, and so does a language given in between.
    ipc.send(QStringLiteral("b1"), Json{{"cmd", "title"}, {"title", "Display area - b1"}});
    ipc.send(QStringLiteral("b1"), Json{{"cmd", "display"},
                                        {"spec",
                                         {{"url", QStringLiteral("http://127.0.0.1:%1/").arg(web.port()).toStdString()},
                                          {"vars", {{"k", "w"}}}}}});
    EXPECT_TRUE(seen("custom", Json{{"vars", {{"k", "w"}}}, {"lang", "en"}}));

    ipc.send(QStringLiteral("b1"), Json{{"cmd", "close"}});
    EXPECT_TRUE(waitUntil([&] { return player.state() == QProcess::NotRunning; }, 10000));
}

// The area's part of the screen once two shots in a row agree (nothing left moving).
QImage settledArea(QRect area)
{
    QImage last, now;
    waitUntil(
        [&] {
            now = screenshot().copy(area);
            const bool same = !now.isNull() && now == last;
            last = now;
            return same;
        },
        20000);
    return now;
}

// Text after text is shown in the document on screen, not by loading the page; what the area then
// shows is what the loaded page shows: colours, text and its fitted size, in Latin and Chinese text.
TEST(RendererScreen, TextShownInPlaceLooksAsTheLoadedPage)
{
    QMap<QByteArray, QString> pages;
    QStringList navigations; // pages asked for as documents
    HttpServer web;
    web.setHandler([&](const HttpRequest &request, HttpResponse &response) -> QCoro::Task<> {
        if (request.header("Sec-Fetch-Mode") == "navigate")
            navigations << QString::fromUtf8(request.path);
        response.send(200, "text/html; charset=utf-8", pages.value(request.path).toUtf8());
        co_return;
    });
    ASSERT_TRUE(web.listen(QHostAddress::LocalHost, 0));
    const auto put = [&](const QByteArray &path, const QString &type, const char *params) {
        pages[path] = tplHtml(type, *parseJson(QByteArray(params)));
        return QStringLiteral("http://127.0.0.1:%1").arg(web.port()) + QString::fromUtf8(path);
    };
    const QString other = put("/other/", QStringLiteral("image"), R"({"url":"http://127.0.0.1:1/none.png"})");
    const QString first = put("/first/", QStringLiteral("text"), R"({"content":"First words","bg":"#333333"})");

    IpcServer ipc;
    const int port = startIpc(ipc, 30000, 3000);
    int done = 0;
    bool ready = false;
    ipc.onEvent = [&](const QString &, const Json &message) {
        const std::string event = message.value("event", "");
        ready = ready || event == "ui_ready";
        done += event == "display_done";
    };
    const auto display = [&](const QString &url) {
        const int before = done;
        ipc.send(QStringLiteral("t1"), Json{{"cmd", "display"}, {"spec", {{"url", url.toStdString()}}}});
        return waitUntil([&] { return done > before; }, 30000);
    };
    QProcess player;
    withSecret(player, ipc, QStringLiteral("t1"));
    player.start(stage(QStringLiteral("console/Console")),
                 {QStringLiteral("--name=t1"), QStringLiteral("--port=%1").arg(port),
                  QStringLiteral("--rect=0.0,0.0,640,360,1920.0,1080.0")});
    ASSERT_TRUE(waitUntil([&] { return ready; }, 30000)) << "renderer not ready";
    const QRect area(0, 0, 640, 360);

    const struct {
        const char *path;
        const char *params;
    } cases[] = {
        {"/latin/", R"({"content":"Glimmer text,\nfitted to the area","bg":"#1e6fd9","color":"#ffcc00"})"},
        {"/chinese/", R"({"content":"你好，世界。\n中文文字","bg":"#206020","color":"#ffffff","padding":"5%"})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        const QString url = put(c.path, QStringLiteral("text"), c.params);
        ASSERT_TRUE(display(other));
        ASSERT_TRUE(display(url));
        ASSERT_TRUE(navigations.endsWith(QString::fromLatin1(c.path))) << "the page after another type is loaded";
        const QImage loaded = settledArea(area);

        ASSERT_TRUE(display(first));
        const QImage before = settledArea(area);
        navigations.clear();
        ASSERT_TRUE(display(url));
        EXPECT_TRUE(navigations.isEmpty()) << "the text page was loaded: " << navigations.join(' ').toStdString();
        const QImage inPlace = settledArea(area);
        EXPECT_NE(inPlace, before) << "the area still shows the first text";
        EXPECT_EQ(inPlace, loaded) << "shown in place, the page looks other than loaded";
        if (inPlace != loaded) {
            loaded.save(QStringLiteral("/tmp/gp-text-loaded.png"));
            inPlace.save(QStringLiteral("/tmp/gp-text-in-place.png"));
        }
    }
    ipc.send(QStringLiteral("t1"), Json{{"cmd", "close"}});
    EXPECT_TRUE(waitUntil([&] { return player.state() == QProcess::NotRunning; }, 10000));
}

} // namespace

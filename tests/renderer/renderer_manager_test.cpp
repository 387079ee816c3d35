#include "core/renderer/renderer_manager.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <csignal>
#include <memory>

#include "core/renderer/ipc_server.h"
#include "base/run_log.h"
#include "ipc_start.h"
#include "qt_test_support.h"
#include "no_windows.h"
#include "renderer_probe.h"

using gp::test::runTask;
using gp::test::waitUntil;

namespace {

bool processGone(qint64 pid)
{
    return pid > 0 && ::kill(pid_t(pid), 0) != 0;
}

// A temporary install tree whose renderer and placeholder programs are the probe; the Console
// seems to run from <home>/app/console/Console.
class RendererManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        probeDir = gp::test::useProbeRecords(home);
        qunsetenv("GP_PROBE_IGNORE_CLOSE");
        qunsetenv("GP_PROBE_CLOSE_DELAY_MS");
        qunsetenv("GP_PROBE_CLOSE_SILENTLY");
        ASSERT_TRUE(gp::test::installProbeAs(home.path(QStringLiteral("app/renderer/Renderer"))));
        ASSERT_TRUE(gp::test::installProbeAs(home.path(QStringLiteral("app/console/Area"))));
        RunLog::reset();
        RunLog::init();

        port = gp::test::startIpc(ipc, 20000, 4000);
        ASSERT_NE(port, 0);
        // What the device service does with a renderer's events, reduced to the start sequence.
        ipc.onEvent = [this](const QString &area, const Json &message) {
            if (message.value("event", "") != "ui_ready")
                return;
            uiReadyAt[area] = QDateTime::currentMSecsSinceEpoch();
            manager->rendererReady(area);
            ipc.send(area, Json{{"cmd", "env"}, {"deviceId", 7}, {"bench", 0}, {"version", "1.0.2"}});
            ipc.send(area, Json{{"cmd", "cache"}, {"enabled", true}});
            ipc.send(area, Json{{"cmd", "title"}, {"title", "Display Area - " + area.toStdString()}});
            for (const Json &queued : queues.take(area))
                ipc.send(area, queued);
        };
        manager = std::make_unique<RendererManager>(&ipc);
        manager->windows = &noWindows;
    }
    void TearDown() override
    {
        if (manager)
            runTask(manager->closeAll(), 5000);
        manager.reset();
        RunLog::reset();
    }

    // Every entry the probe recorded as that role for that area.
    QStringList record(const char *role, const QString &area) const
    {
        QFile file(probeDir + QStringLiteral("/%1-%2.log").arg(QLatin1String(role), area));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
        lines.removeAll(QString());
        return lines;
    }
    QStringList received(const QString &area) const
    {
        QStringList lines;
        for (const QString &entry : record("renderer", area)) {
            if (entry.startsWith(QStringLiteral("recv ")))
                lines << entry.mid(5);
        }
        return lines;
    }
    // The arguments of the area's start-th process of that role (waiting for it to record them).
    QStringList argvOf(const char *role, const QString &area, int start = 0) const
    {
        waitUntil(
            [&] { return record(role, area).filter(QRegularExpression(QStringLiteral("^argv "))).size() > start; });
        int seen = 0;
        for (const QString &entry : record(role, area)) {
            if (entry.startsWith(QStringLiteral("argv ")) && seen++ == start) {
                QStringList argv;
                for (const QJsonValue &v : QJsonDocument::fromJson(entry.mid(5).toUtf8()).array())
                    argv << v.toString();
                return argv;
            }
        }
        return {};
    }
    qint64 pidOf(const char *role, const QString &area, int start = 0) const
    {
        waitUntil(
            [&] { return record(role, area).filter(QRegularExpression(QStringLiteral("^pid "))).size() > start; });
        int seen = 0;
        for (const QString &entry : record(role, area)) {
            if (entry.startsWith(QStringLiteral("pid ")) && seen++ == start)
                return entry.mid(4).toLongLong();
        }
        return 0;
    }
    QString devLog() const
    {
        QFile file(RunLog::folder() + QStringLiteral("/dev-") + RunLog::_dayOf(QDateTime::currentDateTime())
                   + QStringLiteral(".log"));
        file.open(QIODevice::ReadOnly);
        return QString::fromUtf8(file.readAll());
    }
    // Opens the area and waits until its renderer has been shown.
    void openShown(const QString &area, const RendererManager::AreaRect &rect)
    {
        runTask(manager->ensure(area, rect));
        ASSERT_TRUE(waitUntil([&] { return received(area).contains(QStringLiteral("{\"cmd\":\"show\"}")); }))
            << "renderer " << area.toStdString() << " was never shown";
    }

    gp::test::TempHome home;
    QString probeDir;
    IpcServer ipc;
    int port = 0;
    gp::test::NoWindows noWindows;
    std::unique_ptr<RendererManager> manager;
    QHash<QString, QList<Json>> queues;
    QHash<QString, qint64> uiReadyAt;
};

TEST_F(RendererManagerTest, StartsPlaceholderAndHiddenRendererWithExactArguments)
{
    manager->originX = -1920;
    manager->screenWidth = 3840;
    runTask(manager->ensure(QStringLiteral("a1"), {0, 0, 1920, 1080, 0}));
    EXPECT_EQ(argvOf("area", QStringLiteral("a1")),
              QStringList({QStringLiteral("--rect=0.0,-1920.0,1920,1080"), QStringLiteral("--name=a1"),
                           QStringLiteral("--info=a1\n1920 \u00D7 1080\n(-1920, 0)")}));
    EXPECT_EQ(argvOf("renderer", QStringLiteral("a1")),
              QStringList({QStringLiteral("--name=a1"), QStringLiteral("--port=%1").arg(port),
                           QStringLiteral("--rect=0.0,-1920.0,1920,1080,3840.0,1080.0"), QStringLiteral("--hidden")}));
    EXPECT_TRUE(devLog().contains(
        QStringLiteral("[APP] spawn renderer a1 exe=%1 rect=[0.0,-1920.0,1920,1080,3840.0,1080.0] port=%2 hidden")
            .arg(home.path(QStringLiteral("app/renderer/Renderer")))
            .arg(port)));
    EXPECT_TRUE(devLog().contains(QStringLiteral("[APP] spawn area placeholder a1 rect=[0.0,-1920.0,1920,1080]")));

    // An area name full of shell syntax reaches the program as one untouched argument.
    const QString odd = QStringLiteral("b 2;$(echo x)'\"|&");
    runTask(manager->ensure(odd, {10, 20, 30, 40}));
    EXPECT_EQ(argvOf("renderer", odd).value(0), QStringLiteral("--name=") + odd);
    EXPECT_EQ(argvOf("area", odd).value(1), QStringLiteral("--name=") + odd);
    EXPECT_EQ(manager->rendererNames(), QStringList({QStringLiteral("a1"), odd}));
}

TEST_F(RendererManagerTest, SwapSendsShowFirstThenTheStartSequenceAndDropsThePlaceholderAfterTheDelay)
{
    queues[QStringLiteral("a1")] = {Json{{"cmd", "display"}, {"spec", {{"url", "http://127.0.0.1/p"}}}},
                                    Json{{"cmd", "control"}, {"action", "refresh"}, {"value", ""}}};
    runTask(manager->ensure(QStringLiteral("a1"), {0, 0, 640, 480}));
    EXPECT_TRUE(manager->hasPlaceholder(QStringLiteral("a1")));
    const qint64 placeholderPid = pidOf("area", QStringLiteral("a1"));
    ASSERT_GT(placeholderPid, 0);

    ASSERT_TRUE(waitUntil([&] { return received(QStringLiteral("a1")).size() == 6; }));
    EXPECT_EQ(received(QStringLiteral("a1")),
              QStringList({QStringLiteral("{\"cmd\":\"show\"}"),
                           QStringLiteral("{\"cmd\":\"env\",\"deviceId\":7,\"bench\":0,\"version\":\"1.0.2\"}"),
                           QStringLiteral("{\"cmd\":\"cache\",\"enabled\":true}"),
                           QStringLiteral("{\"cmd\":\"title\",\"title\":\"Display Area - a1\"}"),
                           QStringLiteral("{\"cmd\":\"display\",\"spec\":{\"url\":\"http://127.0.0.1/p\"}}"),
                           QStringLiteral("{\"cmd\":\"control\",\"action\":\"refresh\",\"value\":\"\"}")}));

    ASSERT_TRUE(waitUntil([&] { return !manager->hasPlaceholder(QStringLiteral("a1")); }));
    const qint64 removedAfter = QDateTime::currentMSecsSinceEpoch() - uiReadyAt.value(QStringLiteral("a1"));
    EXPECT_GE(removedAfter, 90);
    EXPECT_LT(removedAfter, 600);
    EXPECT_TRUE(waitUntil([&] { return processGone(placeholderPid); })) << "placeholder process still runs";
    EXPECT_TRUE(devLog().contains(QStringLiteral("[APP] swap a1: show sent, placeholder kill in 100ms")));

    // A second "ui_ready" of a shown renderer shows nothing again.
    manager->rendererReady(QStringLiteral("a1"));
    gp::test::processEventsFor(50);
    EXPECT_EQ(received(QStringLiteral("a1")).count(QStringLiteral("{\"cmd\":\"show\"}")), 1);
}

TEST_F(RendererManagerTest, EnsureOnARunningRendererOnlyMovesIt)
{
    manager->originX = 100;
    manager->originY = -50;
    openShown(QStringLiteral("a1"), {0, 0, 640, 480});
    runTask(manager->ensure(QStringLiteral("a1"), {10, 20, 300, 200}));
    ASSERT_TRUE(waitUntil([&] { return received(QStringLiteral("a1")).size() == 5; }));
    EXPECT_EQ(received(QStringLiteral("a1")).last(),
              QStringLiteral("{\"cmd\":\"move\",\"rect\":[-40.0,120.0,300,200,1920.0,1080.0]}"));
    gp::test::processEventsFor(50);
    EXPECT_EQ(record("renderer", QStringLiteral("a1")).filter(QStringLiteral("pid ")).size(), 1);
}

TEST_F(RendererManagerTest, RendererIgnoringCloseIsKilledAfterTheTimeout)
{
    qputenv("GP_PROBE_IGNORE_CLOSE", "1");
    openShown(QStringLiteral("a1"), {0, 0, 640, 480});
    const qint64 pid = pidOf("renderer", QStringLiteral("a1"));
    QElapsedTimer timer;
    timer.start();
    runTask(manager->close(QStringLiteral("a1")));
    const qint64 took = timer.elapsed();
    EXPECT_GE(took, 450); // coarse timers may fire up to 5% early
    EXPECT_LT(took, 1500);
    EXPECT_EQ(received(QStringLiteral("a1")).last(), QStringLiteral("{\"cmd\":\"close\"}"));
    EXPECT_TRUE(waitUntil([&] { return processGone(pid); })) << "renderer survived its close";
    EXPECT_FALSE(manager->hasRenderer(QStringLiteral("a1")));
    EXPECT_FALSE(ipc.hasRenderer(QStringLiteral("a1")));
    EXPECT_FALSE(manager->hasAnyArea());
}

// However a renderer ends on close (its "closed" line before its exit, its exit alone, or killed for
// ignoring the close), the disconnect callback runs exactly once per area, after the process was
// dropped, so the area's close and its closed state are both reported.
TEST_F(RendererManagerTest, CloseAllReportsEveryRendererEndExactlyOnce)
{
    struct Case {
        const char *name;
        const char *probeVariable;
    };
    const Case cases[] = {
        {"closed", nullptr},
        {"silent", "GP_PROBE_CLOSE_SILENTLY"},
        {"stuck", "GP_PROBE_IGNORE_CLOSE"},
    };
    // Shared with the callback, which outlives this body until the fixture's own closeAll.
    struct Ends {
        QHash<QString, int> count;
        QStringList whileRunning;
    };
    const auto ends = std::make_shared<Ends>();
    ipc.onDisconnect = [this, ends](const QString &area) {
        ++ends->count[area];
        if (manager->hasRenderer(area))
            ends->whileRunning << area;
    };
    QStringList closed;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.probeVariable)
            qputenv(c.probeVariable, "1");
        QList<qint64> pids;
        QStringList areas;
        for (int i = 1; i <= 4; ++i) {
            const QString area = QStringLiteral("%1%2").arg(QLatin1String(c.name)).arg(i);
            openShown(area, {0, 0, 320, 240});
            areas << area;
            pids << pidOf("renderer", area);
        }
        runTask(manager->closeAll(), 5000);
        for (const QString &area : areas)
            EXPECT_EQ(ends->count.value(area), 1) << area.toStdString();
        for (const qint64 pid : pids)
            EXPECT_TRUE(waitUntil([&] { return processGone(pid); }));
        if (c.probeVariable)
            qunsetenv(c.probeVariable);
        closed += areas;
    }
    // A later renderer's whole start keeps the loop turning long enough for any late second report.
    openShown(QStringLiteral("later"), {0, 0, 320, 240});
    for (const QString &area : closed)
        EXPECT_EQ(ends->count.value(area), 1) << area.toStdString();
    EXPECT_TRUE(ends->whileRunning.isEmpty()) << ends->whileRunning.join(',').toStdString();
}

TEST_F(RendererManagerTest, CloseThenEnsureRunOneAfterTheOther)
{
    qputenv("GP_PROBE_CLOSE_DELAY_MS", "150");
    openShown(QStringLiteral("a1"), {0, 0, 640, 480});
    auto closing = manager->close(QStringLiteral("a1"));
    auto ensuring = manager->ensure(QStringLiteral("a1"), {0, 0, 320, 240});
    runTask(std::move(ensuring));
    runTask(std::move(closing));
    qunsetenv("GP_PROBE_CLOSE_DELAY_MS");

    // The ensure started its renderer only after the closing one had ended...
    ASSERT_GT(pidOf("renderer", QStringLiteral("a1"), 1), 0);
    const QStringList entries = record("renderer", QStringLiteral("a1"));
    const qsizetype exited = entries.indexOf(QStringLiteral("exit"));
    ASSERT_GE(exited, 0) << "the first renderer was killed instead of closing";
    EXPECT_GT(entries.lastIndexOf(QRegularExpression(QStringLiteral("pid \\d+"))), exited);
    EXPECT_EQ(argvOf("renderer", QStringLiteral("a1"), 1).value(2),
              QStringLiteral("--rect=0.0,0.0,320,240,1920.0,1080.0"));
    // ...so the close's kick hit the old connection, and the new renderer is bound and shown.
    EXPECT_TRUE(
        waitUntil([&] { return received(QStringLiteral("a1")).count(QStringLiteral("{\"cmd\":\"show\"}")) == 2; }));
    EXPECT_TRUE(ipc.hasRenderer(QStringLiteral("a1")));
    EXPECT_TRUE(manager->hasRenderer(QStringLiteral("a1")));
}

TEST_F(RendererManagerTest, MissingProgramsLeaveTheOtherHalfWorking)
{
    // No placeholder program: exactly one renderer, hidden, shown on "ui_ready".
    QFile::remove(home.path(QStringLiteral("app/console/Area")));
    openShown(QStringLiteral("a1"), {0, 0, 640, 480});
    EXPECT_FALSE(manager->hasPlaceholder(QStringLiteral("a1")));
    EXPECT_TRUE(record("area", QStringLiteral("a1")).isEmpty());
    EXPECT_EQ(argvOf("renderer", QStringLiteral("a1")).last(), QStringLiteral("--hidden"));

    // No renderer program: the start failure is logged; closing the placeholder-only area ends
    // the placeholder and sends nothing.
    ASSERT_TRUE(gp::test::installProbeAs(home.path(QStringLiteral("app/console/Area"))));
    manager->rendererPath = home.path(QStringLiteral("app/renderer/Missing"));
    runTask(manager->ensure(QStringLiteral("a2"), {0, 0, 640, 480}));
    EXPECT_FALSE(manager->hasRenderer(QStringLiteral("a2")));
    EXPECT_TRUE(manager->hasPlaceholder(QStringLiteral("a2")));
    EXPECT_TRUE(devLog().contains(QStringLiteral("[APP] spawn renderer a2 failed: ")));
    ASSERT_TRUE(waitUntil([&] { return pidOf("area", QStringLiteral("a2")) > 0; }));
    const qint64 placeholder = pidOf("area", QStringLiteral("a2"));
    runTask(manager->close(QStringLiteral("a2")));
    EXPECT_FALSE(manager->isAreaOpen(QStringLiteral("a2")));
    EXPECT_TRUE(waitUntil([&] { return processGone(placeholder); }));
}

TEST_F(RendererManagerTest, ARendererThatExitsLeavesTheAreaWithoutARenderer)
{
    openShown(QStringLiteral("a1"), {0, 0, 640, 480});
    const qint64 pid = pidOf("renderer", QStringLiteral("a1"));
    ::kill(pid_t(pid), SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return !manager->hasRenderer(QStringLiteral("a1")); }));
    EXPECT_TRUE(manager->rendererNames().isEmpty());
    EXPECT_TRUE(waitUntil([&] { return devLog().contains(QStringLiteral("[APP] renderer a1 exited (code ")); }));
}

// Closes started without waiting (as a layout change starts them): closeAll ends only after they have,
// and a manager destroyed while one still waits ends it without touching what went with it.
TEST_F(RendererManagerTest, ClosesUnderWayEndWithCloseAllOrWithTheManager)
{
    qputenv("GP_PROBE_IGNORE_CLOSE", "1");
    openShown(QStringLiteral("a1"), {0, 0, 640, 480});
    QElapsedTimer timer;
    timer.start();
    manager->close(QStringLiteral("a1"));
    ASSERT_FALSE(manager->hasRenderer(QStringLiteral("a1")));
    runTask(manager->closeAll(), 5000);
    // The stuck renderer's close took its time limit and dropped the area's connection.
    EXPECT_GE(timer.elapsed(), 450);
    EXPECT_FALSE(ipc.hasRenderer(QStringLiteral("a1")));

    openShown(QStringLiteral("a2"), {0, 0, 640, 480});
    const qint64 pid = pidOf("renderer", QStringLiteral("a2"));
    manager->close(QStringLiteral("a2"));
    manager.reset();
    EXPECT_TRUE(processGone(pid));
    // The close's time limit passes with the event loop turning; under ASan a wait resumed on the
    // destroyed process would show here.
    gp::test::processEventsFor(800);
    qunsetenv("GP_PROBE_IGNORE_CLOSE");
}

} // namespace

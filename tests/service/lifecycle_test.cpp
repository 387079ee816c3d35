// Start and stop with the real device library, restarts, the service log, work modes and the
// environment the renderers get.
#include "service_fixture.h"

#include <QDir>

#include "fake_cloud.h"

using namespace gp::test;

namespace {

// Runs the service through real device starts and stops, with a FakeCloud on loopback as the
// cloud. SetUp stores a device identity and the fake cloud's port first, because a start takes
// both from storage. Tests of the start itself run service->start() to its end with a 15 second
// limit; the others attach an unstarted device or none, since they need at most a place for
// replies to go. The working directory lies in the temporary home and is released only after the
// base TearDown has stopped the service.
class LifecycleTest : public ServiceFixture {
protected:
    void SetUp() override
    {
        ServiceFixture::SetUp();
        cwd = std::make_unique<WorkingDirectory>(home.path());
        // Registration goes to a cloud that answers nothing useful: the device starts, stays offline.
        provision(gptest::CloudIdentity{}, cloud.port());
    }
    void TearDown() override
    {
        // The base part still closes renderers, stops the service and writes the store, so the
        // working directory has to hold until it returns.
        ServiceFixture::TearDown();
        cwd.reset();
    }
    // Built together with the fixture object, so its port is known when SetUp writes it into the
    // storage. It also outlives TearDown, which stops the device that talks to it.
    gptest::FakeCloud cloud;
    std::unique_ptr<WorkingDirectory> cwd;
};

TEST_F(LifecycleTest, StartBuildsOneDeviceAndStopDropsIt)
{
    runTask(service->start(), 15000);
    ASSERT_TRUE(internals.device());
    EXPECT_NE(service->status(), "error");
    EXPECT_TRUE(cloud.wait_requests(1)) << "the device registers at the cloud its storage names";
    // The stored identity makes activation unnecessary: the first request is already the
    // registration.
    EXPECT_TRUE(cloud.requests(gptest::CloudProvisioning::kActivationPath).empty());
    // Holding this pointer also keeps the first device's address in use, so the later comparison
    // with the new device cannot be misled by reused memory.
    const auto first = internals.device();
    runTask(service->start());
    EXPECT_EQ(internals.device(), first) << "a second start while running does nothing";

    // Replies leave through the running device.
    EXPECT_EQ(order(Json::parse(R"({"mode":""})")), Json::parse(R"({"mode":"screen"})"));

    service->stop();
    EXPECT_FALSE(internals.device());
    EXPECT_EQ(service->deviceId(), 0u);
    EXPECT_EQ(service->benchId(), 0u);
    runTask(service->start(), 15000);
    EXPECT_TRUE(internals.device());
    EXPECT_NE(internals.device(), first);
}

TEST_F(LifecycleTest, StartHandsThePreferencesToTheBinding)
{
    // The instance is shared by the whole process. Dropping it here and again at the end keeps
    // this test apart from its neighbours.
    PreferenceStore::resetInstance();
    runTask(service->start(), 15000);
    // Storage without a name keeps its values in the Console's preferences.
    MvStorage unnamed;
    runTask(unnamed.init());
    EXPECT_TRUE(runTask(unnamed.writeSys(QStringLiteral("probe"), QStringLiteral("1"))));
    // writeSys puts "mv.sys." before the name, so "probe" is found under "mv.sys.probe".
    EXPECT_EQ(PreferenceStore::instance().getString(QStringLiteral("mv.sys.probe")), QStringLiteral("1"));
    PreferenceStore::resetInstance();
}

TEST_F(LifecycleTest, RegOrderAnswersThenRestartsTheDevice)
{
    runTask(service->start(), 15000);
    const auto first = internals.device();
    EXPECT_EQ(order(Json::parse(R"({"system":"reg"})")), Json::parse(R"({"ret":"ok"})"));
    // Also asks for a non-null device, because a stopped service holds none and that alone would
    // already differ from the first.
    ASSERT_TRUE(waitUntil([&] { return internals.device() && internals.device() != first; }, 15000));
}

TEST_F(LifecycleTest, StopAnswersWaitingAgentsOnce)
{
    QStringList delivered;
    auto waiting = std::make_shared<AgentReplySlot>([&](const QString &text) { delivered << text; });
    auto answered = std::make_shared<AgentReplySlot>([&](const QString &text) { delivered << text; });
    // Completed before it is registered, so stop() meets a slot that has had its answer and must
    // not deliver a second one.
    answered->complete(QStringLiteral("{\"ret\":\"ok\"}"));
    internals.agentReplies().insert(QStringLiteral("w"), waiting);
    internals.agentReplies().insert(QStringLiteral("a"), answered);
    service->stop();
    // The first text comes from the early complete(), the second from stop(). A third entry would
    // mean that the finished slot was answered again.
    EXPECT_EQ(delivered, (QStringList{QStringLiteral("{\"ret\":\"ok\"}"),
                                      QStringLiteral("{\"ret\":\"error\",\"msg\":\"agent stopped\"}")}));
    EXPECT_TRUE(internals.agentReplies().isEmpty());
}

TEST_F(LifecycleTest, LogKeepsTwoHundredLinesAndLibraryLinesStayInTheDeveloperLog)
{
    for (int i = 1; i <= 201; ++i)
        internals.log(QStringLiteral("APP"), QStringLiteral("line %1").arg(i));
    const QStringList lines = service->logs();
    ASSERT_EQ(lines.size(), 200);
    EXPECT_EQ(lines.first(), "[APP] line 2");
    EXPECT_EQ(lines.last(), "[APP] line 201");

    internals.log(QStringLiteral("MQTT"), QStringLiteral("connected to broker"));
    EXPECT_EQ(service->logs().last(), "[MQTT] connected to broker");
    EXPECT_TRUE(devLogHas(QStringLiteral("[MQTT] connected to broker")));
    QDir dir(RunLog::folder());
    for (const QString &name : dir.entryList({QStringLiteral("renderer-*.log")})) {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(file.readAll());
        EXPECT_FALSE(text.contains(QStringLiteral("[MQTT]")));
        // Shows that the file does receive lines logged through the same call, so the absence of
        // the MQTT line comes from its tag.
        EXPECT_TRUE(text.contains(QStringLiteral("[APP] line 201")));
    }
}

TEST_F(LifecycleTest, RestartOrderStartsTheLauncherByPathAndEndsTheProcess)
{
    attachDevice();
    service->restartDelayMs = 20;
    QStringList started;
    std::optional<int> exitCode;
    // Returning false plays a launcher that fails to start. The process must still end with code
    // 0, and the failure goes to the log.
    service->startDetached = [&](const QString &program) {
        started << program;
        return false;
    };
    // Records the code instead of ending the process, which would take the test run with it.
    service->exitProcess = [&](int code) { exitCode = code; };
    EXPECT_EQ(order(Json::parse(R"({"system":"restart"})")), Json::parse(R"({"ret":"ok"})"));
    ASSERT_TRUE(waitUntil([&] { return exitCode.has_value(); }));
    EXPECT_EQ(*exitCode, 0);
    // The Console seems installed at <home>/app/console/Console: the launcher lies at the root.
    EXPECT_EQ(started, QStringList{home.path(QStringLiteral("app/Glimmerpane"))});
    EXPECT_TRUE(serviceLogHas(QStringLiteral("restart self")));
    EXPECT_TRUE(serviceLogHas(QStringLiteral("restart spawn failed: ")));
}

TEST_F(LifecycleTest, WorkModeOrders)
{
    attachDevice();
    config->reopenOnLaunch = false;
    setLayout(twoAreas());

    // "console" only leaves the remote mode.
    config->mode = QStringLiteral("remote");
    // The reply repeats the word of the order, while the mode that gets stored is "screen".
    EXPECT_EQ(order(Json::parse(R"({"mode":"console"})")), Json::parse(R"({"mode":"console"})"));
    ASSERT_TRUE(waitUntil([&] { return config->mode == "screen"; }));
    EXPECT_TRUE(service->modeFromOrder());
    processEventsFor(50);
    EXPECT_FALSE(renderers->hasAnyArea());

    // "screen" brings up every area of the layout.
    EXPECT_EQ(order(Json::parse(R"({"mode":"screen"})")), Json::parse(R"({"mode":"screen"})"));
    EXPECT_TRUE(
        waitUntil([&] { return ipc.hasRenderer(QStringLiteral("a1")) && ipc.hasRenderer(QStringLiteral("a2")); }));

    // A change made at the Console is reported; the flag ends after its time.
    service->reportMode(QStringLiteral("remote"));
    EXPECT_TRUE(hasEvent(Json::parse(R"({"name":"toggle","data":{"mode":"remote"}})")));
    // Shortened before the mode is applied, so that the flag raised by that change runs out within
    // the wait.
    service->modeFlagMs = 10;
    service->applyWorkMode(QStringLiteral("remote"));
    EXPECT_TRUE(waitUntil([&] { return !service->modeFromOrder(); }));
}

TEST_F(LifecycleTest, EnvironmentGoesToRenderersOnlyWhenItChanges)
{
    openRenderer(QStringLiteral("a1"));
    const qsizetype before = received(QStringLiteral("a1")).size();
    // The environment is still the one remembered, so no line may reach the renderer.
    internals.syncEnv();
    processEventsFor(50);
    EXPECT_EQ(received(QStringLiteral("a1")).size(), before);

    // Falsifies the remembered value, not the real one. The next sync sees 7 against the actual 0,
    // sends the whole environment and stores it again.
    display.env["bench"] = 7;
    internals.syncEnv();
    EXPECT_TRUE(
        waitReceived(QStringLiteral("a1"), Json{{"cmd", "env"}, {"deviceId", 0}, {"bench", 0}, {"version", "1.0.2"}}));
    EXPECT_EQ(display.env, (Json{{"deviceId", 0}, {"bench", 0}, {"version", "1.0.2"}}));
}

TEST_F(LifecycleTest, ReopenOnLaunchOpensAreasOnlyOutsideRemoteMode)
{
    config->reopenOnLaunch = true;
    config->mode = QStringLiteral("remote");
    runTask(service->start(), 15000);
    processEventsFor(50);
    EXPECT_FALSE(renderers->hasAnyArea());

    // A start while running does nothing, so the service must stop before the changed mode can
    // take effect at launch.
    service->stop();
    config->mode = QStringLiteral("screen");
    runTask(service->start(), 15000);
    EXPECT_TRUE(waitUntil([&] { return ipc.hasRenderer(QStringLiteral("a1")); }));
}

} // namespace

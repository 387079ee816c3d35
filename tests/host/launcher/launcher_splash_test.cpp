// The splash's steps on a clock that moves only when the test says so.
#include "launcher_preferences.h"
#include "splash_machine.h"
#include "splash_window.h"

#include <gtest/gtest.h>

namespace {

// Takes the real host's place: a test sets the answers the machine reads, and the counters record
// what the machine asked for. Apart from startConsole() setting running, no call changes an
// answer, so a start, SIGTERM or SIGKILL leaves processes as it was until the test changes it.
struct FakeHost final : SplashHost {
    bool answers = false; // a running Console answers on its socket
    int processes = 0;    // Console processes running
    bool startWorks = true;
    bool running = false; // the started Console runs
    bool ready = false;
    ConsoleWindow window = ConsoleWindow::none;
    bool areas = false;
    int asked = 0, started = 0, terminated = 0, killed = 0, done = 0;

    // The comma expression counts the call first and then returns the preset answer, so unanswered
    // calls count too.
    bool askConsoleForward() override { return ++asked, answers; }
    int consoleProcessCount() override { return processes; }
    bool startConsole() override
    {
        ++started;
        // A failed start leaves startedConsoleRunning() false as well, so the machine never sees a
        // Console that failed to start yet runs.
        running = startWorks;
        return startWorks;
    }
    bool startedConsoleRunning() override { return running; }
    bool consoleReady() override { return ready; }
    ConsoleWindow consoleWindow() override { return window; }
    bool areaWindowShown() override { return areas; }
    void terminateConsoles() override { ++terminated; }
    void killConsoles() override { ++killed; }
    void sendSplashDone() override { ++done; }
};

using State = SplashMachine::State;

// Ticks every 15 ms for the given time, or until the machine has finished.
void run(SplashMachine &machine, ManualClock &clock, qint64 ms)
{
    // Each step ticks first and moves the clock afterwards, so no tick follows the last advance:
    // run(30) ticks at 0 and 15 ms and leaves the clock at 30 for the next call. Times round up to
    // whole ticks, so 1,100 ms takes 74 ticks and moves the clock by 1,110.
    for (qint64 t = 0; t < ms && !machine.finished(); t += SplashMachine::kTickMs) {
        machine.tick();
        clock.advanceMs(SplashMachine::kTickMs);
    }
}

// Times count from the tick that sees the ready signal: 250 ms of hold and 1,500 ms of growth make
// the 1,750. The clock starts at 5,000, so a machine that took its reading for elapsed time would
// fail here.
TEST(SplashMachine, RevealHoldsThenGrowsToTheFullSplashAndSaysDoneAfter1750Ms)
{
    FakeHost host;
    ManualClock clock(5000);
    SplashMachine machine(host, clock, QSize(640, 520));
    // The 320 x 240 card is centred in the splash: (640 - 320) / 2 = 160 and (520 - 240) / 2 =
    // 140.
    EXPECT_EQ(machine.card(), QRect(160, 140, 320, 240));
    machine.tick();
    ASSERT_EQ(machine.state(), State::WaitConsoleReady);
    EXPECT_EQ(host.started, 1);

    clock.advanceMs(500);
    host.ready = true;
    machine.tick(); // the ready signal: reveal starts now
    ASSERT_EQ(machine.state(), State::Reveal);
    clock.advanceMs(249);
    machine.tick();
    EXPECT_EQ(machine.card().size(), QSize(320, 240)) << "still for 250 ms";

    clock.advanceMs(751); // half of the growth: e = 1 - 0.5^3 = 0.875
    machine.tick();
    // At e = 0.875 the width is 320 + 320 x 0.875 = 600 and the height 240 + 280 x 0.875 = 485.
    // The left edge is at 20, and the top, 17.5, is cut to 17.
    EXPECT_EQ(machine.card(), QRect(20, 17, 600, 485));
    EXPECT_EQ(host.done, 0);

    clock.advanceMs(749);
    machine.tick();
    EXPECT_EQ(machine.state(), State::Reveal) << "1,749 ms after ready";
    clock.advanceMs(1);
    machine.tick();
    EXPECT_TRUE(machine.finished());
    EXPECT_EQ(machine.card(), QRect(0, 0, 640, 520));
    EXPECT_EQ(host.done, 1);
}

TEST(SplashMachine, CardNeverExceedsASmallSplash)
{
    FakeHost host;
    ManualClock clock;
    SplashMachine machine(host, clock, QSize(200, 100));
    // Both sides are smaller than the card's usual 320 x 240, so each is limited to the splash and
    // the card fills it from the corner.
    EXPECT_EQ(machine.card(), QRect(0, 0, 200, 100));
}

TEST(SplashMachine, WithoutReadyItFadesOutInTwentyTicksAndNeverSaysDone)
{
    struct Case {
        const char *name;
        bool startWorks;
        qint64 consoleEndsAtMs; // -1: keeps running
        int processesAfterStart;
        qint64 fadeStartsByMs;
    };
    // After a failed start the process count decides: with no Console process the machine gives up
    // after about 1 s, while a process that is there keeps it waiting for the full 15 s.
    const Case cases[] = {
        {"console ends", true, 2000, 0, 2030},
        {"console never ready", true, -1, 1, 15030},
        {"console cannot start, none running", false, -1, 0, 1030},
        {"console cannot start, another keeps running", false, -1, 1, 15030},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost host;
        host.startWorks = c.startWorks;
        ManualClock clock;
        SplashMachine machine(host, clock, QSize(640, 520));
        machine.tick();
        // This must follow the first tick. A process counted during that tick would lead to
        // WaitOldConsoleExit instead of a start.
        host.processes = c.processesAfterStart;
        qint64 elapsed = 0;
        // The limit lies above the longest case, 15,030 ms, and keeps a machine that never leaves
        // the state from looping forever.
        while (machine.state() == State::WaitConsoleReady && elapsed < 20000) {
            clock.advanceMs(SplashMachine::kTickMs);
            elapsed += SplashMachine::kTickMs;
            if (c.consoleEndsAtMs >= 0 && elapsed >= c.consoleEndsAtMs)
                host.running = false;
            machine.tick();
        }
        ASSERT_EQ(machine.state(), State::FadeOut);
        // The accepted range is 60 ms, four ticks. A Console that ends at 2,000 ms is first seen
        // gone by the tick at 2,010, between 1,970 and 2,030.
        EXPECT_LE(elapsed, c.fadeStartsByMs);
        EXPECT_GE(elapsed, c.fadeStartsByMs - 60);
        int ticks = 0;
        while (!machine.finished()) {
            clock.advanceMs(SplashMachine::kTickMs);
            machine.tick();
            ++ticks;
        }
        EXPECT_EQ(ticks, 20);
        EXPECT_EQ(host.done, 0);
    }
}

// A Console that shows its window without the ready signal (one that starts minimised never sends
// it): a window on screen for two ticks is revealed; a minimised one leaves the splash waiting for the
// areas' windows, at most 2 s, then it fades out.
TEST(SplashMachine, AWindowWithoutTheReadySignalIsRevealedOrWaitsForTheAreas)
{
    using Window = SplashHost::ConsoleWindow;
    struct Case {
        const char *name;
        Window window;
        qint64 areasAtMs; // after the window shows; -1: never
        State endsIn;
        qint64 atMs; // the tick, after the window shows, that enters it
    };
    // Times are exact multiples of 15 ms. In the last case 1 s has passed at the tick at 1,005; 2
    // s more end at 3,005, and the next tick is at 3,015. The areas at 1,305 open during that
    // second wait.
    const Case cases[] = {
        {"shown window: the second stable tick", Window::shown, -1, State::Reveal, 30},
        {"minimised, areas open", Window::minimised, 1305, State::FadeOut, 1305},
        {"minimised, no areas: 1 s, then 2 s", Window::minimised, -1, State::FadeOut, 3015},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeHost host;
        ManualClock clock;
        SplashMachine machine(host, clock, QSize(640, 520));
        machine.tick();
        ASSERT_EQ(machine.state(), State::WaitConsoleReady);
        clock.advanceMs(400);
        host.window = c.window;
        machine.tick();
        ASSERT_EQ(machine.state(), State::WaitWindowStable);
        qint64 elapsed = 0;
        // The loop runs on through states in between, since the minimised cases do not go straight
        // from WaitWindowStable to FadeOut.
        while (machine.state() != c.endsIn && elapsed < 5000) {
            clock.advanceMs(SplashMachine::kTickMs);
            elapsed += SplashMachine::kTickMs;
            // Set before the tick, so the tick at areasAtMs itself is the first to see the areas'
            // windows.
            host.areas = c.areasAtMs >= 0 && elapsed >= c.areasAtMs;
            machine.tick();
        }
        EXPECT_EQ(machine.state(), c.endsIn);
        EXPECT_EQ(elapsed, c.atMs);
    }
}

// The answer settles everything in the first tick: the machine finishes without a reveal, so no
// done message goes to a Console that was already up.
TEST(SplashMachine, ARunningConsoleThatAnswersIsBroughtForwardAndNothingStarts)
{
    FakeHost host;
    host.answers = true;
    host.processes = 1;
    ManualClock clock;
    SplashMachine machine(host, clock, QSize(640, 520));
    machine.tick();
    EXPECT_TRUE(machine.finished());
    EXPECT_EQ(host.started, 0);
    EXPECT_EQ(host.done, 0);
}

TEST(SplashMachine, ASlowConsoleIsAskedAgainAndNeverKilledOnceItAnswers)
{
    FakeHost host;
    host.processes = 1;
    ManualClock clock;
    SplashMachine machine(host, clock, QSize(640, 520));
    machine.tick();
    ASSERT_EQ(machine.state(), State::WaitOldConsoleExit);
    run(machine, clock, 6000);
    // The first tick asks at once and later polls come about a second apart. The range of 6 to 8
    // leaves room for polls that fall on 15 ms ticks.
    EXPECT_GE(host.asked, 6) << "polled once a second";
    EXPECT_LE(host.asked, 8);
    host.answers = true;
    run(machine, clock, 20000);
    EXPECT_TRUE(machine.finished());
    // Counters never go down, so a sum of zero proves that each of the three is zero.
    EXPECT_EQ(host.terminated + host.killed + host.started, 0);
}

// On this clock SIGTERM falls between 9.9 and 11.1 s and SIGKILL before 14.1 s. The new Console
// waits until the process count is zero, because SIGKILL alone does not prove that the old one has
// gone.
TEST(SplashMachine, AHungConsoleGetsSigtermThenSigkillThenANewConsoleStarts)
{
    FakeHost host;
    host.processes = 1;
    ManualClock clock;
    SplashMachine machine(host, clock, QSize(640, 520));
    run(machine, clock, 9900);
    EXPECT_EQ(host.terminated, 0);
    run(machine, clock, 1200);
    EXPECT_EQ(host.terminated, 1);
    EXPECT_EQ(host.killed, 0) << "a grace period before SIGKILL";
    run(machine, clock, 3000);
    EXPECT_EQ(host.killed, 1);
    EXPECT_EQ(host.started, 0);
    host.processes = 0;
    // Slightly more than a second, so that a once-a-second poll falls inside it and sees the empty
    // process list.
    run(machine, clock, 1100);
    EXPECT_EQ(host.started, 1);
    EXPECT_EQ(machine.state(), State::WaitConsoleReady);
    EXPECT_EQ(host.terminated, 1);
}

TEST(SplashMachine, EndsAt60SecondsWhateverHappens)
{
    FakeHost host;
    host.processes = 1; // survives even SIGKILL
    ManualClock clock;
    SplashMachine machine(host, clock, QSize(640, 520));
    // The last tick here is at 59,970 ms, with the clock left at 59,985. The next run ticks at
    // 59,985 and 60,000, and the second of these reaches the limit.
    run(machine, clock, 59985);
    EXPECT_FALSE(machine.finished());
    run(machine, clock, 30);
    EXPECT_TRUE(machine.finished());
    EXPECT_EQ(host.done, 0);
    EXPECT_EQ(host.killed, 1) << "signalled once, not every poll";
}

TEST(SplashLogo, BrightnessOfAnOpaquePictureBecomesTheWhiteLogosOpacity)
{
    QImage opaque(2, 1, QImage::Format_RGB32);
    opaque.setPixel(0, 0, qRgb(10, 200, 30));
    opaque.setPixel(1, 0, qRgb(0, 0, 0));
    const QImage white = SplashWindow::whitenLogo(opaque);
    // The opacity is the strongest channel, 200 of (10, 200, 30), not a weighted grey, which would
    // be lower.
    EXPECT_EQ(white.pixel(0, 0), qRgba(255, 255, 255, 200));
    EXPECT_EQ(qAlpha(white.pixel(1, 0)), 0);

    // A picture with transparency keeps it.
    QImage clear(2, 1, QImage::Format_ARGB32);
    clear.setPixel(0, 0, qRgba(0, 0, 0, 255));
    clear.setPixel(1, 0, qRgba(0, 0, 0, 100));
    // Both pixels are black, so taking opacity from brightness would make the whole logo vanish.
    // Here only the colour turns white and alphas 255 and 100 stay.
    const QImage kept = SplashWindow::whitenLogo(clear);
    EXPECT_EQ(kept.pixel(0, 0), qRgba(255, 255, 255, 255));
    EXPECT_EQ(kept.pixel(1, 0), qRgba(255, 255, 255, 100));
}

TEST(LauncherPreferences, ReadsLanguageModeAndPlausibleBounds)
{
    struct Case {
        const char *file;
        std::optional<QRect> bounds;
        bool remote;
    };
    // The bounds are a JSON array inside a JSON string, so they are parsed twice. Fractions are
    // cut towards zero: 12.7 gives 12 and -0.5 gives 0. A side of 64 or 16384 passes and one of 50
    // does not. One bad number drops the whole rectangle, and the mode is matched with its case.
    const Case cases[] = {
        {R"({"tessary.consoleBounds":"[100.0,200.0,640.0,520.0]"})", QRect(100, 200, 640, 520), false},
        {R"({"tessary.consoleBounds":"[12.7,-0.5,64,16384]"})", QRect(12, 0, 64, 16384), false},
        {R"({"tessary.consoleBounds":"[0,0,50,520]"})", std::nullopt, false},
        {R"({"tessary.consoleBounds":"[0,40000,640,520]"})", std::nullopt, false},
        {R"({"tessary.consoleBounds":"[0,0,640]"})", std::nullopt, false},
        {R"({"tessary.consoleBounds":"[0,0,\"640\",520]"})", std::nullopt, false},
        {R"({"consoleBounds":"[0,0,640,520]"})", std::nullopt, false},
        {R"({"tessary.mode":"remote"})", std::nullopt, true},
        {R"({"tessary.mode":"Remote"})", std::nullopt, false},
        {"not json", std::nullopt, false},
        {"", std::nullopt, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        // Bytes that cannot be parsed still give a usable object, with no bounds and remote mode
        // off, so a damaged file does not stop the launcher.
        const LauncherPreferences prefs = LauncherPreferences::fromBytes(c.file);
        EXPECT_EQ(prefs.consoleBounds(), c.bounds);
        EXPECT_EQ(prefs.remoteMode(), c.remote);
    }
}

TEST(LauncherPreferences, SavedLocaleChoosesTheTexts)
{
    const LauncherPreferences zh = LauncherPreferences::fromBytes(R"({"tessary.locale":"zh"})");
    EXPECT_EQ(zh.title(), QStringLiteral("光帆"));
    EXPECT_EQ(zh.loadingText(), QStringLiteral("加载中…"));
    const LauncherPreferences en = LauncherPreferences::fromBytes(R"({"tessary.locale":"en"})");
    EXPECT_EQ(en.caption(), QStringLiteral("Glimmerpane"));
    EXPECT_EQ(en.loadingText(), QStringLiteral("Loading…"));
}

} // namespace

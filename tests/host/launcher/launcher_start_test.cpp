// The real launcher on a virtual display: it shows the splash, starts the staged Console, plays the
// reveal once the Console is ready and ends; a second launcher brings that Console forward instead of
// starting another.
#define GP_TEST_QT_APP QGuiApplication
#include <QGuiApplication>

#include "console_link.h"
#include "qt_test_support.h"
#include "screen_pixels.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFile>
#include <QProcess>

#include <signal.h>

using gp::test::TempHome;
using gp::test::waitUntil;

namespace {

QString stageDir()
{
    return qEnvironmentVariable("GP_BUILD_DIR") + QStringLiteral("/stage");
}

// Runs the launcher to its end; its log (stderr and stdout) is returned.
QString runLauncher(qint64 *elapsedMs, const std::function<void(QProcess &)> &whileRunning = {})
{
    QProcess launcher;
    launcher.setProcessChannelMode(QProcess::MergedChannels);
    QElapsedTimer timer;
    timer.start();
    launcher.start(stageDir() + QStringLiteral("/Glimmerpane"));
    EXPECT_TRUE(launcher.waitForStarted(5000));
    if (whileRunning)
        whileRunning(launcher);
    EXPECT_TRUE(launcher.waitForFinished(65000)) << "the launcher ends within 60 s";
    *elapsedMs = timer.elapsed();
    EXPECT_EQ(launcher.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(launcher.exitCode(), 0);
    return QString::fromUtf8(launcher.readAll());
}

// Processes of the staged tree running the program (a path inside the stage folder).
QList<qint64> stagedProcesses(const QString &relative)
{
    QList<qint64> pids;
    const QString program = QFileInfo(stageDir() + u'/' + relative).canonicalFilePath();
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (number && QFile::symLinkTarget(QStringLiteral("/proc/") + entry + QStringLiteral("/exe")) == program)
            pids << pid;
    }
    return pids;
}

void endConsoles(ConsoleLink &link)
{
    link.terminateConsoles();
    if (!waitUntil([&] { return link.consoleProcessCount() == 0; }, 10000))
        link.killConsoles();
    waitUntil([&] { return link.consoleProcessCount() == 0; }, 5000);
    // Areas a Console opened do not outlive the test.
    for (const char *program : {"renderer/Renderer", "console/Area"})
        for (const qint64 pid : stagedProcesses(QString::fromLatin1(program)))
            ::kill(pid_t(pid), SIGKILL);
}

void writePreferences(const TempHome &home, const QByteArray &text)
{
    QDir().mkpath(home.path(QStringLiteral("config/Morvane/Glimmerpane")));
    QFile prefs(home.path(QStringLiteral("config/Morvane/Glimmerpane/ui_preferences.json")));
    ASSERT_TRUE(prefs.open(QIODevice::WriteOnly));
    prefs.write(text);
}

TEST(LauncherStart, StartsTheConsoleRevealsAndEndsThenBringsItForward)
{
    TempHome home;
    writePreferences(home, R"({"tessary.locale":"en","tessary.consoleBounds":"[300,200,800,600]"})");

    ConsoleLink link(stageDir());
    ASSERT_EQ(link.consoleProcessCount(), 0) << "no staged Console runs before the test";

    QImage splash;
    int logoPixels = 0, titlePixels = 0;
    qint64 elapsed = 0;
    const QString log = runLauncher(&elapsed, [&](QProcess &launcher) {
        // While the Console waits for the splash, the card, the logo and the title show at the saved
        // bounds: the 96 px logo at (652, 414), the title's line below it from y 528.
        const auto white = [&](const QRect &area) {
            int count = 0;
            for (int y = area.top(); y <= area.bottom(); ++y)
                for (int x = area.left(); x <= area.right(); ++x)
                    count += gp::test::looksLike(splash.pixel(x, y), Qt::white, 40);
            return count;
        };
        waitUntil(
            [&] {
                if (launcher.state() != QProcess::Running)
                    return true;
                splash = gp::test::screenshot();
                logoPixels = white(QRect(652, 414, 96, 96));
                titlePixels = white(QRect(620, 528, 160, 30));
                return logoPixels > 500 && titlePixels > 20 && gp::test::looksLike(splash.pixel(560, 400), Qt::black);
            },
            20000);
    });
    splash.save(home.path(QStringLiteral("splash.png")));
    EXPECT_TRUE(log.contains(QStringLiteral("[LAUNCHER] Console started"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("[LAUNCHER] splash done"))) << log.toStdString();
    EXPECT_LT(elapsed, 60000);
    ASSERT_FALSE(splash.isNull());
    EXPECT_TRUE(gp::test::looksLike(splash.pixel(560, 400), Qt::black)) << "the black card at the saved bounds";
    EXPECT_GT(logoPixels, 500) << "the logo above the title";
    EXPECT_GT(titlePixels, 20) << "the title below the logo";
    EXPECT_EQ(link.consoleProcessCount(), 1) << "the Console outlives the launcher";

    // The Console's socket answers once it is up; a second launcher then starts nothing.
    ASSERT_TRUE(waitUntil([] { return QFile::exists(ConsoleLink::consoleSocketPath()); }, 20000));
    const QString second = runLauncher(&elapsed);
    EXPECT_TRUE(second.contains(QStringLiteral("asked to come forward"))) << second.toStdString();
    EXPECT_FALSE(second.contains(QStringLiteral("Console started"))) << second.toStdString();
    EXPECT_EQ(link.consoleProcessCount(), 1);

    endConsoles(link);
}

// A Console that reopens its areas starts minimised and never says it is ready: the splash follows its
// window instead of waiting out the ready signal's 15 s over it.
TEST(LauncherStart, AConsoleThatReopensItsAreasEndsTheSplashWithoutTheReadySignal)
{
    TempHome home;
    writePreferences(home, R"({"tessary.locale":"en","tessary.reopenOnLaunch":true})");
    ConsoleLink link(stageDir());
    ASSERT_EQ(link.consoleProcessCount(), 0) << "no staged Console runs before the test";

    qint64 elapsed = 0;
    const QString log = runLauncher(&elapsed);
    EXPECT_TRUE(log.contains(QStringLiteral("[LAUNCHER] Console started"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("[LAUNCHER] splash WaitWindowStable"))) << log.toStdString();
    EXPECT_FALSE(log.contains(QStringLiteral("[LAUNCHER] splash done"))) << "no ready signal, no splash done";
    EXPECT_LT(elapsed, SplashMachine::kReadyWaitMs) << "the splash waited out the ready signal";
    EXPECT_EQ(link.consoleProcessCount(), 1);
    endConsoles(link);
}

} // namespace

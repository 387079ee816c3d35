// The real launcher on a virtual display: it shows the splash, starts the staged Console, plays the
// reveal once the Console is ready and ends; a second launcher brings that Console forward instead of
// starting another.
#define GP_TEST_QT_APP QGuiApplication
#include <QGuiApplication>

#include "console_link.h"
#include "qt_test_support.h"
#include "screen_pixels.h"

#include <QElapsedTimer>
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

void endConsoles(ConsoleLink &link)
{
    link.terminateConsoles();
    if (!waitUntil([&] { return link.consoleProcessCount() == 0; }, 10000))
        link.killConsoles();
    waitUntil([&] { return link.consoleProcessCount() == 0; }, 5000);
}

TEST(LauncherStart, StartsTheConsoleRevealsAndEndsThenBringsItForward)
{
    TempHome home;
    QDir().mkpath(home.path(QStringLiteral("config/Morvane/Glimmerpane")));
    QFile prefs(home.path(QStringLiteral("config/Morvane/Glimmerpane/ui_preferences.json")));
    ASSERT_TRUE(prefs.open(QIODevice::WriteOnly));
    prefs.write(R"({"tessary.locale":"en","tessary.consoleBounds":"[300,200,800,600]"})");
    prefs.close();

    ConsoleLink link(stageDir());
    ASSERT_EQ(link.consoleProcessCount(), 0) << "no staged Console runs before the test";

    QImage splash;
    qint64 elapsed = 0;
    const QString log = runLauncher(&elapsed, [&](QProcess &launcher) {
        // While the Console waits for the splash, the card and the title show at the saved bounds.
        waitUntil(
            [&] {
                if (launcher.state() != QProcess::Running)
                    return true;
                splash = gp::test::screenshot();
                int white = 0;
                for (int y = 470; y < 530; ++y)
                    for (int x = 620; x < 780; ++x)
                        white += gp::test::looksLike(splash.pixel(x, y), Qt::white, 40);
                return white > 20 && gp::test::looksLike(splash.pixel(560, 410), Qt::black);
            },
            20000);
    });
    splash.save(home.path(QStringLiteral("splash.png")));
    EXPECT_TRUE(log.contains(QStringLiteral("[LAUNCHER] Console started"))) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("[LAUNCHER] splash done"))) << log.toStdString();
    EXPECT_LT(elapsed, 60000);
    ASSERT_FALSE(splash.isNull());
    EXPECT_TRUE(gp::test::looksLike(splash.pixel(560, 410), Qt::black)) << "the black card at the saved bounds";
    EXPECT_EQ(link.consoleProcessCount(), 1) << "the Console outlives the launcher";

    // The Console's socket answers once it is up; a second launcher then starts nothing.
    ASSERT_TRUE(waitUntil([] { return QFile::exists(ConsoleLink::consoleSocketPath()); }, 20000));
    const QString second = runLauncher(&elapsed);
    EXPECT_TRUE(second.contains(QStringLiteral("asked to come forward"))) << second.toStdString();
    EXPECT_FALSE(second.contains(QStringLiteral("Console started"))) << second.toStdString();
    EXPECT_EQ(link.consoleProcessCount(), 1);

    endConsoles(link);
}

} // namespace

// The runtime check on install trees: the staged one, one without the device library, and one whose
// device library needs a shared library that is gone; and the message the launcher shows for a gap.
#include "qt_test_support.h"
#include "desktop_windows.h"
#include "platform/window_control.h"
#include "runtime_check.h"

#include <QDir>
#include <QFile>
#include <QProcess>

namespace {

QString stageDir()
{
    return qEnvironmentVariable("GP_BUILD_DIR") + QStringLiteral("/stage");
}

bool compileLibrary(const QString &dir, const QString &output, const QStringList &extra)
{
    QFile source(dir + QStringLiteral("/x.c"));
    if (!source.open(QIODevice::WriteOnly))
        return false;
    source.write("int gp_probe(void) { return 1; }\n");
    source.close();
    QStringList arguments{QStringLiteral("-shared"), QStringLiteral("-fPIC"), QStringLiteral("-o"), output,
                          source.fileName()};
    arguments += extra;
    return QProcess::execute(QStringLiteral("cc"), arguments) == 0;
}

TEST(RuntimeCheck, TheStagedTreeHasEverythingAndGapsAreNamed)
{
    EXPECT_EQ(RuntimeCheck::missing(stageDir()), QStringList());

    QTemporaryDir tree;
    ASSERT_TRUE(QDir().mkpath(tree.filePath(QStringLiteral("console"))));
    ASSERT_TRUE(
        QFile::copy(stageDir() + QStringLiteral("/console/Console"), tree.filePath(QStringLiteral("console/Console"))));
    EXPECT_EQ(RuntimeCheck::missing(tree.path()), QStringList{QStringLiteral("console/libmorvane_device.so")});

    // A device library linked against a library that is then removed.
    QTemporaryDir work;
    const QString gone = work.filePath(QStringLiteral("libgpgone.so"));
    ASSERT_TRUE(compileLibrary(work.path(), gone, {}));
    ASSERT_TRUE(compileLibrary(
        work.path(), tree.filePath(QStringLiteral("console/libmorvane_device.so")),
        {QStringLiteral("-L") + work.path(), QStringLiteral("-Wl,--no-as-needed"), QStringLiteral("-lgpgone")}));
    ASSERT_TRUE(QFile::remove(gone));
    EXPECT_EQ(RuntimeCheck::missing(tree.path()), QStringList{QStringLiteral("libgpgone.so")});
    EXPECT_EQ(RuntimeCheck::missing(work.filePath(QStringLiteral("nothing"))),
              (QStringList{QStringLiteral("console/Console"), QStringLiteral("console/libmorvane_device.so")}));
}

// What the user reads: the missing library by its name, in the saved language, and never a runtime
// of another system.
TEST(RuntimeCheck, TheMessageNamesWhatIsMissing)
{
    const QStringList gaps{QStringLiteral("libgpgone.so"), QStringLiteral("console/libmorvane_device.so")};
    for (const bool chinese : {false, true}) {
        const QString text = RuntimeCheck::message(chinese, gaps);
        EXPECT_TRUE(text.contains(QStringLiteral("libgpgone.so"))) << text.toStdString();
        EXPECT_TRUE(text.contains(QStringLiteral("console/libmorvane_device.so"))) << text.toStdString();
        EXPECT_FALSE(text.contains(QStringLiteral("VC++"))) << text.toStdString();
        EXPECT_EQ(text.contains(QStringLiteral("光帆")), chinese);
    }
}

// The real launcher in a tree without the device library: its message names the library, and closing
// the message ends it with exit code 1 before any splash.
TEST(RuntimeCheck, TheLauncherShowsTheGapAndEnds)
{
    gp::test::TempHome home;
    QTemporaryDir tree;
    ASSERT_TRUE(QDir().mkpath(tree.filePath(QStringLiteral("console"))));
    for (const char *file : {"Glimmerpane", "console/Console"}) {
        const QString from = stageDir() + u'/' + QLatin1String(file);
        ASSERT_TRUE(QFile::copy(from, tree.filePath(QLatin1String(file))));
        QFile::setPermissions(tree.filePath(QLatin1String(file)), QFile::permissions(from));
    }
    QProcess launcher;
    launcher.setProcessChannelMode(QProcess::MergedChannels);
    launcher.start(tree.filePath(QStringLiteral("Glimmerpane")));
    ASSERT_TRUE(launcher.waitForStarted(5000));
    QByteArray log;
    ASSERT_TRUE(gp::test::waitUntil([&] {
        log += launcher.readAll();
        return log.contains("[LAUNCHER] ") || launcher.state() != QProcess::Running;
    }));
    // The message box is the launcher's only window: asked to close, as its close button would.
    ASSERT_TRUE(gp::test::waitUntil([&] {
        for (const DesktopWindow &window : desktopWindows())
            if (window.pid == launcher.processId() && window.viewable) {
                WindowControl::x11().close(window.id);
                return true;
            }
        return false;
    }));
    ASSERT_TRUE(launcher.waitForFinished(10000));
    log += launcher.readAll();
    EXPECT_EQ(launcher.exitCode(), 1);
    EXPECT_TRUE(log.contains("missing: console/libmorvane_device.so")) << log.toStdString();
    EXPECT_FALSE(log.contains("VC++")) << log.toStdString();
    EXPECT_FALSE(log.contains("splash")) << log.toStdString();
}

} // namespace

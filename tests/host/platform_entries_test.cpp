/*
 * Checks what the program leaves on the user's desktop: its install paths, the autostart entry,
 * the link scheme's registration and the preferences copied from older folders. Each test begins
 * with a TempHome and works on real files below it, which readText() and writeText() inspect and
 * prepare. Many paths derive from the running program's path, so a test moves the install by
 * overriding that path before the next call. Desktop files are also judged by the system's own
 * tools through run(), so desktop-file-validate and xdg-mime must be installed.
 */
#include "core/links/deep_link.h"
#include "base/run_log.h"
#include "platform/autostart.h"
#include "platform/legacy_migrate.h"
#include "platform/preference_store.h"
#include "platform/windows_layout.h"

#include "qt_test_support.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <sys/stat.h>

using gp::test::TempHome;

namespace {

// The default code of -1 marks a tool that did not start or did not end in time, so a check for 0
// fails instead of passing unnoticed.
struct ToolRun {
    int code = -1;
    QString output;
};

ToolRun run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(20000))
        return {};
    // Trimming drops the newline that tools print last, so a one-line answer can be compared as a
    // whole.
    return {process.exitCode(), QString::fromUtf8(process.readAll()).trimmed()};
}

QString readText(const QString &path)
{
    QFile file(path);
    // A file that cannot be opened reads as empty text, so the contains() checks fail on a missing
    // file too.
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

void writeText(const QString &path, const QByteArray &bytes)
{
    // QFile does not create folders, so the parents come first. Opening with WriteOnly then
    // replaces any earlier content.
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    // A fatal assertion needs a function returning void, and it leaves only this helper: the
    // calling test goes on.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

TEST(InstallLayout, PathsFollowTheRunningProgram)
{
    TempHome home;
    const QString root = home.path(QStringLiteral("app"));
    EXPECT_EQ(WindowsLayout::installRoot(), root);
    EXPECT_EQ(WindowsLayout::rendererPath(), root + QStringLiteral("/renderer/Renderer"));
    EXPECT_EQ(WindowsLayout::launcherPath(), root + QStringLiteral("/Glimmerpane"));
    EXPECT_EQ(WindowsLayout::areaPath(), root + QStringLiteral("/console/Area"));
    EXPECT_TRUE(WindowsLayout::isConsole());
    // The Console is started through the launcher, so its launch path is the launcher's and not
    // its own.
    EXPECT_EQ(WindowsLayout::launchPath(), WindowsLayout::launcherPath());

    AppPaths::setProgramPathOverride(root + QStringLiteral("/console/Other"));
    EXPECT_FALSE(WindowsLayout::isConsole());
    EXPECT_EQ(WindowsLayout::launchPath(), root + QStringLiteral("/console/Other"))
        << "not installed: the program itself";

    writeText(root + QStringLiteral("/renderer/Area"), "old");
    // The list is empty although a file was removed, so it does not name the removed files.
    EXPECT_TRUE(WindowsLayout::cleanupLegacyFiles().isEmpty());
    EXPECT_FALSE(QFile::exists(root + QStringLiteral("/renderer/Area")));
}

TEST(Autostart, EntryIsValidQuotedAndRepairedOnlyWhenPresent)
{
    TempHome home;
    EXPECT_TRUE(Autostart::repairWindows()) << "no entry: nothing to repair";
    EXPECT_FALSE(QFile::exists(Autostart::entryPath())) << "a missing entry is not created at start";

    // A launch path with characters the Exec rules reserve.
    const QString root = home.path(QStringLiteral("my $apps \"x\""));
    AppPaths::setProgramPathOverride(root + QStringLiteral("/console/Console"));
    ASSERT_TRUE(Autostart::enable());
    EXPECT_TRUE(Autostart::isEnabled());
    const ToolRun validate = run(QStringLiteral("desktop-file-validate"), {Autostart::entryPath()});
    EXPECT_EQ(validate.code, 0) << validate.output.toStdString();
    // The Exec line splits back into exactly the launcher path.
    const QString text = readText(Autostart::entryPath());
    // Two layers of escaping meet here. Quoting in Exec turns $ into \$ and a quote into \", then
    // the desktop file's string rules double each backslash, so the file holds \\$apps and
    // \\"x\\". The path ends in Glimmerpane, although the running program is the Console.
    EXPECT_TRUE(text.contains(QStringLiteral("Exec=\"") + home.path(QStringLiteral("my \\\\$apps \\\\\"x\\\\\""))
                              + QStringLiteral("/Glimmerpane\"")))
        << text.toStdString();

    // Moved install: the entry follows the new launch path.
    AppPaths::setProgramPathOverride(home.path(QStringLiteral("moved/console/Console")));
    EXPECT_TRUE(Autostart::repairWindows());
    EXPECT_TRUE(readText(Autostart::entryPath()).contains(home.path(QStringLiteral("moved/Glimmerpane"))));

    EXPECT_TRUE(Autostart::set(false));
    EXPECT_FALSE(Autostart::isEnabled());
}

TEST(Autostart, AnEntryTheDesktopSwitchedOffStaysOff)
{
    TempHome home;
    struct Case {
        const char *why;
        QByteArray lines;
        bool enabled;
    };
    const Case cases[] = {
        {"hidden", "Hidden=true\n", false},
        {"switched off by the session", "X-GNOME-Autostart-enabled=false\n", false},
        {"switched on", "X-GNOME-Autostart-enabled=true\nHidden=false\n", true},
        {"off only in another group", "[Desktop Action x]\nHidden=true\nX-GNOME-Autostart-enabled=false\n", true},
    };
    for (const Case &c : cases) {
        // The case's lines come straight after the main group's keys and so belong to it, unless
        // they open a group of their own as the last case does. The Exec path is an old one, so
        // re-pointing the entry must change the text.
        const QByteArray entry =
            "[Desktop Entry]\nType=Application\nName=Glimmerpane\nExec=\"/old/Glimmerpane\"\n" + c.lines;
        writeText(Autostart::entryPath(), entry);
        EXPECT_EQ(Autostart::isEnabled(), c.enabled) << c.why;
        EXPECT_TRUE(Autostart::repairWindows()) << c.why;
        // Only an enabled entry is re-pointed; one switched off is left as the desktop wrote it.
        EXPECT_EQ(readText(Autostart::entryPath()) == QString::fromUtf8(entry), !c.enabled) << c.why;
    }
}

TEST(LinkScheme, RegistrationNamesThisProgramForTheScheme)
{
    TempHome home;
    RunLog::reset();
    RunLog::init();
    // Registration is a task, so runTask() has to see it through, within 20 s, before the entry
    // and the log can be read.
    gp::test::runTask(DeepLink::_registerWindowsProtocol(), 20000);
    const ToolRun validate = run(QStringLiteral("desktop-file-validate"), {DeepLink::desktopEntryPath()});
    EXPECT_EQ(validate.code, 0) << validate.output.toStdString();
    const QString entry = readText(DeepLink::desktopEntryPath());
    EXPECT_TRUE(entry.contains(QStringLiteral("MimeType=x-scheme-handler/glimmerpane;")));
    // The desktop replaces %u with the link that was opened. It stands outside the quotes because
    // field codes do not belong inside a quoted argument.
    EXPECT_TRUE(entry.contains(QStringLiteral("Exec=\"") + AppPaths::programPath() + QStringLiteral("\" %u")));
    const ToolRun query = run(QStringLiteral("xdg-mime"), {QStringLiteral("query"), QStringLiteral("default"),
                                                           QStringLiteral("x-scheme-handler/glimmerpane")});
    EXPECT_EQ(query.output, QStringLiteral("glimmerpane.desktop"));
    QFile log(RunLog::folder() + QStringLiteral("/dev-") + RunLog::_dayOf(QDateTime::currentDateTime())
              + QStringLiteral(".log"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_TRUE(log.readAll().contains("[LINK] protocol registered: glimmerpane://"));

    // Every start registers again: an entry that is already right is not rewritten.
    const auto inode = [] {
        struct stat info {};
        // A file replaced by renaming a new one over it gets another inode, which a comparison of
        // the text alone would miss. 0 stands for a file that is not there.
        return ::stat(QFile::encodeName(DeepLink::desktopEntryPath()).constData(), &info) == 0 ? info.st_ino : ino_t(0);
    };
    const auto before = inode();
    gp::test::runTask(DeepLink::_registerWindowsProtocol(), 20000);
    EXPECT_EQ(inode(), before);
    // The text is compared as well, since a rewrite in place would keep the inode.
    EXPECT_EQ(readText(DeepLink::desktopEntryPath()), entry);
    RunLog::reset();
}

TEST(LegacyMigration, CopiesTheFirstSourceOnceAndNeverOverwrites)
{
    TempHome home;
    RunLog::reset();
    RunLog::init();
    const QString config = home.path(QStringLiteral("config"));
    // The two sources hold different locales, so the text of the copy tells which one was taken:
    // zh comes from com.morvane.
    writeText(config + QStringLiteral("/Morvane/vexalon/ui_preferences.json"), R"({"tessary.locale":"en"})");
    writeText(config + QStringLiteral("/com.morvane/vexalon/ui_preferences.json"), R"({"tessary.locale":"zh"})");
    migrateLegacyAppData();
    EXPECT_EQ(readText(PreferenceStore::defaultFilePath()), QStringLiteral(R"({"tessary.locale":"zh"})"))
        << "the reverse-domain company folder comes first";
    // The copy must not be readable by group or others, whatever the source file allowed.
    EXPECT_EQ(QFileInfo(PreferenceStore::defaultFilePath()).permissions() & (QFile::ReadOther | QFile::ReadGroup), 0);

    // The source changes before the second call. With zh still in it, a repeated copy would write
    // the same text and go unseen.
    writeText(config + QStringLiteral("/com.morvane/vexalon/ui_preferences.json"), R"({"tessary.locale":"fr"})");
    migrateLegacyAppData();
    EXPECT_EQ(readText(PreferenceStore::defaultFilePath()), QStringLiteral(R"({"tessary.locale":"zh"})"))
        << "never overwritten";
    RunLog::reset();
}

} // namespace

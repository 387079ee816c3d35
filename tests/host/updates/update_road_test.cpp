// The whole update road on a virtual display: the installed tree of a run (the stage tree copied into
// a temporary folder) starts through the launcher, finds a forced edition in a loopback cloud, shows
// the update dialog, downloads and verifies a real package of the next tree, installs it through the
// updater script and comes back through the launcher as the new Console.
#define GP_TEST_QT_APP QGuiApplication
#include <QGuiApplication>

#include "console_link.h"
#include "console_road.h"
#include "fake_cloud.h"
#include "screen_pixels.h"
#include "update_archive.h"

#include <QDirIterator>

#include <atomic>

using gp::test::ConsoleRoad;
using gp::test::waitUntil;

namespace {

// Processes whose program is the given file.
QList<qint64> processesOf(const QString &program)
{
    QList<qint64> found;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (number && QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget() == program)
            found.append(pid);
    }
    return found;
}

QString fileText(const QString &path)
{
    return QString::fromUtf8(gp::test::readAll(path));
}

TEST(UpdateRoad, UpdatesTheInstalledTreeFromAToBAndStartsBThroughTheLauncher)
{
    gptest::FakeCloud cloud;
    const QByteArray previousHost = qgetenv("GP_CLOUD_APP_HOST");
    qputenv("GP_CLOUD_APP_HOST", QStringLiteral("http://127.0.0.1:%1").arg(cloud.port()).toUtf8());
    ConsoleRoad road(nlohmann::json{{"tessary.locale", "en"}});
    const QString root = road.home.path(QStringLiteral("app"));
    // The Console's temporary folders land in the test's home, where the test can see them go.
    const QString tmp = road.home.path(QStringLiteral("tmp"));
    QDir().mkpath(tmp);
    const QByteArray previousTmp = qgetenv("TMPDIR");
    qputenv("TMPDIR", tmp.toUtf8());

    // Edition B: the same tree with a file that marks it.
    const QString package = road.home.path(QStringLiteral("b.zip"));
    {
        gp::test::ArchiveWriter writer(package);
        writer.addTree(qEnvironmentVariable("GP_BUILD_DIR") + QStringLiteral("/stage"),
                       {QStringLiteral("console/logs")});
        writer.add({"console/edition.txt", "B"});
        ASSERT_TRUE(writer.close());
    }
    cloud.reply("/pkg", {200, {{"Content-Type", "application/zip"}}, gp::test::readAll(package).toStdString()});
    const std::string edition =
        nlohmann::json{{"code", 200},
                       {"data",
                        {{"code", "1.0.3"},
                         {"download_url", "http://127.0.0.1:" + std::to_string(cloud.port()) + "/pkg"},
                         {"changes", "Edition B"},
                         {"forced", true},
                         {"sha256", gp::test::sha256File(package).toStdString()}}}}
            .dump();
    QFile::remove(package);
    // Edition B is offered once; the Console that comes back finds itself current.
    std::atomic<int> offered{0};
    cloud.respond(
        "/api/application/client/edition/", [&](const gptest::RecordedRequest &request) -> gptest::ScriptedReply {
            if (request.param("client") != "windows")
                return {404, {}, ""};
            if (offered++ == 0)
                return {200, {}, edition};
            return {200, {}, R"({"code":200,"data":{"code":"1.0.2","download_url":"http://127.0.0.1:9/none"}})"};
        });

    QProcess launcher;
    launcher.setProcessChannelMode(QProcess::ForwardedChannels);
    launcher.start(root + QStringLiteral("/Glimmerpane"));
    ASSERT_TRUE(launcher.waitForStarted(5000));
    ConsoleLink link(root);
    ASSERT_TRUE(road.logged(QStringLiteral("-> online"), 60000)) << road.devLog().toStdString();
    const QList<qint64> consolesA = link.consoleProcesses();
    ASSERT_EQ(consolesA.size(), 1);

    // The forced edition shows its dialog, counts down and starts by itself.
    WindowControl::WindowId dialog = 0;
    ASSERT_TRUE(
        waitUntil([&] { return (dialog = WindowControl::x11().find(QStringLiteral("Update required"))) != 0; }, 30000));
    QImage shot;
    waitUntil([&] {
        shot = gp::test::screenshot();
        return !shot.isNull();
    });
    shot.save(qEnvironmentVariable("GP_BUILD_DIR") + QStringLiteral("/update_road_dialog.png"));

    // Console A ends; the updater installs B and starts the launcher, which starts Console B.
    ASSERT_TRUE(waitUntil([&] { return !link.consoleProcesses().contains(consolesA[0]); }, 90000))
        << road.devLog().toStdString();
    ASSERT_TRUE(waitUntil([&] { return link.consoleProcesses().size() == 1; }, 60000));
    const qint64 consoleB = link.consoleProcesses().value(0);
    EXPECT_NE(consoleB, consolesA[0]);
    EXPECT_EQ(QFileInfo(QStringLiteral("/proc/%1/exe").arg(consoleB)).symLinkTarget(),
              root + QStringLiteral("/console/Console"));
    EXPECT_EQ(fileText(root + QStringLiteral("/console/edition.txt")), QStringLiteral("B"));
    EXPECT_TRUE(QFileInfo(root + QStringLiteral("/console/Console")).isExecutable());
    const QString updaterLog =
        fileText(root + QStringLiteral("/console/logs/glimmerpane_updater_%1.log").arg(consolesA[0]));
    EXPECT_TRUE(updaterLog.contains(QStringLiteral("[UPDATER] installed"))) << updaterLog.toStdString();

    const QString dev = road.devLog();
    EXPECT_TRUE(dev.contains(QStringLiteral("[OTA] download http://127.0.0.1:")));
    EXPECT_TRUE(dev.contains(QStringLiteral("[OTA] extract ")));
    const qsizetype applied = dev.indexOf(QStringLiteral("[OTA] updater "));
    ASSERT_GE(applied, 0) << dev.toStdString();
    // Console B started through the launcher and came online on its own.
    EXPECT_TRUE(
        waitUntil([&] { return road.devLog().indexOf(QStringLiteral("[CONSOLE] start"), applied) >= 0; }, 30000));
    EXPECT_TRUE(waitUntil([&] { return road.devLog().indexOf(QStringLiteral("-> online"), applied) >= 0; }, 60000))
        << road.devLog().mid(applied).toStdString();
    const QString appLog = fileText(road.home.path(QStringLiteral("app/console/logs/renderer-"))
                                    + RunLog::_dayOf(QDateTime::currentDateTime()) + QStringLiteral(".log"));
    EXPECT_TRUE(appLog.contains(QStringLiteral("application update available: 1.0.3 (forced=true)")));
    EXPECT_TRUE(appLog.contains(QStringLiteral("application update staged, restarting to apply")));
    EXPECT_TRUE(waitUntil([&] { return offered >= 2; }, 30000)) << "Console B checked again and found itself current";
    const auto updateFolders = [&] { return QDir(tmp).entryList({QStringLiteral("glimmerpane_*")}, QDir::AllEntries); };
    EXPECT_TRUE(waitUntil([&] { return updateFolders().isEmpty(); }, 10000))
        << "the update's temporary folders are gone: " << updateFolders().join(u' ').toStdString();

    link.terminateConsoles();
    if (!waitUntil([&] { return link.consoleProcessCount() == 0; }, 10000))
        link.killConsoles();
    // The launchers end by themselves once their Console is up; none is left behind.
    for (qint64 pid : processesOf(root + QStringLiteral("/Glimmerpane"))) {
        if (!waitUntil([&] { return !processesOf(root + QStringLiteral("/Glimmerpane")).contains(pid); }, 65000))
            ::kill(pid_t(pid), SIGKILL);
    }
    launcher.waitForFinished(5000);
    qputenv("GP_CLOUD_APP_HOST", previousHost);
    if (previousTmp.isEmpty())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", previousTmp);
}

} // namespace

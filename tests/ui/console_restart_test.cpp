// A Console run from outside an install restarting itself on a "restart" order: the old process
// ends and a new Console of the same program comes online, instead of the new one handing over to
// the ending one and leaving none.
#include "platform/window_control.h"

#include "console_road.h"

#include <QDir>
#include <QFileInfo>

#include <csignal>
#include <memory>

using gp::test::ConsoleRoad;
using gp::test::waitUntil;
using nlohmann::json;

namespace {

// Processes running the program, by id.
QList<qint64> runningAs(const QString &program)
{
    QList<qint64> pids;
    const QString wanted = QFileInfo(program).canonicalFilePath();
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (number && QFileInfo(QStringLiteral("/proc/") + entry + QStringLiteral("/exe")).symLinkTarget() == wanted)
            pids << pid;
    }
    return pids;
}

// The parent of a running process; 0 when it is gone.
qint64 parentOf(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    // "<pid> (<name>) <state> <ppid> ...": the name may hold blanks, so read from its closing bracket.
    const QByteArray line = stat.readAll();
    const QList<QByteArray> rest = line.mid(line.lastIndexOf(')') + 2).split(' ');
    return rest.size() > 1 && rest[0] != "Z" ? rest[1].toLongLong() : 0;
}

TEST(ConsoleRestart, ARestartOrderEndsTheProcessAndANewConsoleComesOnline)
{
    ConsoleRoad road(json{{"tessary.mode", "screen"}, {"tessary.locale", "en"}});
    // Any other name than the installed one's: the Console starts itself again, not the launcher.
    const QString program = road.home.path(QStringLiteral("app/console/console-run"));
    ASSERT_TRUE(QFile::copy(road.home.path(QStringLiteral("app/console/Console")), program));
    QFile::setPermissions(program, QFile::permissions(road.home.path(QStringLiteral("app/console/Console"))));
    ASSERT_EQ(road.startConsole({}, program), QString());
    const qint64 first = road.console.processId();
    const auto onlineCount = [&] { return road.devLog().count(QStringLiteral("-> online")); };
    const qsizetype online = onlineCount();

    EXPECT_EQ(road.order("r1", json{{"remote", "r"}, {"command", {{"system", "restart"}}}}), json({{"ret", "ok"}}));
    // The old Console is held the moment its successor exists, as a slow exit would hold it: it still
    // has the single-instance lock when the successor looks. It goes on once the successor has
    // either ended or is seen waiting for it.
    qint64 next = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const qint64 pid : runningAs(program))
                if (pid != first)
                    next = pid;
            return next != 0 || road.console.state() == QProcess::NotRunning;
        },
        10000))
        << "nothing was started";
    if (next && ::kill(pid_t(first), SIGSTOP) == 0) {
        waitUntil([&] { return parentOf(next) == 0 || parentOf(next) == first; }, 10000);
        ::kill(pid_t(first), SIGCONT);
    }
    ASSERT_TRUE(road.console.waitForFinished(10000)) << "the old Console did not end";
    EXPECT_EQ(road.console.exitCode(), 0);
    const bool cameBack = waitUntil([&] { return onlineCount() > online; }, 30000);
    const QList<qint64> now = runningAs(program);
    EXPECT_TRUE(cameBack) << "no Console came online after the restart:\n" << road.devLog().toStdString();
    EXPECT_EQ(now.size(), 1) << "Consoles running after the restart";
    EXPECT_FALSE(now.contains(first));

    // Closed as a user would; ended when that fails.
    if (const WindowControl::WindowId window = WindowControl::x11().find(QStringLiteral("Glimmerpane")))
        WindowControl::x11().close(window);
    if (!waitUntil([&] { return runningAs(program).isEmpty(); }, 10000))
        for (const qint64 pid : runningAs(program))
            ::kill(pid_t(pid), SIGKILL);
}

} // namespace

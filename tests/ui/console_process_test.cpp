// The Console program itself on the virtual display: start-up marks, the launcher handshake, a
// second start handing over to the first, and the close path.
#include "base/run_log.h"
#include "platform/launcher_handshake.h"
#include "platform/window_control.h"

#include "child_leak_checks.h"
#include "qt_test_support.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QTcpServer>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <vector>

using gp::test::TempHome;
using gp::test::waitUntil;

namespace {

// Runs the real Console program as a child process from a copy inside a temporary home, so its
// logs land there too. The tests judge it from outside only: by its dev log, its exit code, its
// entries under /proc and what the X server reports.
class ConsoleProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const QString stage = qEnvironmentVariable("GP_BUILD_DIR") + QStringLiteral("/stage/console/Console");
        program = home.path(QStringLiteral("app/console/Console"));
        ASSERT_TRUE(QFile::copy(stage, program)) << "the Console is built into the stage folder";
        QFile::setPermissions(program, QFile::permissions(stage));
        // The device library of this build; its cloud is unreachable from the test.
        qputenv(
            "MORVANE_NATIVE_LIBRARY",
            (qEnvironmentVariable("GP_BUILD_DIR") + QStringLiteral("/stage/console/libmorvane_device.so")).toUtf8());
    }
    void TearDown() override
    {
        // Needed because some tests end with the Console still running, and a failed assertion can
        // leave either process behind. A killed Console runs none of its closing path.
        for (QProcess *process : {&first, &second}) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(5000);
            }
        }
    }

    // Reads the whole log afresh on each call. A log that cannot be opened gives an empty string,
    // so a check that some text is absent means something only after another line has been seen.
    QString devLog() const
    {
        QFile file(home.path(QStringLiteral("app/console/logs/dev-")) + RunLog::_dayOf(QDateTime::currentDateTime())
                   + QStringLiteral(".log"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    bool logged(const QString &text, int timeoutMs = 20000) const
    {
        return waitUntil([&] { return devLog().contains(text); }, timeoutMs);
    }
    // Position of each boot mark in the log, -1 when absent.
    qsizetype mark(const char *label) const
    {
        // The " +" after the label closes the match, so a label that merely begins a longer one is
        // not taken for it.
        return devLog().indexOf(QStringLiteral("[BOOT] ") + QString::fromLatin1(label) + QStringLiteral(" +"));
    }
    void start(QProcess &process, const QStringList &arguments)
    {
        // The child's output goes straight to the test's own output; nothing can be read back
        // through the QProcess.
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.start(program, arguments);
        // A fatal assertion leaves only this helper, not the test that called it; the test runs on
        // to its own next check.
        ASSERT_TRUE(process.waitForStarted(10000));
    }

    // Declared before the processes and so destroyed after them: the folder outlives the programs
    // running from it.
    TempHome home;
    QString program;
    QProcess first;
    QProcess second;
};

// Program names of the processes whose parent is pid.
QStringList children(qint64 pid)
{
    QStringList names;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/") + entry + QStringLiteral("/stat"));
        // A process may end between the listing and this open, and some folders here belong to no
        // process.
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "<pid> (<name>) <state> <ppid> ...": the name may hold blanks, so read from its closing bracket.
        const QByteArray line = stat.readAll();
        const qsizetype close = line.lastIndexOf(')');
        // For "42 (a b) S 7 1" the last bracket is at 7, so the rest starts at 9: rest[0] is "S"
        // and rest[1] is the parent, "7". Taking the last bracket also copes with a name that
        // contains one.
        const QList<QByteArray> rest = line.mid(close + 2).split(' ');
        // The listing includes ".", whose stat is the system-wide /proc/stat and not a process
        // line; without a closing bracket, close is -1 and the entry is passed over.
        if (close > 0 && rest.size() > 1 && rest[1].toLongLong() == pid)
            names << QString::fromUtf8(line.mid(line.indexOf('(') + 1, close - line.indexOf('(') - 1));
    }
    return names;
}

// Stacking order of the root's children, bottom first.
std::vector<xcb_window_t> stacking(xcb_connection_t *connection, xcb_window_t root)
{
    std::vector<xcb_window_t> result;
    xcb_query_tree_reply_t *tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr);
    // No reply gives an empty order, in which callers find no window.
    if (!tree)
        return result;
    const xcb_window_t *children = xcb_query_tree_children(tree);
    // The child list lies inside the reply's memory, so it is copied out before the reply is
    // freed.
    result.assign(children, children + xcb_query_tree_children_length(tree));
    free(tree);
    return result;
}

TEST_F(ConsoleProcessTest, LauncherHandshakeAndBootMarksInOrder)
{
    QLocalServer launcher;
    // A socket file left by an earlier run would make listen() fail.
    QLocalServer::removeServer(LauncherHandshake::socketPath());
    ASSERT_TRUE(launcher.listen(LauncherHandshake::socketPath()));
    QByteArray received;
    QObject::connect(&launcher, &QLocalServer::newConnection, [&] {
        QLocalSocket *socket = launcher.nextPendingConnection();
        QObject::connect(socket, &QLocalSocket::readyRead, [&, socket] {
            // The message may arrive in pieces, so the bytes are collected and the answer goes out
            // only once the full line is there.
            received += socket->readAll();
            if (received.contains("ConsoleWindowReady\n")) {
                socket->write("SplashDone\n");
                socket->flush();
            }
        });
    });
    start(first, {QStringLiteral("--via-launcher")});
    // The checks below read the log without waiting, so they rely on this line being written after
    // the last boot mark.
    ASSERT_TRUE(logged(QStringLiteral("[LINK] protocol registered: glimmerpane://"))) << devLog().toStdString();
    EXPECT_EQ(received, QByteArray("ConsoleWindowReady\n"));
    const char *order[] = {"main", "config loaded", "splash wait", "splash done", "window shown", "runApp"};
    // An absent mark is also -1, and -1 is not greater than -1, so even a missing first label
    // fails.
    qsizetype previous = -1;
    for (const char *label : order) {
        const qsizetype at = mark(label);
        EXPECT_GT(at, previous) << label << " missing or out of order\n" << devLog().toStdString();
        previous = at;
    }
    EXPECT_TRUE(devLog().contains(QStringLiteral("[CONSOLE] ipc server port=")));
    EXPECT_TRUE(devLog().contains(QStringLiteral("[CONSOLE] virtual screen 1920x1080 origin=(0,0)")));
    // Nothing of the idle Console uses the web engine, so none of its processes runs.
    EXPECT_EQ(children(first.processId()), QStringList()) << "the idle Console started processes";
    // Nor does it load a GL driver (tens of megabytes) for the widgets it draws.
    QFile maps(QStringLiteral("/proc/%1/maps").arg(first.processId()));
    ASSERT_TRUE(maps.open(QIODevice::ReadOnly));
    EXPECT_FALSE(maps.readAll().contains("/dri/")) << "the idle Console loaded a GL driver";
}

TEST_F(ConsoleProcessTest, SecondStartHandsOverAndClosingEndsTheProcess)
{
    start(first, {});
    ASSERT_TRUE(logged(QStringLiteral("[BOOT] window shown")));
    // The handshake mark comes before "window shown" in the boot order, so once that line is
    // logged its absence is final.
    EXPECT_LT(mark("splash wait"), 0) << "no launcher argument, no handshake";
    WindowControl::WindowId console = 0;
    ASSERT_TRUE(waitUntil([&] { return (console = WindowControl::x11().find(QStringLiteral("Glimmerpane"))) != 0; }));

    // Another window covers the Console.
    int screenNumber = 0;
    xcb_connection_t *x = xcb_connect(nullptr, &screenNumber);
    // xcb_connect returns an object even when it fails, so the error is tested before the setup is
    // read.
    ASSERT_FALSE(xcb_connection_has_error(x));
    xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(x)).data;
    const xcb_window_t cover = xcb_generate_id(x);
    // A new window is created on top of its siblings, and this one has the size of the whole
    // virtual screen.
    xcb_create_window(x, XCB_COPY_FROM_PARENT, cover, screen->root, 0, 0, 1920, 1080, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, 0, nullptr);
    xcb_map_window(x, cover);
    // Requests wait in the client's buffer until flushed.
    xcb_flush(x);
    // The order runs bottom first, so the later position is the higher window. Both must be found:
    // a missing window sits at end(), which would otherwise compare as topmost.
    auto above = [&] {
        const auto order = stacking(x, screen->root);
        const auto c = std::find(order.begin(), order.end(), console), o = std::find(order.begin(), order.end(), cover);
        return c != order.end() && o != order.end() && c > o;
    };
    // The Console must be seen underneath first, or the check after the second start could pass
    // without anything having moved.
    ASSERT_TRUE(waitUntil([&] { return !above(); }));

    start(second, {QStringLiteral("glimmerpane://remote?id=A1B2&lip=10.0.0.2")});
    // The second process has to end by itself with code 0, while the first keeps running and does
    // the work.
    ASSERT_TRUE(second.waitForFinished(10000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(logged(QStringLiteral("[CONSOLE] second start, bringing the window forward")));
    EXPECT_TRUE(logged(QStringLiteral("[LINK] glimmerpane://remote id=A1B2 lip=10.0.0.2")))
        << "the link of the second start is not lost";
    EXPECT_TRUE(waitUntil([&] { return above(); })) << "the first Console's window comes forward";
    // Closing the connection also destroys the cover window, which belongs to it.
    xcb_disconnect(x);

    QElapsedTimer closing;
    closing.start();
    WindowControl::x11().close(console);
    ASSERT_TRUE(first.waitForFinished(5000)) << "the Console ends within 5 s of the close";
    EXPECT_LT(closing.elapsed(), 5000);
    EXPECT_EQ(first.exitCode(), 0);
    // The process has ended, so its log is complete and one read is enough.
    EXPECT_TRUE(devLog().contains(QStringLiteral("[CONSOLE] closing, stop all renderers")));
}

TEST_F(ConsoleProcessTest, AStartThatFailsBeforeTheWindowCanCloseEndsTheProcess)
{
    // Every port of the renderer line server's default range is taken (one held elsewhere counts too).
    std::vector<std::unique_ptr<QTcpServer>> taken;
    for (int port = 9753; port <= 9762; ++port) {
        taken.push_back(std::make_unique<QTcpServer>());
        taken.back()->listen(QHostAddress::LocalHost, quint16(port));
    }
    start(first, {});
    ASSERT_TRUE(first.waitForFinished(20000)) << "no frameless window without a close is left running\n"
                                              << devLog().toStdString();
    // A normal exit with code 1 tells a deliberate end from a crash.
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.exitCode(), 1);
    const QString log = devLog();
    EXPECT_TRUE(log.contains(QStringLiteral("[ERR] uncaught: Bad state: no free port in 9753..9762")))
        << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("[CONSOLE] start failed, exiting")));
    EXPECT_FALSE(log.contains(QStringLiteral("[BOOT] runApp"))) << "later steps do not run";
}

TEST_F(ConsoleProcessTest, ALockThatCannotBeOpenedIsLoggedAndTheConsoleStarts)
{
    // The runtime folder would lie below a plain file: no lock file can be made there.
    QFile blocker(home.path(QStringLiteral("not-a-folder")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // A process environment replaces the inherited one entirely, so it starts from a copy of the
    // current one, which carries the library path set in SetUp. It has to be set before the start.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), blocker.fileName() + QStringLiteral("/run"));
    first.setProcessEnvironment(environment);
    start(first, {});
    ASSERT_TRUE(logged(QStringLiteral("[BOOT] window shown"))) << "the Console starts without the lock\n"
                                                               << devLog().toStdString();
    EXPECT_TRUE(devLog().contains(QStringLiteral("[CONSOLE] single instance lock unavailable, starting without it: ")
                                  + blocker.fileName() + QStringLiteral("/run/glimmerpane-console.lock")));
    EXPECT_TRUE(waitUntil([] { return WindowControl::x11().find(QStringLiteral("Glimmerpane")) != 0; }));
    // The window alone is not enough: the process must not have ended after showing it.
    EXPECT_EQ(first.state(), QProcess::Running);
}

} // namespace

// The run script as a user meets it, on a machine without a display: the demo on a virtual screen,
// a second run in the same run folder, and Ctrl-C, which stops everything cleanly.
#include "child_leak_checks.h"
#include "qt_test_support.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QThread>

#include <csignal>

#include <unistd.h>

using gp::test::TempHome;

namespace {

QString readText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

bool writeText(const QString &path, const QString &text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text.toUtf8()) == text.toUtf8().size();
}

bool waitFor(const std::function<bool()> &done, int ms)
{
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(50);
    }
    return true;
}

// Processes whose program or command line lies in the run folder: the staged Console, its renderers,
// the broker with its configuration, the virtual display with its authority file.
QStringList processesOf(const QString &runHome)
{
    QStringList found;
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        if (pid.toInt() <= 0 || pid.toInt() == getpid())
            continue;
        QString command = readText(QStringLiteral("/proc/") + pid + QStringLiteral("/cmdline"));
        command.replace(QChar(0), QChar(' '));
        if (command.contains(runHome + QLatin1Char('/')))
            found << pid + QLatin1Char(' ') + command;
    }
    return found;
}

class RunScript : public ::testing::Test {
protected:
    void SetUp() override { runHome = home.path(QStringLiteral("run")); }

    // A script left running by a failed check is stopped the way a terminal would (its group).
    void TearDown() override
    {
        for (QProcess *script : started) {
            if (script->state() != QProcess::NotRunning) {
                ::kill(-qint64(script->processId()), SIGTERM);
                script->waitForFinished(30000);
            }
        }
    }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DISPLAY"));
        env.insert(QStringLiteral("GP_RUN_NO_BUILD"), QStringLiteral("1"));
        env.insert(QStringLiteral("GP_RUN_HOME"), runHome);
        env.insert(QStringLiteral("GP_DEMO_SHOT"), shot);
        // Away from the brokers and gateways the other tests start on low free ports.
        env.insert(QStringLiteral("GP_RUN_BROKER_PORT"),
                   QString::number(30000 + QCoreApplication::applicationPid() % 20000));
        env.insert(QStringLiteral("GP_RUN_AGENT_PORT"),
                   QString::number(50000 + QCoreApplication::applicationPid() % 10000));
        return env;
    }

    // The script in a process group of its own, with Ctrl-C's signal at its default, as a terminal runs it.
    void start(QProcess &script, const QStringList &arguments)
    {
        script.setProcessEnvironment(environment());
        script.setProcessChannelMode(QProcess::MergedChannels);
        script.setChildProcessModifier([] {
            ::setpgid(0, 0);
            ::signal(SIGINT, SIG_DFL);
        });
        script.start(qEnvironmentVariable("GP_SOURCE_DIR") + QStringLiteral("/scripts/run"), arguments);
        started.append(&script);
    }

    // Runs the demo to its end; its terminal output.
    QString demo()
    {
        QProcess script;
        start(script, {QStringLiteral("--demo")});
        EXPECT_TRUE(script.waitForFinished(150000)) << "the demo ends by itself";
        const QString output = QString::fromUtf8(script.readAll());
        EXPECT_EQ(script.exitStatus(), QProcess::NormalExit) << output.toStdString();
        EXPECT_EQ(script.exitCode(), 0) << output.toStdString()
                                        << readText(runHome + QStringLiteral("/console.out")).toStdString();
        TearDown();
        started.removeAll(&script);
        return output;
    }

    void expectDemoPageShown()
    {
        // Area a1 covers the screen: the page's background everywhere but where the text is drawn.
        QImage image(shot);
        ASSERT_FALSE(image.isNull()) << "screenshot saved at " << shot.toStdString();
        EXPECT_EQ(image.size(), QSize(1920, 1080));
        const QRgb background = qRgb(0x1e, 0x6f, 0xd9);
        for (const QPoint corner : {QPoint(5, 5), QPoint(1914, 5), QPoint(5, 1074), QPoint(1914, 1074)})
            EXPECT_EQ(image.pixel(corner) & 0xffffff, background & 0xffffff) << corner.x() << "," << corner.y();
        int white = 0;
        for (int y = 200; y < 880; y += 2)
            for (int x = 200; x < 1720; x += 2)
                white += (image.pixel(x, y) & 0xffffff) == 0xffffff;
        EXPECT_GT(white, 1000) << "the demo text is drawn";
    }

    void expectNothingLeft()
    {
        const QRegularExpressionMatch listener =
            QRegularExpression(QStringLiteral("listener (\\d+) "))
                .match(readText(runHome + QStringLiteral("/broker/mosquitto.conf")));
        ASSERT_TRUE(listener.hasMatch());
        QTcpSocket probe;
        probe.connectToHost(QStringLiteral("127.0.0.1"), quint16(listener.captured(1).toUInt()));
        EXPECT_FALSE(probe.waitForConnected(2000)) << "the broker was stopped";
        QStringList left;
        EXPECT_TRUE(waitFor([&] { return (left = processesOf(runHome)).isEmpty(); }, 5000))
            << left.join(QLatin1Char('\n')).toStdString();
    }

    QString traffic() const { return readText(runHome + QStringLiteral("/broker/traffic.log")); }

    TempHome home;
    QList<QProcess *> started;
    // A run that lasts until it is stopped; it outlives the test's body for TearDown.
    QProcess live;
    QString runHome;
    QString shot = home.path(QStringLiteral("demo.png"));
};

TEST_F(RunScript, DemoShowsThePageOnAVirtualScreenAndCleansUp)
{
    const QString output = demo();
    EXPECT_TRUE(output.contains(QStringLiteral("mosquitto_pub -t thing/"))) << "it says how to send an order";
    expectDemoPageShown();
    // The order went over the broker and was answered under its mid.
    EXPECT_TRUE(traffic().contains(QStringLiteral("/order/client {\"mid\":\"demo-page\",\"data\":{\"ret\":\"ok\"}")))
        << traffic().toStdString();
    expectNothingLeft();
}

TEST_F(RunScript, ASecondRunInTheSameFolderKeepsTheDeviceAndTheSettings)
{
    const QString first = demo();
    const QRegularExpressionMatch device =
        QRegularExpression(QStringLiteral("device (\\d+), topics (\\S+)/<kind>")).match(first);
    ASSERT_TRUE(device.hasMatch()) << first.toStdString();

    // A setting saved in the window between the runs.
    const QString preferences = runHome + QStringLiteral("/config/Morvane/Glimmerpane/ui_preferences.json");
    QString saved = readText(preferences);
    ASSERT_TRUE(saved.startsWith(QLatin1Char('{'))) << saved.toStdString();
    saved.insert(1, QStringLiteral("\"tessary.agentAllowedAreas\":\"[\\\"a1\\\"]\","));
    ASSERT_TRUE(writeText(preferences, saved));
    QFile::remove(shot);

    const QString second = demo();
    EXPECT_TRUE(second.contains(QStringLiteral("reusing the run folder's device ") + device.captured(1)))
        << second.toStdString();
    EXPECT_TRUE(second.contains(QStringLiteral("device ") + device.captured(1) + QStringLiteral(", topics ")
                                + device.captured(2)))
        << second.toStdString();
    // The demo itself waited for the device to come online and show its page.
    EXPECT_TRUE(traffic().contains(device.captured(2) + QStringLiteral("/event/client"))) << traffic().toStdString();
    expectDemoPageShown();
    EXPECT_TRUE(readText(preferences).contains(QStringLiteral("\"tessary.agentAllowedAreas\":\"[\\\"a1\\\"]\"")))
        << readText(preferences).toStdString();
    expectNothingLeft();
}

TEST_F(RunScript, CtrlCStopsTheConsoleAndItsAreasAndEndsZero)
{
    QProcess &script = live;
    start(script, {});
    QString output;
    ASSERT_TRUE(waitFor(
        [&] {
            script.waitForReadyRead(100);
            output += QString::fromUtf8(script.readAll());
            return output.contains(QStringLiteral("The protocol document: ")) || script.state() == QProcess::NotRunning;
        },
        60000))
        << output.toStdString();
    ASSERT_EQ(script.state(), QProcess::Running) << output.toStdString();

    // The printed order, sent as printed: area a1 gets a renderer.
    const QRegularExpressionMatch sender =
        QRegularExpression(QStringLiteral("XDG_CONFIG_HOME=(\\S+) mosquitto_pub -t (\\S+) ")).match(output);
    ASSERT_TRUE(sender.hasMatch()) << output.toStdString();
    QProcess publish;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), sender.captured(1));
    publish.setProcessEnvironment(env);
    const QString order =
        QStringLiteral("{\"mid\":\"m1\",\"data\":{\"text\":{\"area\":\"a1\",\"content\":\"Hello\"}}}");
    ASSERT_TRUE(waitFor(
        [&] {
            if (traffic().contains(QStringLiteral("{\"mid\":\"m1\",\"data\":{\"ret\":\"ok\"}")))
                return true;
            publish.start(QStringLiteral("mosquitto_pub"),
                          {QStringLiteral("-t"), sender.captured(2), QStringLiteral("-m"), order});
            publish.waitForFinished(5000);
            return false;
        },
        60000))
        << traffic().toStdString();
    const QString renderer = runHome + QStringLiteral("/app/renderer/Renderer");
    ASSERT_TRUE(waitFor([&] { return processesOf(runHome).join(QLatin1Char('\n')).contains(renderer); }, 30000));

    ::kill(-qint64(script.processId()), SIGINT);
    ASSERT_TRUE(script.waitForFinished(30000));
    output += QString::fromUtf8(script.readAll());
    EXPECT_EQ(script.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(script.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("run: stopped"))) << output.toStdString();
    EXPECT_FALSE(output.contains(QStringLiteral("X11"))) << output.toStdString();
    EXPECT_TRUE(readText(runHome + QStringLiteral("/app/console/logs/dev-")
                         + QDate::currentDate().toString(QStringLiteral("yyyyMMdd")) + QStringLiteral(".log"))
                    .contains(QStringLiteral("[CONSOLE] closing, stop all renderers")));

    // The terminal keeps the script's lines and the Console's own tagged ones; the rest went to console.out.
    for (const QString &line : readText(runHome + QStringLiteral("/console.out")).split(QLatin1Char('\n'))) {
        if (!line.isEmpty() && !line.startsWith(QLatin1Char('[')))
            EXPECT_FALSE(output.contains(line)) << line.toStdString();
    }
    expectNothingLeft();
}

} // namespace

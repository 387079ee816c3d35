// The run script's demo on a machine without a display: its own broker, a provisioned device, the
// Console on a virtual screen, area a1 showing the demo page in the saved screenshot, and nothing left
// running afterwards.
#include "child_leak_checks.h"
#include "qt_test_support.h"

#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>

using gp::test::TempHome;

namespace {

QString readText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

TEST(RunScript, DemoShowsThePageOnAVirtualScreenAndCleansUp)
{
    TempHome home;
    const QString runHome = home.path(QStringLiteral("run"));
    const QString shot = home.path(QStringLiteral("demo.png"));

    QProcess script;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.insert(QStringLiteral("GP_RUN_NO_BUILD"), QStringLiteral("1"));
    env.insert(QStringLiteral("GP_RUN_HOME"), runHome);
    env.insert(QStringLiteral("GP_DEMO_SHOT"), shot);
    // Away from the brokers the other tests start on low free ports.
    env.insert(QStringLiteral("GP_RUN_BROKER_PORT"),
               QString::number(30000 + QCoreApplication::applicationPid() % 20000));
    script.setProcessEnvironment(env);
    script.setProcessChannelMode(QProcess::MergedChannels);
    script.start(qEnvironmentVariable("GP_SOURCE_DIR") + QStringLiteral("/scripts/run"), {QStringLiteral("--demo")});
    ASSERT_TRUE(script.waitForFinished(150000)) << "the demo ends by itself";
    const QString output = QString::fromUtf8(script.readAll());
    ASSERT_EQ(script.exitStatus(), QProcess::NormalExit) << output.toStdString();
    ASSERT_EQ(script.exitCode(), 0) << output.toStdString()
                                    << readText(runHome + QStringLiteral("/console.out")).toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("mosquitto_pub -t thing/"))) << "it says how to send an order";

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

    // The order went over the broker and was answered under its mid.
    const QString traffic = readText(runHome + QStringLiteral("/broker/traffic.log"));
    EXPECT_TRUE(traffic.contains(QStringLiteral("/order/client {\"mid\":\"demo-page\",\"data\":{\"ret\":\"ok\"}")))
        << traffic.toStdString();

    // The script's broker is gone with it.
    const QRegularExpressionMatch listener = QRegularExpression(QStringLiteral("listener (\\d+) "))
                                                 .match(readText(runHome + QStringLiteral("/broker/mosquitto.conf")));
    ASSERT_TRUE(listener.hasMatch());
    QTcpSocket probe;
    probe.connectToHost(QStringLiteral("127.0.0.1"), quint16(listener.captured(1).toUInt()));
    EXPECT_FALSE(probe.waitForConnected(2000)) << "the broker was stopped";
}

} // namespace

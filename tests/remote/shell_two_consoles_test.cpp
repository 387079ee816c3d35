// Two installed Consoles on one machine, each with its own home, private broker and virtual display:
// the one in remote mode finds the other through its discovery endpoint, lists it in the remote
// package, opens its panel from a link handed to a second start, and the order confirmed there
// changes the other screen. Both screens are read from screenshots.
#include "console_road.h"

#include "screen_pixels.h"

#include <QDir>
#include <QRegularExpression>
#include <QUrl>

#include <gtest/gtest.h>

using gp::test::ConsoleRoad;
using gp::test::looksLike;
using gp::test::waitUntil;

namespace {

constexpr const char *kAgentToken = "remote-road-agent-token-0001";

// A virtual display of its own for the screen being driven, so that neither window covers the other.
class SecondDisplay {
public:
    SecondDisplay()
    {
        for (int number = 200 + int(QCoreApplication::applicationPid() % 300), tries = 0; tries < 30;
             ++number, ++tries) {
            if (QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(number)))
                continue;
            _server.start(QStringLiteral("Xvfb"),
                          {QStringLiteral(":%1").arg(number), QStringLiteral("-screen"), QStringLiteral("0"),
                           QStringLiteral("1280x720x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp")});
            const QString socket = QStringLiteral("/tmp/.X11-unix/X%1").arg(number);
            if (waitUntil([&] { return QFile::exists(socket) || _server.state() == QProcess::NotRunning; }, 10000)
                && _server.state() == QProcess::Running) {
                name = QStringLiteral(":%1").arg(number);
                return;
            }
            _server.kill();
            _server.waitForFinished(3000);
        }
    }
    ~SecondDisplay()
    {
        _server.terminate();
        if (!_server.waitForFinished(5000))
            _server.kill();
    }
    QImage screenshot() const
    {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("screen.png"));
        QProcess::execute(QStringLiteral("import"),
                          {QStringLiteral("-display"), name, QStringLiteral("-window"), QStringLiteral("root"), file});
        return QImage(file);
    }

    QString name;

private:
    QProcess _server;
};

QString savedShot(const QImage &shot, const QString &name)
{
    const QString path =
        qEnvironmentVariable("GP_BUILD_DIR") + QStringLiteral("/remote_") + name + QStringLiteral(".png");
    shot.save(path);
    return path;
}

// Pixels of the colour in the picture.
int countOf(const QImage &shot, QColor colour)
{
    int count = 0;
    for (int y = 0; y < shot.height(); y += 4) {
        for (int x = 0; x < shot.width(); x += 4)
            count += looksLike(shot.pixel(x, y), colour, 3);
    }
    return count;
}

// The box around every pixel of that colour on the shot.
QRect boxOf(const QImage &shot, QColor colour)
{
    QRect box;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x)
            if (looksLike(shot.pixel(x, y), colour, 3))
                box |= QRect(x, y, 1, 1);
    return box;
}

QString run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(10000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

TEST(TwoConsoles, RemoteModeFindsTheOtherScreenAndChangesIt)
{
    SecondDisplay display;
    ASSERT_FALSE(display.name.isEmpty()) << "no second virtual display";

    // Ports of their own for the servers that have a base-port setting, apart from other runs.
    const int base = 31000 + int(QCoreApplication::applicationPid() % 100) * 60;
    const int screenAgentPort = base + 20;

    // The screen being driven: agents allowed with a known token, on its own display.
    ConsoleRoad screen(nlohmann::json{{"tessary.agentEnabled", true},
                                      {"tessary.agentToken", kAgentToken},
                                      {"tessary.discoveryBasePort", base},
                                      {"tessary.fileHostBasePort", base + 10},
                                      {"tessary.agentBasePort", screenAgentPort}});
    QProcessEnvironment screenEnvironment = QProcessEnvironment::systemEnvironment();
    screenEnvironment.insert(QStringLiteral("DISPLAY"), display.name);
    screen.console.setProcessEnvironment(screenEnvironment);
    const QString screenStart = screen.startConsole();
    ASSERT_TRUE(screenStart.isEmpty()) << screenStart.toStdString();
    ASSERT_TRUE(screen.logged(QStringLiteral("[LAN] discovery server port="))) << screen.devLog().toStdString();
    const QRegularExpressionMatch discovery =
        QRegularExpression(QStringLiteral("\\[LAN\\] discovery server port=(\\d+)")).match(screen.devLog());
    ASSERT_TRUE(discovery.hasMatch());

    // The remote control knows the screen's address and the agent token it was given once.
    const std::string id = ConsoleRoad::kDeviceId;
    ConsoleRoad remote(nlohmann::json{
        {"tessary.mode", "remote"},
        {"tessary.discoveryBasePort", base + 30},
        {"tessary.fileHostBasePort", base + 40},
        {"tessary.agentBasePort", base + 50},
        {"tessary.remote.hosts", nlohmann::json::array({"127.0.0.1:" + discovery.captured(1).toStdString()}).dump()},
        {"tessary.remote.agent." + id, nlohmann::json{{"token", kAgentToken}, {"port", screenAgentPort}}.dump()}});
    const QString remoteStart = remote.startConsole();
    ASSERT_TRUE(remoteStart.isEmpty()) << remoteStart.toStdString();
    ASSERT_TRUE(remote.logged(QStringLiteral("[PAGE] screens listed: ") + QString::fromStdString(id), 60000))
        << remote.devLog().toStdString()
        << "\nscreen: " << savedShot(gp::test::screenshot(), QStringLiteral("list")).toStdString();

    // The list shows the screen as a card.
    QImage listShot;
    EXPECT_TRUE(
        waitUntil([&] { return countOf(listShot = gp::test::screenshot(), QColor(0x1b, 0x1f, 0x23)) > 200; }, 15000))
        << "no screen card on the remote control: " << savedShot(listShot, QStringLiteral("list")).toStdString();
    savedShot(listShot, QStringLiteral("list"));

    // A link handed to a second start opens the screen's panel with a command waiting for the user.
    const QString command = QString::fromStdString(
        nlohmann::json{{"text", {{"area", "a1"}, {"content", "Remote"}, {"bg", "#12c25a"}}}}.dump());
    QProcess second;
    second.start(remote.home.path(QStringLiteral("app/console/Console")),
                 {QStringLiteral("glimmerpane://remote/run?id=") + QString::fromStdString(id)
                  + QStringLiteral("&command=") + QString::fromLatin1(QUrl::toPercentEncoding(command))});
    ASSERT_TRUE(second.waitForFinished(20000));
    ASSERT_TRUE(remote.logged(QStringLiteral("[PAGE] panel connected ") + QString::fromStdString(id), 30000))
        << remote.devLog().toStdString() << "\nrunning: " << (remote.console.state() == QProcess::Running) << " exit "
        << remote.console.exitCode() << " status " << remote.console.exitStatus()
        << "\nscreen: " << savedShot(gp::test::screenshot(), QStringLiteral("panel")).toStdString();
    ASSERT_TRUE(remote.logged(QStringLiteral("[PAGE] pending command shown for ") + QString::fromStdString(id)))
        << remote.devLog().toStdString();

    // The user confirms with the Run button, a button's size, once the panel is shown.
    QImage confirmShot;
    QRect runButton;
    ASSERT_TRUE(waitUntil(
        [&] {
            runButton = boxOf(confirmShot = gp::test::screenshot(), QColor(0x2b, 0x6c, 0xb0));
            return runButton.width() > 20;
        },
        15000))
        << "no Run button: " << savedShot(confirmShot, QStringLiteral("confirm")).toStdString();
    EXPECT_LT(runButton.width(), 200) << "a block, not a button: "
                                      << savedShot(confirmShot, QStringLiteral("confirm")).toStdString();
    EXPECT_LT(runButton.height(), 60);
    savedShot(confirmShot, QStringLiteral("confirm"));
    run(QStringLiteral("xdotool"),
        {QStringLiteral("mousemove"), QString::number(runButton.center().x()), QString::number(runButton.center().y()),
         QStringLiteral("click"), QStringLiteral("1")});
    ASSERT_TRUE(remote.logged(QStringLiteral("[PAGE] order answered {\"ret\":\"ok\""), 20000))
        << remote.devLog().toStdString()
        << "\nscreen: " << savedShot(gp::test::screenshot(), QStringLiteral("confirm")).toStdString();

    // The other screen now shows the text's background.
    QImage screenShot;
    EXPECT_TRUE(waitUntil(
        [&] {
            screenShot = display.screenshot();
            return !screenShot.isNull() && looksLike(screenShot.pixel(40, 40), QColor(0x12, 0xc2, 0x5a), 10)
                   && looksLike(screenShot.pixel(1240, 680), QColor(0x12, 0xc2, 0x5a), 10);
        },
        20000))
        << "the driven screen did not change: " << savedShot(screenShot, QStringLiteral("screen")).toStdString();
    EXPECT_TRUE(screen.logged(QStringLiteral("a1"))) << screen.devLog().toStdString();
}

} // namespace

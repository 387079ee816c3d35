// Two screens on one machine: the installed Console (screen B) on the virtual display, online on a
// private mosquitto, and this test as screen A with its own LAN file host. A finds B through B's
// discovery endpoint on the second loopback address, learns the same port from B's "lan" order, and
// shares a picture that B fetches through its media cache and shows. A file that is no longer shared
// makes B report the resource's failure.
#include "screen_road.h"
#include "curl_client.h"
#include "port_blocks.h"

#include <QRegularExpression>

#include "base/clock.h"

#include "core/remote/file_host.h"

using namespace gp::test::road;

namespace {

int blockBase(int first)
{
    return first + int(QCoreApplication::applicationPid() % 300) * 10;
}

TEST(TwoScreens, FoundThroughDiscoveryAndShowingASharedFile)
{
    Road screenB(json{{"discoveryBasePort", blockBase(31000)}});
    const QString started = screenB.startConsole();
    ASSERT_TRUE(started.isEmpty()) << started.toStdString();
    ASSERT_TRUE(screenB.logged(QStringLiteral("[LAN] discovery server port="))) << screenB.devLog().toStdString();
    const int port = QRegularExpression(QStringLiteral("\\[LAN\\] discovery server port=(\\d+)"))
                         .match(screenB.devLog())
                         .captured(1)
                         .toInt();
    ASSERT_GE(port, blockBase(31000));
    EXPECT_TRUE(screenB.logged(QStringLiteral("[APP] lan discovery port=%1").arg(port)));

    // Screen A finds B at an address of its own, as a page in a browser would.
    const gp::test::CurlAnswer ping = gp::test::curl(QStringLiteral("http://127.0.0.2:%1/ping").arg(port),
                                                     {QStringLiteral("-H"), QStringLiteral("Origin: http://a")});
    ASSERT_EQ(ping.status, 200);
    EXPECT_EQ(ping.header("Access-Control-Allow-Origin"), "*");
    const json info = json::parse(ping.body.toStdString(), nullptr, false);
    EXPECT_EQ(info.value("id", 0), std::stoi(Road::kDeviceId)) << info.dump();
    EXPECT_EQ(info.value("name", ""), "Glimmerpane");
    EXPECT_EQ(info.value("status", ""), "online");
    EXPECT_EQ(info.value("mode", ""), "broker");
    EXPECT_EQ(info.value("broker", json()).value("port", 0), screenB.broker.port());
    EXPECT_EQ(info.value("port", 0), port);
    EXPECT_EQ(info.value("areas", 0), 1);

    // The "lan" order names the same port (in a remote envelope: a "system" member at the top of an
    // order is the device library's own to answer).
    const json lan = screenB.order("m-lan", json{{"remote", "screen-a"}, {"command", {{"system", "lan"}}}});
    EXPECT_EQ(lan.value("port", 0), port) << lan.dump();
    EXPECT_EQ(lan.value("lanIps", json()), info.value("lanIps", json()));

    // Screen A shares a picture; B fetches it through its media cache and shows it.
    FileHost &host = FileHost::instance();
    host.basePort = blockBase(37000);
    const int hostPort = gp::test::startInPortBlocks(blockBase(37000), 50, FileHost::portCount, [&](int base) {
        host.basePort = base;
        return gp::test::runTask(host.start());
    });
    ASSERT_NE(hostPort, 0);
    const QString picked = screenB.home.path(QStringLiteral("picked/teal.png"));
    QDir().mkpath(QFileInfo(picked).path());
    {
        QFile file(picked);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(png(QSize(1920, 1080), QColor(20, 160, 150)));
    }
    const HostedFile shared = gp::test::runTask(host.registerFile(picked, QStringLiteral("teal.png")));
    const QString url = host.urlOf(shared, QStringLiteral("127.0.0.2"));
    EXPECT_EQ(screenB.order("m-show", json{{"image", {{"area", "a1"}, {"url", url.toStdString()}}}}),
              json({{"ret", "ok"}}))
        << screenB.devLog().toStdString();
    EXPECT_EQ(waitShown(everywhere(QColor(20, 160, 150))), QString()) << screenB.devLog().toStdString();
    screenshot().save(qEnvironmentVariable("GP_BUILD_DIR") + QStringLiteral("/remote_two_screens_shared.png"));
    const QDir cache(screenB.home.path(QStringLiteral("app/console/media_cache")));
    EXPECT_TRUE(waitUntil([&] { return !cache.entryList({QStringLiteral("*.png")}, QDir::Files).isEmpty(); }))
        << "the shared file did not land in B's media cache";

    // A file no longer shared (collected after its hour): B reports the resource's failure.
    const HostedFile gone = gp::test::runTask(host.registerFile(picked, QStringLiteral("gone.png")));
    const QString goneUrl = host.urlOf(gone, QStringLiteral("127.0.0.1"));
    {
        ManualClock later(QDateTime::currentMSecsSinceEpoch() + 2 * FileHost::kLifetimeMs);
        ScopedClock scoped(later);
        host._gc();
    }
    screenB.order("m-gone", json{{"image", {{"area", "a1"}, {"url", goneUrl.toStdString()}}}});
    EXPECT_TRUE(waitUntil(
        [&] {
            for (const gptest::ReceivedMessage &message : screenB.observer.messages()) {
                const json event = json::parse(message.payload, nullptr, false);
                const json data = event.is_object() ? event.value("data", json()) : json();
                if (data.is_object() && data.value("name", "") == "resource"
                    && data.value("data", json()).value("id", "") == gone.id.toStdString())
                    return true;
            }
            return false;
        },
        20000))
        << screenB.devLog().toStdString();
    FileHost::resetInstance();
}

} // namespace

// The installed Console on the virtual display, online on a private mosquitto without any cloud:
// content orders published on the broker are answered there and show on screen through the real
// renderer, and after a restart the Console shows the area's saved content again.
#include "binding/src/device.h"
#include "base/run_log.h"
#include "platform/window_control.h"

#include "mosquitto_broker.h"
#include "mosquitto_peer.h"
#include "nginx_origin.h"
#include "child_leak_checks.h"
#include "qt_test_support.h"
#include "screen_pixels.h"

#include <QBuffer>
#include <QDateTime>
#include <QFile>
#include <QImage>
#include <QProcess>

#include <nlohmann/json.hpp>

#include <memory>

using gp::test::looksLike;
using gp::test::screenshot;
using gp::test::waitUntil;
using nlohmann::json;

inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace {

const std::string kDeviceId = "424242";
const std::string kDeviceKey = "ScreenRoad01";
const std::string kDeviceSecret = "7d1e0c55b2a94f3e8c6b1a2d3e4f5a6b";

// What the screen should show: these points in the colour, those not.
struct Look {
    QColor colour;
    QList<QPoint> inside;
    QList<QPoint> outside;
};

// Empty when the screenshot matches; otherwise the first point that does not.
QString mismatch(const QImage &shot, const Look &look)
{
    if (shot.isNull())
        return QStringLiteral("no screenshot");
    for (const QPoint &p : look.inside) {
        if (!looksLike(shot.pixel(p), look.colour, 10))
            return QStringLiteral("(%1,%2) is %3, not %4")
                .arg(p.x())
                .arg(p.y())
                .arg(QColor(shot.pixel(p)).name(), look.colour.name());
    }
    for (const QPoint &p : look.outside) {
        if (looksLike(shot.pixel(p), look.colour, 10))
            return QStringLiteral("(%1,%2) is %3 too").arg(p.x()).arg(p.y()).arg(look.colour.name());
    }
    return {};
}

// The paint follows the page load by a moment: polls until the screen matches; empty on success.
QString waitShown(const Look &look, int timeoutMs = 20000)
{
    QString last;
    waitUntil([&] { return (last = mismatch(screenshot(), look)).isEmpty(); }, timeoutMs);
    return last;
}

const QList<QPoint> kCorners{{8, 8}, {1911, 8}, {8, 1071}, {1911, 1071}};
const QList<QPoint> kMiddle{{960, 540}, {800, 500}, {1120, 580}};

// The whole area (all of the 1920x1080 screen) in one colour.
Look everywhere(QColor colour)
{
    return {colour, kCorners + kMiddle + QList<QPoint>{{960, 8}, {8, 540}}, {}};
}

QByteArray png(QSize size, QColor colour)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// A one-page document whose page is a rectangle filled with the colour; written by hand (no
// painter, no font) with its cross-reference offsets counted here.
QByteArray pdf(QColor colour)
{
    const QByteArray content = QStringLiteral("%1 %2 %3 rg 0 0 400 300 re f\n")
                                   .arg(colour.redF(), 0, 'f', 3)
                                   .arg(colour.greenF(), 0, 'f', 3)
                                   .arg(colour.blueF(), 0, 'f', 3)
                                   .toLatin1();
    const QList<QByteArray> objects{
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 300] /Contents 4 0 R >>",
        "<< /Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content + "endstream",
    };
    QByteArray out = "%PDF-1.4\n";
    QList<qsizetype> offsets;
    for (qsizetype i = 0; i < objects.size(); ++i) {
        offsets << out.size();
        out += QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const qsizetype xref = out.size();
    out += "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (qsizetype offset : offsets)
        out += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
    out += "trailer\n<< /Size " + QByteArray::number(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n"
           + QByteArray::number(xref) + "\n%%EOF\n";
    return out;
}

bool copyTree(const QString &from, const QString &to)
{
    QDir().mkpath(to);
    return QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), from + QStringLiteral("/."), to}) == 0;
}

bool writeJson(const QString &path, const json &value)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
           && file.write(QByteArray::fromStdString(value.dump())) > 0;
}

// The installed Console, its broker, its media origin and an observer on the broker, shared by
// every test of the binary (a Console start costs seconds).
class Road {
public:
    Road()
    {
        if (!broker.start())
            throw std::runtime_error("broker: " + broker.error());
        if (!observer.connect(broker.host(), broker.port(), "observer", "observer-pw"))
            throw std::runtime_error("observer cannot connect");
        if (!observer.subscribe(topic("order/client"), 1) || !observer.subscribe(topic("event/client"), 1))
            throw std::runtime_error("observer cannot subscribe");
        QFile::setPermissions(home.path(QStringLiteral("run")),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // The device library of the install, not one named from outside.
        qunsetenv("MORVANE_NATIVE_LIBRARY");
        if (!copyTree(qEnvironmentVariable("GP_BUILD_DIR") + QStringLiteral("/stage"),
                      home.path(QStringLiteral("app"))))
            throw std::runtime_error("cannot copy the stage tree");
        // An identity from an earlier registration and a private broker: the device goes online
        // without a cloud.
        const json stored = {{"mv.sys.device", kDeviceId},
                             {"mv.sys.key", kDeviceKey},
                             {"mv.sys.secret", kDeviceSecret},
                             {"mv.sys.pvt", "broker"},
                             {"mv.sys.broker_info", json{{"host", broker.host()}, {"port", broker.port()}}.dump()}};
        if (!writeJson(home.path(QStringLiteral("data/Morvane/") + MorvaneDevice::product().key
                                 + QStringLiteral("/storage.json")),
                       stored))
            throw std::runtime_error("cannot write the binding storage");
        // The areas open with the Console and show what they showed before.
        const json preferences = {{"tessary.reopenOnLaunch", true}, {"tessary.restoreOnLaunch", true}};
        if (!writeJson(home.path(QStringLiteral("config/Morvane/Glimmerpane/ui_preferences.json")), preferences))
            throw std::runtime_error("cannot write the preferences");
    }
    ~Road() { stopConsole(); }

    std::string topic(const char *kind) const
    {
        return "thing/" + MorvaneDevice::product().key.toStdString() + "/" + kDeviceKey + "/" + kind;
    }

    QString devLog() const
    {
        QFile file(home.path(QStringLiteral("app/console/logs/dev-")) + RunLog::_dayOf(QDateTime::currentDateTime())
                   + QStringLiteral(".log"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    // Waits for the text in the log written since the Console's latest start.
    bool logged(const QString &text, int timeoutMs = 15000) const
    {
        return waitUntil([&] { return devLog().indexOf(text, _logMark) >= 0; }, timeoutMs);
    }

    // Starts the Console and waits until its device is online on the broker.
    QString startConsole()
    {
        _logMark = devLog().size();
        console.setProcessChannelMode(QProcess::ForwardedChannels);
        console.start(home.path(QStringLiteral("app/console/Console")), {});
        if (!console.waitForStarted(10000))
            return QStringLiteral("the Console did not start");
        if (!logged(QStringLiteral("-> online"), 30000))
            return QStringLiteral("the device did not come online:\n") + devLog().mid(_logMark);
        return {};
    }

    // Closes the Console's window as a user would; true when the process ended by itself.
    bool closeConsole()
    {
        WindowControl::WindowId window = 0;
        waitUntil(
            [&] {
                window = WindowControl::x11().find(QStringLiteral("Glimmerpane"));
                if (!window)
                    window = WindowControl::x11().find(QStringLiteral("\u5149\u5e06"));
                return window != 0;
            },
            5000);
        if (!window)
            return false;
        WindowControl::x11().close(window);
        return console.waitForFinished(15000) && console.exitStatus() == QProcess::NormalExit
               && console.exitCode() == 0;
    }

    // Closed as a user would, so its renderers end with it; killed when that fails.
    void stopConsole()
    {
        if (console.state() != QProcess::NotRunning && !closeConsole()) {
            console.kill();
            console.waitForFinished(5000);
        }
    }

    // Events the device sent with that name ("online", "offline", ...).
    int events(const std::string &name) const
    {
        int count = 0;
        for (const gptest::ReceivedMessage &message : observer.messages()) {
            const json event = json::parse(message.payload, nullptr, false);
            count += message.topic == topic("event/client") && event.is_object() && event.contains("data")
                     && event["data"].is_object() && event["data"].value("name", "") == name;
        }
        return count;
    }

    // Publishes the order and waits for the device's answer to its mid; the answer's "data".
    json order(const std::string &mid, const json &data, int timeoutMs = 20000)
    {
        if (!observer.publish(topic("order/server"), json{{"mid", mid}, {"data", data}}.dump(), 1))
            return json{{"error", "publish failed"}};
        json answer;
        waitUntil(
            [&] {
                for (const gptest::ReceivedMessage &message : observer.messages()) {
                    const json reply = json::parse(message.payload, nullptr, false);
                    if (reply.is_object() && reply.value("mid", "") == mid) {
                        answer = reply.value("data", json());
                        return true;
                    }
                }
                return false;
            },
            timeoutMs);
        return answer;
    }

    gp::test::NginxOrigin origin;
    gptest::MosquittoBroker broker{{{kDeviceKey, kDeviceSecret}, {"observer", "observer-pw"}}};
    gptest::MosquittoPeer observer{"observer"};
    gp::test::TempHome home;
    QProcess console;

private:
    qsizetype _logMark = 0;
};

std::unique_ptr<Road> road;
std::string roadError;

class RoadEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        try {
            road = std::make_unique<Road>();
            roadError = road->startConsole().toStdString();
        } catch (const std::exception &error) {
            roadError = error.what();
        }
    }
    void TearDown() override { road.reset(); }
};

const bool roadRegistered = (::testing::AddGlobalTestEnvironment(new RoadEnvironment), true);

class ContentScreen : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(road && roadError.empty()) << roadError;
        if (road->console.state() == QProcess::NotRunning)
            GTEST_SKIP() << "the Console ended in an earlier test";
    }
};

struct OrderCase {
    const char *name;
    std::function<json(Road &)> data; // the order's "data"; may put media on the origin first
    Look look;
};

void PrintTo(const OrderCase &c, std::ostream *out)
{
    *out << c.name;
}

class ContentOrders : public ContentScreen, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(ContentOrders, AnsweredOnTheBrokerAndShownInTheArea)
{
    const OrderCase &c = GetParam();
    const json answer = road->order(std::string("m-") + c.name, c.data(*road));
    EXPECT_EQ(answer, json({{"ret", "ok"}})) << road->devLog().toStdString();
    EXPECT_EQ(waitShown(c.look), QString()) << c.name << " not on screen\n" << road->devLog().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Types, ContentOrders,
    ::testing::Values(
        // The text page fills the area with its background; the glyphs sit in the middle.
        OrderCase{"text",
                  [](Road &) {
                      return json{{"text", {{"area", "a1"}, {"content", "Hi"}, {"bg", "#1e6fd9"}}}};
                  },
                  {QColor(0x1e, 0x6f, 0xd9), kCorners + QList<QPoint>{{960, 40}, {40, 540}}, {}}},
        // An image smaller than the area sits in its middle at its own size, black around it.
        OrderCase{"image",
                  [](Road &r) {
                      r.origin.put("magenta.png", png(QSize(640, 360), QColor(220, 0, 200)).toStdString());
                      return json{{"image", {{"area", "a1"}, {"url", r.origin.url("magenta.png")}}}};
                  },
                  {QColor(220, 0, 200), {{641, 361}, {960, 540}, {1278, 718}}, {{639, 359}, {1281, 721}, {8, 8}}}},
        // pdf.js draws the page across the area's width: a filled landscape page covers it all.
        OrderCase{"document",
                  [](Road &r) {
                      r.origin.put("orange.pdf", pdf(QColor(240, 140, 20)).toStdString());
                      return json{{"document", {{"area", "a1"}, {"url", r.origin.url("orange.pdf")}}}};
                  },
                  everywhere(QColor(240, 140, 20))}),
    [](const ::testing::TestParamInfo<OrderCase> &info) { return std::string(info.param.name); });

// Closing the Console takes its renderers down; started again, it opens the area and shows the
// content saved under the area's key, built again from that key.
TEST_F(ContentScreen, RestartedConsoleShowsTheSavedContentAgain)
{
    const QColor green(30, 190, 60);
    road->origin.put("green.png", png(QSize(1920, 1080), green).toStdString());
    ASSERT_EQ(
        road->order("m-before-restart", json{{"image", {{"area", "a1"}, {"url", road->origin.url("green.png")}}}}),
        json({{"ret", "ok"}}));
    const Look shown = everywhere(green);
    ASSERT_EQ(waitShown(shown), QString());

    const int offlineBefore = road->events("offline");
    ASSERT_TRUE(road->closeConsole()) << "the Console did not end after its window closed";
    EXPECT_TRUE(waitUntil([&] { return !mismatch(screenshot(), shown).isEmpty(); }, 10000))
        << "the area is still on screen with the Console gone";
    // The device is not closed on the way out: its connection drops and the broker sends its will.
    EXPECT_TRUE(waitUntil([&] { return road->events("offline") > offlineBefore; }, 10000))
        << "the cloud was not told the screen went offline";

    ASSERT_EQ(road->startConsole(), QString());
    EXPECT_TRUE(road->logged(QStringLiteral("restore area=a1 url="))) << road->devLog().toStdString();
    EXPECT_EQ(waitShown(shown), QString()) << "the saved content did not come back\n" << road->devLog().toStdString();
}

// The device logs its broker connection and the orders it carries; its secret never reaches a log.
TEST_F(ContentScreen, DeviceSecretStaysOutOfTheLogs)
{
    ASSERT_TRUE(road->logged(QStringLiteral("-> online")));
    const QDir logs(road->home.path(QStringLiteral("app/console/logs")));
    const QStringList files = logs.entryList(QDir::Files);
    ASSERT_FALSE(files.isEmpty());
    for (const QString &name : files) {
        QFile file(logs.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_FALSE(file.readAll().contains(QByteArray::fromStdString(kDeviceSecret))) << name.toStdString();
    }
}

} // namespace

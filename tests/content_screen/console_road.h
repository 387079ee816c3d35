#pragma once
// The installed Console on the virtual display, online on a private mosquitto without any cloud, with
// an observer on the device's topics and a media origin; and what the screen shows, read from
// screenshots. Shared by the screen tests that drive a real Console.
#include "binding/src/device.h"
#include "base/run_log.h"
#include "platform/window_control.h"

#include "mosquitto_broker.h"
#include "mosquitto_peer.h"
#include "nginx_origin.h"
#include "qt_test_support.h"
#include "screen_pixels.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>

#include <nlohmann/json.hpp>

namespace gp::test::road {

using gp::test::looksLike;
using gp::test::screenshot;
using gp::test::waitUntil;
using nlohmann::json;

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

// A picture of that size in one colour, as PNG bytes.
inline QByteArray png(QSize size, QColor colour)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// The whole area (all of the 1920x1080 screen) in one colour.
Look everywhere(QColor colour)
{
    return {colour, kCorners + kMiddle + QList<QPoint>{{960, 8}, {8, 540}}, {}};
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
    // Extra preferences (without the "tessary." prefix) join the ones every road has.
    explicit Road(const json &extraPreferences = json::object())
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
        json preferences = {{"tessary.reopenOnLaunch", true}, {"tessary.restoreOnLaunch", true}};
        for (const auto &[key, value] : extraPreferences.items())
            preferences["tessary." + key] = value;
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

} // namespace gp::test::road

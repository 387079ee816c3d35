#pragma once
// The installed Console as a process, online on a private mosquitto without any cloud, with an
// observer on the device's reply and event topics. Tests publish orders on the broker and read the
// answers, the Console's log and its files.
#include "binding/src/device.h"
#include "base/run_log.h"
#include "platform/window_control.h"

#include "mosquitto_broker.h"
#include "mosquitto_peer.h"
#include "qt_test_support.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <nlohmann/json.hpp>

#include <map>
#include <stdexcept>

namespace gp::test {

inline bool writeJsonFile(const QString &path, const nlohmann::json &value)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
           && file.write(QByteArray::fromStdString(value.dump())) > 0;
}

class ConsoleRoad {
public:
    static constexpr const char *kDeviceId = "424242";
    static constexpr const char *kDeviceKey = "ScreenRoad01";
    static constexpr const char *kDeviceSecret = "7d1e0c55b2a94f3e8c6b1a2d3e4f5a6b";

    // preferences: the Console's preference file before its first start.
    explicit ConsoleRoad(const nlohmann::json &preferences)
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
        if (!copyStageTree(home.path(QStringLiteral("app"))))
            throw std::runtime_error("cannot copy the stage tree");
        // An identity from an earlier registration and a private broker: the device goes online
        // without a cloud.
        const nlohmann::json stored = {
            {"mv.sys.device", kDeviceId},
            {"mv.sys.key", kDeviceKey},
            {"mv.sys.secret", kDeviceSecret},
            {"mv.sys.pvt", "broker"},
            {"mv.sys.broker_info", nlohmann::json{{"host", broker.host()}, {"port", broker.port()}}.dump()}};
        if (!writeJsonFile(home.path(QStringLiteral("data/Morvane/") + MorvaneDevice::product().key
                                     + QStringLiteral("/storage.json")),
                           stored))
            throw std::runtime_error("cannot write the binding storage");
        if (!writeJsonFile(preferencesFile(), preferences))
            throw std::runtime_error("cannot write the preferences");
    }
    ~ConsoleRoad() { stopConsole(); }
    ConsoleRoad(const ConsoleRoad &) = delete;
    ConsoleRoad &operator=(const ConsoleRoad &) = delete;

    std::string topic(const char *kind) const
    {
        return "thing/" + MorvaneDevice::product().key.toStdString() + "/" + kDeviceKey + "/" + kind;
    }
    QString preferencesFile() const
    {
        return home.path(QStringLiteral("config/Morvane/Glimmerpane/ui_preferences.json"));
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

    // Starts the Console (the installed one unless another program is named) and waits until its
    // device is online on the broker.
    QString startConsole(const QStringList &arguments = {}, const QString &program = {})
    {
        _logMark = devLog().size();
        console.setProcessChannelMode(QProcess::ForwardedChannels);
        console.start(program.isEmpty() ? home.path(QStringLiteral("app/console/Console")) : program, arguments);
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
            const nlohmann::json event = nlohmann::json::parse(message.payload, nullptr, false);
            count += message.topic == topic("event/client") && event.is_object() && event.contains("data")
                     && event["data"].is_object() && event["data"].value("name", "") == name;
        }
        return count;
    }

    // Every answer on the order topic so far, by mid: its "data".
    std::map<std::string, nlohmann::json> answers() const
    {
        std::map<std::string, nlohmann::json> out;
        for (const gptest::ReceivedMessage &message : observer.messages()) {
            if (message.topic != topic("order/client"))
                continue;
            const nlohmann::json reply = nlohmann::json::parse(message.payload, nullptr, false);
            if (reply.is_object() && reply.contains("mid") && reply["mid"].is_string())
                out.emplace(reply["mid"].get<std::string>(), reply.value("data", nlohmann::json()));
        }
        return out;
    }

    // Publishes the order and waits for the device's answer to its mid; the answer's "data".
    nlohmann::json order(const std::string &mid, const nlohmann::json &data, int timeoutMs = 20000)
    {
        if (!observer.publish(topic("order/server"), nlohmann::json{{"mid", mid}, {"data", data}}.dump(), 1))
            return nlohmann::json{{"error", "publish failed"}};
        return answer(mid, timeoutMs);
    }
    // The answer's "data" to the mid, once it came; null when none came in time.
    nlohmann::json answer(const std::string &mid, int timeoutMs = 20000) const
    {
        nlohmann::json found;
        waitUntil(
            [&] {
                const auto all = answers();
                const auto it = all.find(mid);
                if (it == all.end())
                    return false;
                found = it->second;
                return true;
            },
            timeoutMs);
        return found;
    }

    gptest::MosquittoBroker broker{{{kDeviceKey, kDeviceSecret}, {"observer", "observer-pw"}}};
    gptest::MosquittoPeer observer{"observer"};
    TempHome home;
    QProcess console;

private:
    qsizetype _logMark = 0;
};

} // namespace gp::test

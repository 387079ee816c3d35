#pragma once
// What the Console window reads of the device service and asks of it. The window holds only this
// view; the device service's adapter fills it, so the pages never reach into the service itself.
#include "base/json.h"
#include "core/layout/area_layout.h"
#include "core/updates/application_edition.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <utility>

class AgentPluginStore;

class ConsoleServiceView : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // The cloud device id, 0 while there is none.
    virtual qint64 deviceId() const = 0;
    // "boot", a system state name ("loop", "online", "offline"), or "error".
    virtual QString status() const = 0;
    // The chosen LAN address (empty until known) and every LAN address of the machine.
    virtual QString lip() const = 0;
    virtual QStringList lanIps() const = 0;
    // Id and name of the remote whose order arrived within the last 30 seconds.
    virtual std::optional<std::pair<QString, QString>> activeRemote() const = 0;
    // The console ID, 0 when none.
    virtual qint64 benchId() const = 0;
    // "gateway", "broker" or empty (the cloud platform).
    virtual QString accessMode() const = 0;
    virtual bool anyAreaOpen() const = 0;
    // The service's in-memory log, newest last.
    virtual QStringList logs() const = 0;

    // The agent gateway's port (its first port while none runs) and the agents connected to it.
    virtual int agentPort() const { return 9770; }
    virtual int agentClientCount() const { return 0; }
    // Shows a demonstration of the agent workspace on the default area.
    virtual QCoro::Task<> previewAgentWorkspace() { co_return; }
    // The local plugin store the service owns; none while it has none.
    virtual AgentPluginStore *agentPluginStore() const { return nullptr; }
    // Opens the default area and shows the local plugin there.
    virtual QCoro::Task<> previewAgentPlugin(QString name);
    // Uploads a reviewed plugin record to the signed-in user's cloud plugins with a client of its
    // own; answers {"cloudId","cloudSlug","cloudVersion"}.
    virtual QCoro::Task<Json> syncAgentPlugin(Json record);

    // The private-network settings as stored: the access mode and its three records.
    struct PvtRecords {
        QString mode;
        Json broker = Json::object();
        Json gateway = Json::object();
        Json user = Json::object();
    };
    virtual PvtRecords readPvtConfig() const = 0;
    // Stores the records and the mode, then restarts the device; completes after the restart.
    virtual QCoro::Task<> applyPvtConfig(Json broker, Json gateway, QString mode, Json user) = 0;
    virtual bool isAreaOpen(const QString &area) const = 0;
    virtual QCoro::Task<> applyLayout(AreaLayout layout) = 0;
    virtual QCoro::Task<> openArea(QString area) = 0;
    virtual QCoro::Task<> closeArea(QString area) = 0;
    virtual QCoro::Task<> openAllAreas() = 0;
    // The number of cache files deleted when the cache was switched off.
    virtual QCoro::Task<std::optional<int>> setCacheEnabled(bool enabled) = 0;
    // Stores and publishes the cloud item "autorun".
    virtual QCoro::Task<> reportLocalConfig(bool autostart) = 0;
    // Sets the console ID and registers the device again.
    virtual QCoro::Task<> applyBenchId(uint32_t id) = 0;
    virtual QCoro::Task<> closeAllAreas() = 0;
    virtual QCoro::Task<> enterDisplay() = 0;
    virtual QCoro::Task<> setControlCodeEnabled(bool enabled) = 0;
    virtual QCoro::Task<> reportControlCode() = 0;
    // Whether the speech engine the settings select can speak; copies the engine setting to the queue.
    virtual QCoro::Task<bool> ttsReady() { co_return false; }
    virtual void applySpeechEngine() {}

    // Application updates: the check (an applicable edition is also handed to the update hook),
    // the accept that installs the pending edition and ends the Console, and the dismissal.
    virtual QCoro::Task<std::optional<ApplicationEdition>> checkApplicationUpdate() = 0;
    virtual QCoro::Task<> acceptApplicationUpdate() = 0;
    virtual void dismissApplicationUpdate() = 0;
    virtual void setUpdateHook(std::function<void(const ApplicationEdition &)> hook) = 0;

signals:
    void changed();
};

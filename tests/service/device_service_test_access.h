#pragma once
// The one way tests reach a device service's internal steps and state: orders handed in as the device
// would, the device in use, and the tables the checks read. Everything else goes through the
// service's public operations.
#include "core/service/device_service.h"

class DeviceServiceTestAccess {
public:
    explicit DeviceServiceTestAccess(DeviceService *service = nullptr) : _service(service) {}

    // An order as the device hands it over.
    void order(const QString &mid, const Json &payload) const { _service->_onOrder(mid, payload); }
    void rendererEvent(const QString &area, const Json &message) const { _service->_onRendererEvent(area, message); }
    void mediaError(const QString &url, const QString &reason) const { _service->_onMediaError(url, reason); }
    // A value of a configuration item written from afar.
    void configValue(const QString &name, const QString &value) const { _service->_applyConfigValue(name, value); }
    void log(const QString &tag, const QString &text) const { _service->_log(tag, text); }
    void reply(const QString &mid, const Json &reply) const { _service->_reply(mid, reply); }
    void reportEvent(const Json &event) const { _service->_reportEvent(event); }
    // A report a page of an area sent through its renderer.
    void userReport(const QString &area, const Json &report) const { _service->_onUserReport(area, report); }
    void syncEnv() const { _service->_syncEnv(); }
    void refreshArea(const QString &area) const { _service->_refreshArea(area); }
    void setRefreshInterval(const QString &area, qint64 seconds) const { _service->_setRefreshInterval(area, seconds); }
    QCoro::Task<DisplaySpec> materializeSpec(DisplaySpec spec, QString area) const
    {
        return _service->_materializeSpec(std::move(spec), std::move(area));
    }

    std::optional<DeviceService::Position> areaPos(const QString &area) const { return _service->_areaPos(area); }
    // An item's text form and value as the settings hold them now.
    std::pair<QString, Json> cfgForms(const QString &name) const { return _service->_cfgForms(name); }

    std::shared_ptr<MorvaneDevice> &device() const { return _service->_device; }
    const AreaSpecs &specs() const { return _service->_specs; }
    const QHash<QString, QTimer *> &refreshTimers() const { return _service->_refreshTimers; }
    const QHash<QString, QList<Json>> &areaQueues() const { return _service->_areaQueues; }
    const QHash<QString, QString> &cfgValues() const { return _service->_cfgValues; }
    QHash<QString, DeviceService::CfgSyncState> &cfgSync() const { return _service->_cfgSync; }
    // Values start saved whose report from the device library has not come back yet.
    const QHash<QString, QStringList> &startConfigSaves() const { return _service->_startConfigSaves; }
    Tts &tts() const { return *_service->_tts; }
    Bgm &bgm() const { return *_service->_bgm; }
    int &duckRestoreMs() const { return _service->duckRestoreMs; }
    const QHash<QString, int> &areaAudio() const { return _service->_areaAudio; }
    QHash<QString, std::shared_ptr<AgentReplySlot>> &agentReplies() const { return _service->_agents->_agentReplies; }
    // Mids of the most recent agent commands, oldest first.
    const QStringList &agentMids() const { return _service->_agents->_agentMids; }

private:
    DeviceService *_service;
};

/*
 * Implements the whole ConsoleServiceView interface on top of a DeviceService, including the
 * methods for which the base class has a default. Pages are given the base type, so they depend
 * neither on this class nor on the service.
 */
#pragma once
// The Console window's view of the running device service.
#include "display/console_service_view.h"

class AppConfig;
class DeviceService;

class DeviceServiceView : public ConsoleServiceView {
    Q_OBJECT
public:
    // Neither pointer may be null: the getters use the service, and the plugin sync the settings,
    // without a check.
    DeviceServiceView(DeviceService *service, AppConfig *config, QObject *parent = nullptr);

    qint64 deviceId() const override;
    QString status() const override;
    QString lip() const override;
    QStringList lanIps() const override;
    std::optional<std::pair<QString, QString>> activeRemote() const override;
    qint64 benchId() const override;
    QString accessMode() const override;
    bool anyAreaOpen() const override;
    QStringList logs() const override;
    // From here to the plugin sync, the real service replaces base defaults: a fixed port, no
    // clients, an empty demonstration, no store and refused plugin actions.
    int agentPort() const override;
    int agentClientCount() const override;
    QCoro::Task<> previewAgentWorkspace() override;
    AgentPluginStore *agentPluginStore() const override;
    QCoro::Task<> previewAgentPlugin(QString name) override;
    QCoro::Task<Json> syncAgentPlugin(Json record) override;

    PvtRecords readPvtConfig() const override;
    QCoro::Task<> applyPvtConfig(Json broker, Json gateway, QString mode, Json user) override;
    bool isAreaOpen(const QString &area) const override;
    QCoro::Task<> applyLayout(AreaLayout layout) override;
    QCoro::Task<> openArea(QString area) override;
    QCoro::Task<> closeArea(QString area) override;
    QCoro::Task<> openAllAreas() override;
    QCoro::Task<std::optional<int>> setCacheEnabled(bool enabled) override;
    QCoro::Task<> reportLocalConfig(bool autostart) override;
    QCoro::Task<> applyBenchId(uint32_t id) override;
    QCoro::Task<> closeAllAreas() override;
    QCoro::Task<> enterDisplay() override;
    QCoro::Task<> setControlCodeEnabled(bool enabled) override;
    QCoro::Task<> reportControlCode() override;
    QCoro::Task<bool> ttsReady() override;
    void applySpeechEngine() override;
    QCoro::Task<std::optional<ApplicationEdition>> checkApplicationUpdate() override;
    QCoro::Task<> acceptApplicationUpdate() override;
    void dismissApplicationUpdate() override;
    void setUpdateHook(std::function<void(const ApplicationEdition &)> hook) override;

private:
    // Not owned; the service has to outlive this view.
    DeviceService *_service;
    // Not owned either; used only to find the user's cloud token for syncAgentPlugin.
    AppConfig *_config;
};

/*
 * Connects the Console pages to the running DeviceService by passing their questions and requests
 * on to it and repeating its change signal. Most asynchronous methods are not coroutines
 * themselves: they return the service's own task, so its result and its exceptions reach the page
 * directly. The exception is the plugin sync, which bypasses the service and talks to the cloud
 * with a network client of its own.
 */
#include "display/device_service_view.h"

#include "core/plugins/agent_plugin_cloud.h"
#include "core/plugins/cloud_exchange.h"
#include "core/service/device_service.h"
#include "core/settings/app_config.h"

#include <QNetworkAccessManager>

DeviceServiceView::DeviceServiceView(DeviceService *service, AppConfig *config, QObject *parent)
    : ConsoleServiceView(parent), _service(service), _config(config)
{
    // Signal to signal: pages listen to the view alone and read the new values back through its
    // getters.
    connect(_service, &DeviceService::changed, this, &ConsoleServiceView::changed);
}

qint64 DeviceServiceView::deviceId() const
{
    return qint64(_service->deviceId());
}
QString DeviceServiceView::status() const
{
    return _service->status();
}
QString DeviceServiceView::lip() const
{
    return _service->lanIp();
}
QStringList DeviceServiceView::lanIps() const
{
    return _service->lanIps();
}
std::optional<std::pair<QString, QString>> DeviceServiceView::activeRemote() const
{
    return _service->activeRemote();
}
qint64 DeviceServiceView::benchId() const
{
    return qint64(_service->benchId());
}
QString DeviceServiceView::accessMode() const
{
    // The page's access mode is the service's private-network mode under another name.
    return _service->pvtMode();
}
bool DeviceServiceView::anyAreaOpen() const
{
    return _service->anyAreaOpen();
}
QStringList DeviceServiceView::logs() const
{
    return _service->logs();
}

ConsoleServiceView::PvtRecords DeviceServiceView::readPvtConfig() const
{
    const DeviceService::PvtConfig pvt = _service->readPvtConfig();
    // The order must follow the fields of PvtRecords: mode, broker, gateway, user. Three of them
    // are Json, so swapping two would still compile.
    return {pvt.mode, pvt.broker, pvt.gateway, pvt.user};
}
QCoro::Task<> DeviceServiceView::applyPvtConfig(Json broker, Json gateway, QString mode, Json user)
{
    // Here the mode stands third, between gateway and user, unlike in PvtRecords where it comes
    // first.
    return _service->applyPvtConfig(std::move(broker), std::move(gateway), std::move(mode), std::move(user));
}
bool DeviceServiceView::isAreaOpen(const QString &area) const
{
    return _service->isAreaOpen(area);
}
QCoro::Task<> DeviceServiceView::applyLayout(AreaLayout layout)
{
    return _service->applyLayout(std::move(layout));
}
QCoro::Task<> DeviceServiceView::openArea(QString area)
{
    return _service->openArea(std::move(area));
}
QCoro::Task<> DeviceServiceView::closeArea(QString area)
{
    return _service->closeArea(std::move(area));
}
QCoro::Task<> DeviceServiceView::openAllAreas()
{
    return _service->openAllAreas();
}
QCoro::Task<std::optional<int>> DeviceServiceView::setCacheEnabled(bool enabled)
{
    return _service->setCacheEnabled(enabled);
}
QCoro::Task<> DeviceServiceView::reportLocalConfig(bool autostart)
{
    return _service->reportLocalConfig(autostart);
}
QCoro::Task<> DeviceServiceView::applyBenchId(uint32_t id)
{
    return _service->applyBenchId(id);
}

QCoro::Task<> DeviceServiceView::closeAllAreas()
{
    return _service->closeAllAreas();
}
QCoro::Task<> DeviceServiceView::enterDisplay()
{
    return _service->enterDisplay();
}

QCoro::Task<> DeviceServiceView::setControlCodeEnabled(bool enabled)
{
    return _service->setControlCodeEnabled(enabled);
}
QCoro::Task<> DeviceServiceView::reportControlCode()
{
    return _service->reportControlCode();
}

int DeviceServiceView::agentPort() const
{
    return _service->agentPort();
}
int DeviceServiceView::agentClientCount() const
{
    return _service->agentClientCount();
}
QCoro::Task<> DeviceServiceView::previewAgentWorkspace()
{
    return _service->previewAgentWorkspace();
}
AgentPluginStore *DeviceServiceView::agentPluginStore() const
{
    // The service hands out a reference, so this is never null, while the base class answers null.
    return &_service->pluginStore();
}
QCoro::Task<> DeviceServiceView::previewAgentPlugin(QString name)
{
    return _service->previewAgentPlugin(std::move(name));
}
// This has to be a coroutine: the client and the cloud object live in its frame until the awaited
// sync ends. Returning the sync's task directly, as the methods around it do, would destroy both
// while the request was still running.
QCoro::Task<Json> DeviceServiceView::syncAgentPlugin(Json record)
{
    // A client for this sync alone, closed with it whatever the outcome.
    QNetworkAccessManager http;
    // The token is read from the settings store for each sync. The cloud object is declared after
    // the client it points to, so it is destroyed first.
    AgentPluginCloud cloud(&http, cloudUserToken(_config->store()));
    co_return co_await cloud.sync(std::move(record));
}
QCoro::Task<bool> DeviceServiceView::ttsReady()
{
    return _service->ttsReady();
}
void DeviceServiceView::applySpeechEngine()
{
    _service->applySpeechEngine();
}
QCoro::Task<std::optional<ApplicationEdition>> DeviceServiceView::checkApplicationUpdate()
{
    return _service->checkApplicationUpdate();
}
QCoro::Task<> DeviceServiceView::acceptApplicationUpdate()
{
    return _service->acceptApplicationUpdate();
}
void DeviceServiceView::dismissApplicationUpdate()
{
    _service->dismissApplicationUpdate();
}
void DeviceServiceView::setUpdateHook(std::function<void(const ApplicationEdition &)> hook)
{
    _service->setUpdateHook(std::move(hook));
}

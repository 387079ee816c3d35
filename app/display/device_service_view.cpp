#include "display/device_service_view.h"

#include "core/settings/app_config.h"
#include "core/service/device_service.h"

DeviceServiceView::DeviceServiceView(DeviceService *service, AppConfig *config, QObject *parent)
    : ConsoleServiceView(parent), _service(service), _config(config)
{
    connect(_service, &DeviceService::changed, this, &ConsoleServiceView::changed);
}

qint64 DeviceServiceView::deviceId() const
{
    return qint64(_service->deviceId());
}
QString DeviceServiceView::status() const
{
    return _service->status;
}
QString DeviceServiceView::lip() const
{
    return _service->lanIp;
}
QStringList DeviceServiceView::lanIps() const
{
    return _service->lanIps;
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

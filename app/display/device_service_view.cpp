#include "display/device_service_view.h"

#include "core/app_config.h"
#include "core/device_service.h"

DeviceServiceView::DeviceServiceView(DeviceService *service, AppConfig *config, QObject *parent)
    : ConsoleServiceView(parent), _service(service), _config(config)
{
    connect(_service, &DeviceService::changed, this, &ConsoleServiceView::changed);
}

qint64 DeviceServiceView::deviceId() const { return qint64(_service->deviceId()); }
QString DeviceServiceView::status() const { return _service->status; }
QString DeviceServiceView::lip() const { return _service->lanIp; }
QStringList DeviceServiceView::lanIps() const { return _service->lanIps; }
std::optional<std::pair<QString, QString>> DeviceServiceView::activeRemote() const { return _service->activeRemote(); }
qint64 DeviceServiceView::benchId() const { return qint64(_service->benchId()); }
// The service does not expose its private-network records yet: the badge names the cloud platform.
QString DeviceServiceView::accessMode() const { return QString(); }
bool DeviceServiceView::anyAreaOpen() const { return _service->anyAreaOpen(); }
QStringList DeviceServiceView::logs() const { return _service->logs(); }

QCoro::Task<> DeviceServiceView::closeAllAreas() { return _service->closeAllAreas(); }
QCoro::Task<> DeviceServiceView::enterDisplay() { return _service->enterDisplay(); }

QCoro::Task<> DeviceServiceView::setControlCodeEnabled(bool enabled)
{
    co_await _config->saveControlCode(enabled ? AppConfig::_newControlCode() : QString());
    _service->_log(QStringLiteral("APP"), enabled ? QStringLiteral("control code enabled") : QStringLiteral("control code disabled"));
}

QCoro::Task<> DeviceServiceView::reportControlCode()
{
    co_return;
}

// Web and control commands on one area: showing a page, answering a query, applying controls, and
// getting renderer commands to a renderer that may still be starting.
#include "core/service/device_service.h"

#include <QPointer>
#include <QTimer>

#include <climits>

#include "core/settings/app_config.h"
#include "base/coerce.h"
#include "core/renderer/ipc_server.h"
#include "core/content/plugin_host.h"
#include "core/renderer/renderer_manager.h"
#include "base/run_log.h"
#include "core/content/templates.h"

namespace {

QString cmdOf(const Json &command)
{
    const Json *cmd = jsonMember(command, "cmd");
    return cmd && cmd->is_string() ? qstr(*cmd) : QString();
}

const char *boolText(bool value)
{
    return value ? "true" : "false";
}

} // namespace

std::pair<std::optional<QString>, std::optional<QString>>
DeviceService::_execOnRenderer(const QString &area, const DeviceCommand &command, const QList<ControlCommand> &controls)
{
    const std::optional<Position> position = _areaPos(area);
    if (!position)
        return {QStringLiteral("no area ") + area, std::nullopt};

    std::optional<QString> reply;
    if (command.query) {
        const Json *content = jsonMember(_config->contents, area.toStdString().c_str());
        reply = content ? jsonText(*content) : QStringLiteral("{}");
    }

    if (command.spec) {
        const DisplaySpec &spec = *command.spec;
        const bool pageKey = spec.url.startsWith(QLatin1String("tpl://"));
        if (pageKey && !isPageKey(spec.url))
            return {QStringLiteral("invalid param: url"), std::nullopt};
        _setRefreshInterval(area, spec.interval);
        _evictIfNoCache(spec);
        _specs.set(area, spec);
        _config->contents[area.toStdString()] = spec.toContent();
        _guardTask(_config->saveContents());
        _reportContent(area);
        if (PluginHost::isPluginUrl(spec.url))
            _guardTask(_showPlugin(area, spec));
        else if (pageKey)
            _guardTask(_showPageKey(area, *position, spec));
        else
            _showDisplay(area, *position, spec);
    }

    for (const ControlCommand &control : controls) {
        if (const std::optional<QString> error = _execControl(area, control))
            return {error, std::nullopt};
    }
    return {std::nullopt, reply};
}

QCoro::Task<> DeviceService::_showDisplay(QString area, Position position, DisplaySpec spec)
{
    QPointer<DeviceService> self(this);
    co_await _renderers->showContent(area, RendererManager::rectOf(position));
    // A renderer that could not be started gets no display command.
    if (!self || !_renderers->hasRenderer(area))
        co_return;
    _sendOrQueue(area, Json{{"cmd", "display"}, {"spec", spec.toContent()}});
}

QCoro::Task<> DeviceService::_showPageKey(QString area, Position position, DisplaySpec spec)
{
    // A page key is shown as its page, built and served like a content order's; the area keeps the key.
    QPointer<DeviceService> self(this);
    const DisplaySpec page = co_await _materializeSpec(spec, area);
    if (self && page.url != spec.url)
        co_await _showDisplay(area, position, spec.copyWith(page.url));
}

std::optional<QString> DeviceService::_execControl(const QString &area, const ControlCommand &control)
{
    const std::optional<QString> type = _areaContentType(area);
    if (!_controlApplies(control.action, type))
        return QStringLiteral("unsupported");
    if (*type == QLatin1String("video") && control.action == ControlAction::fit) {
        const bool known =
            control.value && control.value->is_string() && (*control.value == "contain" || *control.value == "cover");
        if (!known)
            return QStringLiteral("invalid param: fit");
    }
    if (control.action == ControlAction::interval) {
        const std::optional<qint64> seconds = control.value ? coerceInt(*control.value) : std::nullopt;
        _setRefreshInterval(area, seconds.value_or(0));
        return std::nullopt;
    }
    const Json value = control.value ? *control.value : Json();
    const std::string word = controlActionWord(control.action).toStdString();
    const bool toRenderer = *type == QLatin1String("url") || *type == QLatin1String("plugin")
                            || (control.action == ControlAction::reset && *type == QLatin1String("document"));
    if (!toRenderer) {
        Json page{{"cmd", word}, {"value", value}};
        if (control.delta)
            page["delta"] = true;
        _sendToPage(area, page);
        return std::nullopt;
    }
    Json command{{"cmd", "control"}, {"action", word}, {"value", value}};
    if (control.delta)
        command["delta"] = true;
    _sendOrQueue(area, command);
    return std::nullopt;
}

bool DeviceService::_controlApplies(ControlAction action, const std::optional<QString> &type)
{
    if (!type)
        return false;
    const auto in = [&](std::initializer_list<const char *> types) {
        for (const char *t : types)
            if (*type == QLatin1String(t))
                return true;
        return false;
    };
    switch (action) {
    case ControlAction::scroll:
    case ControlAction::scrollX:
    case ControlAction::scrollY: return in({"url", "text", "document", "plugin"});
    case ControlAction::zoom: return in({"image", "document"});
    case ControlAction::pan: return in({"image"});
    case ControlAction::fit: return in({"image", "video"});
    case ControlAction::size:
    case ControlAction::padding: return in({"text"});
    case ControlAction::page: return in({"document"});
    case ControlAction::volume:
    case ControlAction::seek:
    case ControlAction::play:
    case ControlAction::pause:
    case ControlAction::stop:
    case ControlAction::toggle: return in({"video", "audio"});
    case ControlAction::back:
    case ControlAction::forward:
    case ControlAction::refresh:
    case ControlAction::interval: return in({"url"});
    case ControlAction::reset: return true;
    case ControlAction::send: return in({"url", "plugin", "agent", "custom"});
    case ControlAction::clear:
    case ControlAction::unknown: return false;
    }
    return false;
}

std::optional<QString> DeviceService::_areaContentType(const QString &area) const
{
    const Json *content = jsonMember(_config->contents, area.toStdString().c_str());
    const Json *urlValue = content ? jsonMember(*content, "url") : nullptr;
    if (!urlValue || !urlValue->is_string())
        return std::nullopt;
    const QString url = qstr(*urlValue);
    if (url.isEmpty())
        return std::nullopt;
    if (PluginHost::isPluginUrl(url))
        return QStringLiteral("plugin");
    if (!url.startsWith(QLatin1String("tpl://")))
        return QStringLiteral("url");
    const std::optional<ContentKeyParts> key = splitContentKey(url);
    if (!key || key->type.isEmpty())
        return std::nullopt;
    return key->type;
}

void DeviceService::_sendOrQueue(const QString &area, const Json &command)
{
    IpcServer *ipc = _renderers->ipc();
    if (ipc->hasRenderer(area)) {
        const bool ok = ipc->send(area, command);
        RunLog::writeDev(
            QStringLiteral("[APP] ipc direct area=%1 cmd=%2 ok=%3").arg(area, cmdOf(command), boolText(ok)));
        return;
    }
    _areaQueues[area].append(command);
    RunLog::writeDev(QStringLiteral("[APP] ipc queue area=%1 cmd=%2").arg(area, cmdOf(command)));
}

void DeviceService::_sendToPage(const QString &area, const Json &pageCommand)
{
    _renderers->ipc()->send(area, Json{{"cmd", "control"}, {"action", "send"}, {"value", pageCommand}});
}

void DeviceService::_clearRefreshTimers()
{
    for (QTimer *timer : std::as_const(_refreshTimers)) {
        timer->stop();
        timer->deleteLater();
    }
    _refreshTimers.clear();
}

void DeviceService::_setRefreshInterval(const QString &area, qint64 seconds)
{
    if (QTimer *old = _refreshTimers.take(area)) {
        old->stop();
        old->deleteLater();
    }
    if (seconds <= 0)
        return;
    auto *timer = new QTimer(this);
    timer->setInterval(int(std::min<qint64>(seconds, INT_MAX / 1000) * 1000));
    connect(timer, &QTimer::timeout, this, [this, area] { _refreshArea(area); });
    timer->start();
    _refreshTimers.insert(area, timer);
}

void DeviceService::_refreshArea(const QString &area)
{
    if (_areaContentType(area) != QStringLiteral("url")) {
        _setRefreshInterval(area, 0);
        return;
    }
    // While no renderer is bound, one waiting refresh is as good as many: the queue does not grow
    // with every tick.
    const Json refresh{{"cmd", "control"}, {"action", "refresh"}, {"value", ""}};
    if (!_renderers->ipc()->hasRenderer(area) && _areaQueues.value(area).contains(refresh))
        return;
    _execControl(area, ControlCommand{ControlAction::refresh, Json(""), false});
}

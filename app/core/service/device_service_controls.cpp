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

// The command's name for log lines, empty if it has none or it is not a string.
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

// Runs a parsed order on its areas in turn and sends one answer for all. It stops at the first
// area that fails, and areas handled before that keep their change. All arguments are taken by
// value because they are used after suspension, when the dispatcher's variables no longer exist.
QCoro::Task<> DeviceService::_runOnRenderers(QString mid, QStringList areas, DeviceCommand command,
                                             QList<ControlCommand> controls)
{
    QPointer<DeviceService> self(this);
    // A page key's page is built first: one that cannot be built answers the order, and nothing of
    // the areas changes.
    QHash<QString, DisplaySpec> pages;
    if (command.spec && command.spec->url.startsWith(QLatin1String("tpl://")) && isPageKey(command.spec->url)) {
        for (const QString &area : std::as_const(areas)) {
            // An unknown area ends the building, since the second loop stops there too and gives
            // the error. With areas A, X and B where X is unknown, only A's page is built, A is
            // shown, and the answer is "area X: no area X".
            if (!_areaPos(area))
                break;
            pages.insert(area, co_await _buildPage(*command.spec, area));
            if (!self)
                co_return;
        }
    }

    std::optional<QString> error;
    std::optional<QString> firstReply;
    bool shown = false;
    for (const QString &area : std::as_const(areas)) {
        const auto page = pages.constFind(area);
        // The second part of the result is a reply text, set only for queries. The built page is
        // handed over separately, so the area can save the key while its renderer gets the page's
        // url.
        auto [areaError, reply] =
            _execOnRenderer(area, command, controls, page == pages.constEnd() ? std::nullopt : std::optional(*page));
        // Noted before the error check, so areas shown ahead of a failing one are still written to
        // disk.
        if (command.spec && !areaError)
            shown = true;
        if (areaError) {
            error = areas.size() > 1 ? QStringLiteral("area ") + area + QStringLiteral(": ") + *areaError : *areaError;
            break;
        }
        // An order has one answer, so with several areas a query returns the content of the first.
        if (reply && !firstReply)
            firstReply = reply;
    }
    // The answer waits for the contents on disk: a shown content that the next start would not
    // restore is a failure.
    if (shown)
        co_await _config->saveContents();
    if (!self)
        co_return;
    if (error)
        _replyError(mid, *error);
    else
        _reply(mid, firstReply ? *firstReply : jsonText(Json{{"ret", "ok"}}));

    // Gathered only for the log line, which names the controls as they were given in the order.
    QStringList names;
    for (const auto &[name, value] : command.controls.items())
        names << QString::fromStdString(name);
    const QString url = command.spec    ? command.spec->url
                        : command.query ? QStringLiteral("query")
                                        : QStringLiteral("-");
    _log(QStringLiteral("APP"), QStringLiteral("order area=") + areas.join(u',') + QStringLiteral(" url=") + url
                                    + QStringLiteral(" commands=") + names.join(u',') + QStringLiteral(" -> ")
                                    + (error ? *error : QStringLiteral("ok")));
}

// Applies one area's share of an order: query, then content, then controls. Returns an error or,
// for a query, a reply. The order of these parts matters: a query answers with the content from
// before this order, and controls are checked against the content this order has just set.
std::pair<std::optional<QString>, std::optional<QString>>
DeviceService::_execOnRenderer(const QString &area, const DeviceCommand &command, const QList<ControlCommand> &controls,
                               const std::optional<DisplaySpec> &page)
{
    const std::optional<Position> position = _areaPos(area);
    if (!position)
        return {QStringLiteral("no area ") + area, std::nullopt};

    std::optional<QString> reply;
    if (command.query) {
        // The saved content is returned as it stands, and an area without one answers with an
        // empty object.
        const Json *content = jsonMember(_config->contents, area.toStdString().c_str());
        reply = content ? jsonText(*content) : QStringLiteral("{}");
    }

    if (command.spec) {
        const DisplaySpec &spec = *command.spec;
        const bool pageKey = spec.url.startsWith(QLatin1String("tpl://"));
        // Checked before the timer, the saved content or the event are touched, so a malformed key
        // leaves the area as it was.
        if (pageKey && !isPageKey(spec.url))
            return {QStringLiteral("invalid param: url"), std::nullopt};
        // Replaces the area's timer. An interval of 0 removes it. An interval control in the same
        // order runs later and overrides this value.
        _setRefreshInterval(area, spec.interval);
        _evictIfNoCache(spec);
        _specs.set(area, spec);
        // For a page key, the key itself is saved here. The url of the built page goes only to the
        // renderer below.
        _config->contents[area.toStdString()] = spec.toContent();
        _reportContent(area);
        if (PluginHost::isPluginUrl(spec.url))
            _guardTask(_showPlugin(area, spec));
        else if (page)
            _guardTask(_showDisplay(area, *position, spec.copyWith(page->url)));
        else
            _showDisplay(area, *position, spec);
    }

    for (const ControlCommand &control : controls) {
        // The first control that fails ends the area's work. Controls before it have already been
        // sent and are not taken back.
        if (const std::optional<QString> error = _execControl(area, control))
            return {error, std::nullopt};
    }
    return {std::nullopt, reply};
}

// Gets a renderer for the area, placed at the given position, and sends it the spec. Also used by
// _showPlugin and _applyDisplay, which pass a spec whose url is already local.
QCoro::Task<> DeviceService::_showDisplay(QString area, Position position, DisplaySpec spec)
{
    QPointer<DeviceService> self(this);
    co_await _renderers->showContent(area, RendererManager::rectOf(position));
    // A renderer that could not be started gets no display command.
    if (!self || !_renderers->hasRenderer(area))
        co_return;
    // The manager having a renderer does not mean it is connected yet, so the command may have to
    // wait in the queue.
    _sendOrQueue(area, Json{{"cmd", "display"}, {"spec", spec.toContent()}});
}

// Applies one control to whatever the area shows now. Returns an error text, or nullopt once the
// command has been handed on. It takes one of three ways: a timer in this service, a command to
// the renderer, or a message to the page inside it.
std::optional<QString> DeviceService::_execControl(const QString &area, const ControlCommand &control)
{
    const std::optional<QString> type = _areaContentType(area);
    // _controlApplies refuses an area with no known type, so the type can be dereferenced from
    // here on.
    if (!_controlApplies(control.action, type))
        return QStringLiteral("unsupported");
    if (*type == QLatin1String("video") && control.action == ControlAction::fit) {
        const bool known =
            control.value && control.value->is_string() && (*control.value == "contain" || *control.value == "cover");
        if (!known)
            return QStringLiteral("invalid param: fit");
    }
    // Refreshing is timed in this service, so the renderer is not told. A missing or unreadable
    // value counts as 0 and stops the timer.
    if (control.action == ControlAction::interval) {
        const std::optional<qint64> seconds = control.value ? coerceInt(*control.value) : std::nullopt;
        _setRefreshInterval(area, seconds.value_or(0));
        return std::nullopt;
    }
    // A control without a value is sent with a JSON null, so the "value" member is present in
    // either message.
    const Json value = control.value ? *control.value : Json();
    const std::string word = controlActionWord(control.action).toStdString();
    // Web pages and plugins are controlled by the renderer. The other types are pages built from
    // templates and get the command themselves, except that a document's reset also goes to the
    // renderer. So scroll on "url" goes to the renderer, while scroll on "text" goes to the page.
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

// The table of which control works on which content type. An area without a type takes none, not
// even reset, which is otherwise accepted for every type. A new action needs a case here, or it
// falls to the final return and is refused.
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

// Works out an area's type from the url of its saved content. A plugin url gives "plugin", a page
// key gives the type inside the key, and other urls give "url". Nullopt means nothing is saved,
// the url is empty or not text, or the key has no type.
std::optional<QString> DeviceService::_areaContentType(const QString &area) const
{
    const Json *content = jsonMember(_config->contents, area.toStdString().c_str());
    const Json *urlValue = content ? jsonMember(*content, "url") : nullptr;
    if (!urlValue || !urlValue->is_string())
        return std::nullopt;
    const QString url = qstr(*urlValue);
    if (url.isEmpty())
        return std::nullopt;
    // Plugin urls are tested first, since the next test would class them as ordinary web pages.
    if (PluginHost::isPluginUrl(url))
        return QStringLiteral("plugin");
    if (!url.startsWith(QLatin1String("tpl://")))
        return QStringLiteral("url");
    const std::optional<ContentKeyParts> key = splitContentKey(url);
    if (!key || key->type.isEmpty())
        return std::nullopt;
    return key->type;
}

// Sends a command to a connected renderer, or appends it to the area's queue while none is
// connected. The queue keeps the order of arrival, so a display command stays ahead of the
// controls that follow it.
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

// Wraps a message for the page in a "send" control, which the renderer receives. Unlike
// _sendOrQueue this does not queue. Plugin calls from _deliverPluginCall also go through here.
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

// Gives an area a single refresh timer, replacing the one it had. Zero or negative seconds just
// remove the old one.
void DeviceService::_setRefreshInterval(const QString &area, qint64 seconds)
{
    if (QTimer *old = _refreshTimers.take(area)) {
        old->stop();
        // This can run inside the old timer's own timeout, through _refreshArea. Deleting at once
        // would destroy the timer, and the lambda holding the area name, while both are still in
        // use.
        old->deleteLater();
    }
    if (seconds <= 0)
        return;
    auto *timer = new QTimer(this);
    // The interval is kept in milliseconds in an int, so seconds are capped at 2147483 before
    // multiplying, which gives 2147483000 and still fits.
    timer->setInterval(int(std::min<qint64>(seconds, INT_MAX / 1000) * 1000));
    connect(timer, &QTimer::timeout, this, [this, area] { _refreshArea(area); });
    timer->start();
    _refreshTimers.insert(area, timer);
}

// Runs on every tick of an area's timer. If the area no longer shows a web page, the timer removes
// itself.
void DeviceService::_refreshArea(const QString &area)
{
    if (_areaContentType(area) != QStringLiteral("url")) {
        _setRefreshInterval(area, 0);
        return;
    }
    // While no renderer is bound, one waiting refresh is as good as many: the queue does not grow
    // with every tick.
    const Json refresh{{"cmd", "control"}, {"action", "refresh"}, {"value", ""}};
    // The comparison covers the whole object, so the refresh above must have the same members and
    // values as the one _execControl builds, which has no "delta" here. Reading with value() also
    // avoids creating an empty queue for the area.
    if (!_renderers->ipc()->hasRenderer(area) && _areaQueues.value(area).contains(refresh))
        return;
    _execControl(area, ControlCommand{ControlAction::refresh, Json(""), false});
}

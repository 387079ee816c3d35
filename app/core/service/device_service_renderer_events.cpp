// What the service does with the events of a bound renderer connection.
#include "core/service/device_service.h"

#include "core/service/display_controller.h"
#include "core/renderer/ipc_server.h"
#include "core/content/media_cache.h"
#include "core/renderer/renderer_manager.h"
#include "base/run_log.h"
#include "l10n/s.h"

namespace {

// A member that is missing or holds another type reads as an empty string, so callers compare or
// print the result without a check of their own.
QString textMember(const Json &message, const char *key)
{
    const Json *value = jsonMember(message, key);
    return value && value->is_string() ? qstr(*value) : QString();
}

// Returns a copy; a missing member becomes JSON null, so messages built from it still carry the
// key.
Json memberOrNull(const Json &message, const char *key)
{
    const Json *value = jsonMember(message, key);
    return value ? *value : Json();
}

} // namespace

// Picks the handler by the text in "event". An unknown or missing event matches no branch and is
// dropped without a log line or an answer.
void DeviceService::_onRendererEvent(const QString &area, const Json &message)
{
    const QString event = textMember(message, "event");
    if (event == QLatin1String("ui_ready")) {
        _flushRenderer(area);
    } else if (event == QLatin1String("restore_console")) {
        // The callback is optional; while none is set the event does nothing.
        if (onRestoreConsole)
            onRestoreConsole();
    } else if (event == QLatin1String("audio_state")) {
        const Json *playing = jsonMember(message, "playing");
        // Only a literal true counts as playing. A missing flag, or a value such as 1 or "true",
        // is taken as a stop.
        _onAreaAudioState(area, playing && playing->is_boolean() && playing->get<bool>());
    } else if (event == QLatin1String("display_done") || event == QLatin1String("display_fail")) {
        _log(QStringLiteral("APP"),
             QStringLiteral("renderer ") + area + u' ' + event + u' ' + textMember(message, "msg"));
    } else if (event == QLatin1String("cache_delete")) {
        const Json *resources = jsonMember(message, "resources");
        // Without a resource array nothing is deleted.
        if (!resources || !resources->is_array())
            return;
        for (const Json &resource : *resources) {
            const Json *url = jsonMember(resource, "url");
            // One malformed entry is skipped and the rest of the list is still worked through.
            if (!url || !url->is_string())
                continue;
            // Only ".html" is passed on; any other extension, or none, reaches the cache as an
            // empty string.
            const QString extension =
                textMember(resource, "extension") == QLatin1String(".html") ? QStringLiteral(".html") : QString();
            MediaCache::removeEntry(qstr(*url), area, extension);
        }
    } else if (event == QLatin1String("custom")) {
        _reportEvent(Json{{"name", "custom"}, {"area", area.toStdString()}, {"data", memberOrNull(message, "data")}});
    } else if (event == QLatin1String("user_report")) {
        _onUserReport(area, message);
    }
}

// Brings a renderer that has just reported its page ready up to date. Environment, cache switch
// and title go out before the queued commands, so content orders find the settings they run under
// already delivered.
void DeviceService::_flushRenderer(const QString &area)
{
    // Taking the queue also removes it, so a later ui_ready of the same area does not replay these
    // commands.
    const QList<Json> pending = _areaQueues.take(area);
    RunLog::writeDev(QStringLiteral("[APP] renderer %1 ui_ready, flush %2").arg(area).arg(pending.size()));
    _renderers->rendererReady(area);
    IpcServer *ipc = _renderers->ipc();
    // The environment fields sit beside "cmd" in one flat object, for example
    // {"cmd":"env","deviceId":0,"bench":0,"version":...}.
    Json env{{"cmd", "env"}};
    for (const auto &[key, value] : _display->env.items())
        env[key] = value;
    ipc->send(area, env);
    ipc->send(area, Json{{"cmd", "cache"}, {"enabled", MediaCache::enabled}});
    pushRendererTitle(area);
    for (const Json &command : pending) {
        const bool ok = ipc->send(area, command);
        const Json *cmd = jsonMember(command, "cmd");
        RunLog::writeDev(QStringLiteral("[APP] ipc flush area=%1 cmd=%2 ok=%3")
                             .arg(area, cmd && cmd->is_string() ? qstr(*cmd) : QString(), ok ? "true" : "false"));
    }
}

// Passes an interaction on by one of two routes, each with its own limit, and answers the renderer
// either way.
void DeviceService::_onUserReport(const QString &area, const Json &message)
{
    const Json data = memberOrNull(message, "data");
    // The id is echoed in report_result to tie the answer to its request; a request without one
    // gets null back.
    const Json id = memberOrNull(message, "id");
    IpcServer *ipc = _renderers->ipc();
    if (const Json *source = jsonMember(data, "source"); source && *source == "agent") {
        // Interactions on the agent workspace go to the agents only, within their own limit.
        const bool sent = _agents->reportInteraction(area, data);
        ipc->send(area, Json{{"cmd", "report_result"}, {"id", id}, {"ok", sent}});
        if (!sent)
            _log(QStringLiteral("APP"), QStringLiteral("report rate limited (area=") + area + u')');
        // Ends here, so an agent interaction neither uses up _reportLimiter nor becomes a "user"
        // event.
        return;
    }
    // One permit is taken per report; when none is left the report is dropped, not kept for later,
    // and the renderer gets ok=false.
    const bool allowed = _reportLimiter.tryAcquire();
    if (allowed)
        _reportEvent(Json{{"name", "user"}, {"area", area.toStdString()}, {"data", data}});
    ipc->send(area, Json{{"cmd", "report_result"}, {"id", id}, {"ok", allowed}});
    if (!allowed)
        _log(QStringLiteral("APP"), QStringLiteral("report rate limited (area=") + area + u')');
}

// The title is looked up at each call, so another push after a change of language sends the new
// wording.
void DeviceService::pushRendererTitle(const QString &area)
{
    _renderers->ipc()->send(area, Json{{"cmd", "title"}, {"title", S::displayAreaTitle(area).toStdString()}});
}

void DeviceService::pushRendererTitles()
{
    const QStringList names = _renderers->rendererNames();
    for (const QString &name : names)
        pushRendererTitle(name);
}

// The content helpers that area and control orders share: saved contents read back into specs,
// the targets of a screen order, the content event, and cloud plugin pages.
#include "core/device_service.h"

#include <QPointer>

#include "core/app_config.h"
#include "core/coerce.h"
#include "core/display_controller.h"
#include "core/failure.h"
#include "core/media_cache.h"
#include "core/plugin_host.h"
#include "core/renderer_manager.h"

// A non-empty string "url" is the one thing required; without it there is no spec. The members
// after it, the interval apart, are taken if their JSON type fits and skipped otherwise, so one
// bad member leaves the spec's default in place and does not lose the content.
std::optional<DisplaySpec> DeviceService::_specFromContent(const Json &content)
{
    const Json *url = jsonMember(content, "url");
    if (!url || !url->is_string() || url->get_ref<const std::string &>().empty())
        return std::nullopt;
    DisplaySpec spec;
    spec.url = qstr(*url);
    // An empty method counts as absent; "post" is stored as "POST".
    if (const Json *method = jsonMember(content, "method"); method && method->is_string() && !method->get_ref<const std::string &>().empty())
        spec.method = qstr(*method).toUpper();
    if (const Json *data = jsonMember(content, "data"); data && data->is_string())
        spec.data = qstr(*data);
    if (const Json *cookie = jsonMember(content, "cookie"); cookie && cookie->is_string())
        spec.cookie = qstr(*cookie);
    if (const Json *header = jsonMember(content, "header"); header && header->is_object()) {
        // A value that is not a string goes in as its JSON text, so the number 5 becomes "5".
        for (const auto &[key, value] : header->items())
            spec.header.append({QString::fromStdString(key), value.is_string() ? qstr(value) : jsonText(value)});
    }
    if (const Json *vars = jsonMember(content, "vars"); vars && vars->is_object())
        spec.vars = *vars;
    // A value that cannot be read as an integer gives 0; an absent member leaves the spec's
    // default.
    if (const Json *interval = jsonMember(content, "interval"))
        spec.interval = coerceInt(*interval).value_or(0);
    return spec;
}

QCoro::Task<DisplaySpec> DeviceService::_materializeSpec(DisplaySpec spec, QString area)
{
    Q_UNUSED(area);
    if (!spec.url.startsWith(QLatin1String("tpl://")))
        co_return spec;
    // Pages are built again from their key by the content orders; until those are part of this
    // service the key cannot be rebuilt, and the restore goes on with the key itself.
    _log(QStringLiteral("APP"), QStringLiteral("tpl restore failed: ") + spec.url
                                    + QStringLiteral(" Exception: content pages are not available"));
    co_return spec;
}

// A named area must be in the layout, or the order fails with a FormatError. With no area named,
// the order goes to every area in layout order.
QStringList DeviceService::_targets(const ScreenCommand &command) const
{
    if (command.area) {
        if (!_areaPos(*command.area))
            throw FormatError(QStringLiteral("no area ") + *command.area);
        return {*command.area};
    }
    QStringList names;
    for (const AreaDef &area : _config->layout.areas)
        names << area.name;
    return names;
}

void DeviceService::_reportContent(const QString &area, bool cleared)
{
    // A cleared area, or one without a known content type, is reported with an empty type.
    const QString type = cleared ? QString() : _areaContentType(area).value_or(QString());
    _reportEvent(Json{{"name", "content"}, {"data", Json{{"area", area.toStdString()}, {"type", type.toStdString()}}}});
}

void DeviceService::_evictIfNoCache(const DisplaySpec &spec)
{
    if (!spec.cache)
        MediaCache::removeEntry(spec.url);
}

QCoro::Task<> DeviceService::_showPlugin(QString area, DisplaySpec spec)
{
    // The download can outlast this service, so the guard is tested right after the wait, before
    // any member is used. The area and spec are by-value parameters and live in the coroutine's
    // frame.
    QPointer<DeviceService> self(this);
    const Json *id = jsonMember(_display->env, "deviceId");
    const QString client = id ? jsonText(*id) : QStringLiteral("0");
    const std::optional<QString> local = co_await PluginHost::ensure(spec.url, client, area);
    if (!self)
        co_return;
    if (!local) {
        _log(QStringLiteral("APP"), QStringLiteral("plugin download failed: ") + spec.url);
        co_return;
    }
    // Looked up after the download, because the layout may have changed meanwhile; an area without
    // a position shows nothing.
    if (const std::optional<Position> position = _areaPos(area))
        co_await _showDisplay(area, *position, spec.copyWith(*local));
}

void DeviceService::_onContentCommand(const QString &mid, const QString &type, const Json &value)
{
    Q_UNUSED(type);
    Q_UNUSED(value);
    _replyError(mid, QStringLiteral("content orders are not available"));
}

void DeviceService::_onCacheOrder(const QString &mid, const Json &value)
{
    Q_UNUSED(value);
    _replyError(mid, QStringLiteral("cache orders are not available"));
}

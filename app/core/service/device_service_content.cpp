// Content and cache orders, and the content helpers that area and control orders share: saved
// contents read back into specs, pages built again from their key, the content event, plugin pages.
#include "core/service/device_service.h"

#include <QPointer>

#include "core/settings/app_config.h"
#include "core/commands/cache_command.h"
#include "base/coerce.h"
#include "core/service/display_controller.h"
#include "base/failure.h"
#include "core/renderer/ipc_server.h"
#include "core/content/local_server.h"
#include "core/content/media_cache.h"
#include "core/content/plugin_host.h"
#include "core/renderer/renderer_manager.h"
#include "core/content/templates.h"

#include <algorithm>
#include <climits>

// A copy that cannot be deleted is logged and never fails the order that asked for it.
void DeviceService::_removeCachedCopy(const QString &url, const QString &area)
{
    try {
        MediaCache::removeEntry(url, area);
    } catch (...) {
        _log(QStringLiteral("APP"), QStringLiteral("background work failed: ") + failureText(std::current_exception()));
    }
}

// Reads a content object, as written by toContent, back into a spec. A missing, non-string or
// empty url gives nullopt, because nothing could be shown from it. Every other member is optional:
// one that is absent or of the wrong JSON type is skipped and the spec keeps its default for that
// field.
std::optional<DisplaySpec> DeviceService::_specFromContent(const Json &content)
{
    const Json *url = jsonMember(content, "url");
    if (!url || !url->is_string() || url->get_ref<const std::string &>().empty())
        return std::nullopt;
    DisplaySpec spec;
    spec.url = qstr(*url);
    // The method is stored in upper case, so a saved "post" comes back as "POST". An empty method
    // counts as absent and leaves the default.
    if (const Json *method = jsonMember(content, "method");
        method && method->is_string() && !method->get_ref<const std::string &>().empty())
        spec.method = qstr(*method).toUpper();
    if (const Json *data = jsonMember(content, "data"); data && data->is_string())
        spec.data = qstr(*data);
    if (const Json *cookie = jsonMember(content, "cookie"); cookie && cookie->is_string())
        spec.cookie = qstr(*cookie);
    // Header values go through textForm, so a number or boolean given as a value is kept as text
    // instead of failing the whole content.
    if (const Json *header = jsonMember(content, "header"); header && header->is_object()) {
        for (const auto &[key, value] : header->items())
            spec.header.append({QString::fromStdString(key), textForm(value)});
    }
    if (const Json *vars = jsonMember(content, "vars"); vars && vars->is_object())
        spec.vars = *vars;
    // An interval that cannot be read as a number becomes 0, which _setRefreshInterval takes as no
    // timer.
    if (const Json *interval = jsonMember(content, "interval"))
        spec.interval = coerceInt(*interval).value_or(0);
    return spec;
}

// Turns a saved page key into a spec that a renderer can load, by building its page again. Other
// urls come back untouched. If the page cannot be built, the failure is logged and the original
// spec is returned, so the caller gets a spec either way and no exception for a bad key.
QCoro::Task<DisplaySpec> DeviceService::_materializeSpec(DisplaySpec spec, QString area)
{
    if (!spec.url.startsWith(QLatin1String("tpl://")))
        co_return spec;
    // The service can be destroyed while the build is awaited. The spec lives in the coroutine's
    // own frame and can still be returned then, but logging needs the service, hence the check
    // further down.
    QPointer<DeviceService> self(this);
    std::optional<QString> failure;
    DisplaySpec page;
    try {
        page = co_await _buildPage(spec, area);
    } catch (const std::exception &) {
        failure = failureText(std::current_exception());
    }
    if (!failure)
        co_return page;
    if (self)
        _log(QStringLiteral("APP"), QStringLiteral("tpl restore failed: ") + spec.url + QLatin1Char(' ') + *failure);
    co_return spec;
}

// Rebuilds a page from nothing but its key, which carries both the content type and the parameters
// as JSON text. Throws FormatError if the key cannot be split or the parameters are not a JSON
// object. _materializeSpec turns that into a log line, while _runOnRenderers lets it travel to
// _guardOrder, which answers the order with it.
QCoro::Task<DisplaySpec> DeviceService::_buildPage(DisplaySpec spec, QString area)
{
    const std::optional<ContentKeyParts> key = splitContentKey(spec.url);
    if (!key)
        throw FormatError(QStringLiteral("no content type"));
    const std::optional<Json> params = parseJson(key->params);
    if (!params || !params->is_object())
        throw FormatError(QStringLiteral("content parameters are not an object"));
    // The page is stored under the same key it was read from, so a rebuilt page takes the place of
    // the earlier one in the cache.
    co_return co_await _storePage(key->type, *params, area, spec.url);
}

// Areas a screen command works on: the named one, or all areas of the layout in layout order when
// none is named. An unknown name throws FormatError. A layout without areas gives an empty list,
// which is not an error here.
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

// Announces what an area now shows. The type is read from the saved contents, so callers must
// update _config->contents first, otherwise the event carries the old type. A cleared area, or one
// whose type cannot be told, is reported with an empty type.
void DeviceService::_reportContent(const QString &area, bool cleared)
{
    const QString type = cleared ? QString() : _areaContentType(area).value_or(QString());
    _reportEvent(Json{{"name", "content"}, {"data", Json{{"area", area.toStdString()}, {"type", type.toStdString()}}}});
}

// Drops the cached copy of a url whose spec has caching off, before the content is shown again.
// The copy is looked up with an empty area.
void DeviceService::_evictIfNoCache(const DisplaySpec &spec)
{
    if (!spec.cache)
        _removeCachedCopy(spec.url, {});
}

// Fetches the plugin behind a url, then shows its local copy with the other fields of the original
// spec. The saved content is left alone and keeps the original plugin url. A failed download is
// logged and the display is not changed.
QCoro::Task<> DeviceService::_showPlugin(QString area, DisplaySpec spec)
{
    QPointer<DeviceService> self(this);
    // The device id comes from the display environment, and "0" stands in while there is none.
    const Json *id = jsonMember(_display->env, "deviceId");
    const QString client = id ? jsonText(*id) : QStringLiteral("0");
    const std::optional<QString> local = co_await PluginHost::ensure(spec.url, client, area);
    if (!self)
        co_return;
    if (!local) {
        _log(QStringLiteral("APP"), QStringLiteral("plugin download failed: ") + spec.url);
        co_return;
    }
    // The position is looked up after the download, not before: the layout can change while it
    // runs. If the area has gone by then, nothing is shown.
    if (const std::optional<Position> position = _areaPos(area))
        co_await _showDisplay(area, *position, spec.copyWith(*local));
}

namespace {

// A content's cache flag: off only when its "cache" member reads as false.
bool cacheFlagOf(const Json &params)
{
    // A missing member, or one that coerceBool cannot read, leaves caching on.
    const Json *cache = jsonMember(params, "cache");
    return !cache || coerceBool(*cache).value_or(true);
}

// Answer to the older order forms that _onContentCommand recognises but no longer carries out.
const QString kDeprecated = QStringLiteral("operation deprecated, use control");

} // namespace

// Accepts a bare string or an object. A string is put under the type's main member, so a text
// order with the value "hello" becomes {"content": "hello"}, while for other types the string goes
// under "url". An object may also name its area. FormatErrors raised before the work starts are
// answered here, and failures of the work itself are answered through _renderContent and
// _guardOrder.
void DeviceService::_onContentCommand(const QString &mid, const QString &type, const Json &value)
{
    try {
        const char *main = type == QLatin1String("text") ? "content" : "url";
        Json params = Json::object();
        std::optional<QString> area;
        if (value.is_string()) {
            static const QStringList playWords = {
                QStringLiteral("zoomin"), QStringLiteral("zoomout"), QStringLiteral("play"), QStringLiteral("pause"),
                QStringLiteral("stop"),   QStringLiteral("next"),    QStringLiteral("prev")};
            // Text is exempt because a word such as "stop" is a proper text to display. For the
            // other types these words are old playback commands, not urls.
            if (type != QLatin1String("text") && playWords.contains(qstr(value))) {
                _replyError(mid, kDeprecated);
                return;
            }
            params[main] = value;
        } else if (value.is_object()) {
            params = value;
            if (const Json *given = jsonMember(params, "area"); given && given->is_string())
                area = qstr(*given);
            // The area only says where to show the content. It is taken out so that it becomes
            // part of neither the content key nor the saved parameters.
            params.erase("area");
            if (!params.contains(main)) {
                _replyError(mid, kDeprecated);
                return;
            }
        } else {
            throw FormatError(QStringLiteral("invalid command"));
        }
        // With no area named, the fallback area is used. If there is none, _fallbackArea throws
        // and the catch below answers the order.
        const QString target = area ? *area : _fallbackArea();
        // Refused before anything is written for it: no page, no saved parameters.
        if (!_areaPos(target))
            throw FormatError(QStringLiteral("no area ") + target);
        _guardOrder(mid, _renderContent(mid, target, type, params));
    } catch (const FormatError &error) {
        _replyError(mid, error.message());
    }
}

// Builds the page, applies it to the area, then saves. The page comes first so that a content that
// cannot be built leaves the area's display, timer and saved content as they were. Parameters are
// taken by value because the caller's variables are gone once this coroutine suspends.
QCoro::Task<> DeviceService::_renderContent(QString mid, QString area, QString type, Json params)
{
    QPointer<DeviceService> self(this);
    std::optional<QString> failure;
    QString key;
    DisplaySpec spec;
    try {
        // The key is made from the parameters as given, before _storePage points a media url at
        // the local server. It therefore stays usable for building the page again later.
        key = contentKey(type, params);
        spec = co_await _storePage(type, params, area, key);
    } catch (const std::exception &) {
        failure = failureText(std::current_exception());
    }
    if (!self)
        co_return;
    if (failure) {
        _replyError(mid, *failure);
        co_return;
    }
    // A false result means _applyDisplay has already answered the order, so no second reply may be
    // sent here.
    if (!_applyDisplay(mid, area, spec, key))
        co_return;
    _setContentParams(area, type, params);
    // Answered once both are on disk: a content that would be gone at the next start is a failure.
    // Both are begun before either is awaited, so they leave in one write.
    QCoro::Task<> contents = _config->saveContents();
    QCoro::Task<> contentParams = _config->saveContentParams();
    co_await contents;
    co_await contentParams;
    if (!self)
        co_return;
    _reply(mid, Json{{"ret", "ok"}});
    _log(QStringLiteral("APP"), QStringLiteral("content area=") + area + QStringLiteral(" -> renderer ok"));
}

void DeviceService::_setContentParams(const QString &area, const QString &type, const Json &params)
{
    // An area keeps the parameters of its last content only, whatever its type was.
    for (const char *other : kContentTypes)
        _config->contentParams.erase((QLatin1String(other) + QLatin1Char('_') + area).toStdString());
    // The entry is named by type and area: text on area "main" is stored as "text_main".
    _config->contentParams[(type + QLatin1Char('_') + area).toStdString()] = params;
}

// Writes the page for a content into the cache and returns a spec holding its local server url and
// the cache flag. Both first-time content and pages rebuilt from a key pass through here.
QCoro::Task<DisplaySpec> DeviceService::_storePage(QString type, Json params, QString area, QString key)
{
    const bool cache = cacheFlagOf(params);
    // Only the page gets the rewritten media url. The caller's parameters are not changed, because
    // they were passed by value.
    const Json pageParams = co_await _localizeMediaParam(params, area);
    // Not synced: a restored area builds its page again from the key, so a page lost in a crash
    // costs nothing and the disk's wait would only delay the display.
    co_await MediaCache::store(key, tplHtml(type, pageParams).toUtf8(), DiskSync::skip);
    LocalServer *server = co_await LocalServer::instance();
    DisplaySpec spec;
    spec.url = server->pluginUrl(key);
    spec.cache = cache;
    co_return spec;
}

// Replaces a media url in the parameters with one served by the local server. Parameters without a
// url, or with one that isMediaUrl does not accept, are returned unchanged.
QCoro::Task<Json> DeviceService::_localizeMediaParam(Json params, QString area)
{
    const Json *url = jsonMember(params, "url");
    if (!url || !url->is_string() || !MediaCache::isMediaUrl(qstr(*url)))
        co_return params;
    const QString media = qstr(*url);
    const bool noCache = !cacheFlagOf(params);
    LocalServer *server = co_await LocalServer::instance();
    // With caching off, the area's earlier copy is removed first, and the flag is also passed into
    // the local url.
    if (noCache)
        _removeCachedCopy(media, area);
    params["url"] = server->mediaUrl(media, area, noCache).toStdString();
    co_return params;
}

// Makes a built page the area's current content. Returns false after answering the order if the
// area has no position. The display itself runs as a guarded task, so the caller does not wait for
// a renderer to start.
bool DeviceService::_applyDisplay(const QString &mid, const QString &area, const DisplaySpec &spec, const QString &key)
{
    // A timer left from a web page shown here before must not go on for the new content.
    _setRefreshInterval(area, 0);
    Json content = spec.toContent();
    // What is saved is the key, not the page's local server url, since the key is what a page can
    // be built from again. The spec in _specs keeps the server url.
    content["url"] = key.toStdString();
    const std::optional<Position> position = _areaPos(area);
    if (!position) {
        _replyError(mid, QStringLiteral("no area ") + area);
        return false;
    }
    _specs.set(area, spec);
    _config->contents[area.toStdString()] = content;
    // Comes after the contents are updated, because the event reads its type from them.
    _reportContent(area);
    _guardTask(_showDisplay(area, *position, spec));
    return true;
}

// The area for orders that name none. Throws FormatError if the display has no fallback, so
// callers need no empty case.
QString DeviceService::_fallbackArea() const
{
    if (const std::optional<QString> area = _display->fallbackArea())
        return *area;
    throw FormatError(QStringLiteral("no area"));
}

void DeviceService::_onCacheOrder(const QString &mid, const Json &value)
{
    _guardOrder(mid, _runCacheOrder(mid, value));
}

// Carries out one of three cache orders: switch on or off, clear everything, or clear what is
// older than a number of days. The two clearing orders report how many files went.
QCoro::Task<> DeviceService::_runCacheOrder(QString mid, Json value)
{
    const std::optional<CacheCommand> command = parseCacheCommand(value);
    if (!command) {
        _replyError(mid, QStringLiteral("invalid param: cache"));
        co_return;
    }
    if (const auto *toggle = std::get_if<CacheToggle>(&*command)) {
        QPointer<DeviceService> self(this);
        // A count comes back only if this order really switched the cache off. Otherwise the
        // answer is a plain ok without "cleared".
        const std::optional<int> cleared = co_await setCacheEnabled(toggle->enabled);
        if (!self)
            co_return;
        _reply(mid, cleared ? Json{{"ret", "ok"}, {"cleared", *cleared}} : Json{{"ret", "ok"}});
    } else if (std::holds_alternative<CacheClearAll>(*command)) {
        const int cleared = MediaCache::clearAll();
        _reply(mid, Json{{"ret", "ok"}, {"cleared", cleared}});
        _log(QStringLiteral("APP"), QStringLiteral("cache clear all -> %1 files").arg(cleared));
    } else {
        const qint64 days = std::get<CacheClearOlder>(*command).days;
        // Days are capped before narrowing to int: 3000000000 would not fit and is passed as
        // 2147483647. The log line shows the number as ordered.
        const int cleared = MediaCache::clearOlderThan(int(std::min<qint64>(days, INT_MAX)));
        _reply(mid, Json{{"ret", "ok"}, {"cleared", cleared}});
        _log(QStringLiteral("APP"), QStringLiteral("cache clear %1d -> %2 files").arg(days).arg(cleared));
    }
}

// Switches the media cache and returns the number of files cleared when it goes from on to off.
// Returns nullopt if the setting was already so, if the cache was switched on, or if the service
// is gone after the save.
QCoro::Task<std::optional<int>> DeviceService::setCacheEnabled(bool enabled)
{
    // Set before the comparison, so the running cache follows the order even if the saved setting
    // already has this value.
    MediaCache::enabled = enabled;
    if (enabled == _config->cacheEnabled)
        co_return std::nullopt;
    QPointer<DeviceService> self(this);
    // Saved before the renderers are told. If the save throws, there is no broadcast and no
    // clearing, and the caller gets the exception.
    co_await _config->saveCacheEnabled(enabled);
    if (!self)
        co_return std::nullopt;
    if (IpcServer *ipc = _renderers->ipc())
        ipc->broadcast(Json{{"cmd", "cache"}, {"enabled", enabled}});
    _log(QStringLiteral("APP"), QStringLiteral("cache ") + (enabled ? QStringLiteral("on") : QStringLiteral("off")));
    if (enabled)
        co_return std::nullopt;
    const int cleared = MediaCache::clearAll();
    if (self)
        _log(QStringLiteral("APP"), QStringLiteral("cache cleared on disable: %1 files").arg(cleared));
    co_return cleared;
}

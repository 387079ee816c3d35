/*
 * Sends a reviewed plugin draft to the cloud in a fixed order and returns the id, slug and version
 * the cloud gave it. sync() posts the texts, uses the id from the reply to post the data, and then
 * pages through the account's plugin list to find the entry. _post() and _findMyPlugin() both pass
 * replies through _decode() and then test the "code" member. A failed step throws and ends the
 * sync; nothing already uploaded is taken back.
 */
#include "core/plugins/agent_plugin_cloud.h"

#include <cmath>

#include "base/failure.h"
#include "core/content/cloud_hosts.h"

namespace {

// A missing member and a null both give the fallback; numbers come out in their text form.
QString textOf(const Json &record, const char *key, const QString &fallback = {})
{
    const Json *value = jsonMember(record, key);
    return value && !value->is_null() ? textForm(*value) : fallback;
}

// A number truncated toward zero; none for anything else.
std::optional<qint64> integerOf(const Json *value)
{
    if (!value)
        return std::nullopt;
    if (value->is_number_integer())
        return value->get<qint64>();
    // 12.9 gives 12. The limit lies just below 2^53, up to which a double holds every whole number
    // exactly.
    if (value->is_number_float()) {
        const double real = std::trunc(value->get<double>());
        if (std::isfinite(real) && std::abs(real) < 9.0e15)
            return qint64(real);
    }
    return std::nullopt;
}

// A cloud slug is stored and later put into show-page addresses: only plain slug characters pass.
bool plainSlug(const QString &slug)
{
    if (slug.isEmpty() || slug.size() > 100)
        return false;
    // isLetterOrNumber() also accepts letters outside ASCII, so the code is compared with 128 as
    // well.
    for (const QChar c : slug)
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != u'_' && c != u'-' && c != u'.')
            return false;
    return true;
}

} // namespace

AgentPluginCloud::AgentPluginCloud(QNetworkAccessManager *http, QString token) : _http(http), _token(std::move(token))
{}

QCoro::Task<Json> AgentPluginCloud::sync(Json record)
{
    if (_token.isEmpty())
        throw StateError(QStringLiteral("sign in required"));
    // An edit without review empties reviewedHash, so a changed draft stops here before anything
    // is sent.
    if (textOf(record, "reviewedHash") != textOf(record, "versionHash"))
        throw StateError(QStringLiteral("review the current source before sync"));
    // A draft that was not synced before carries cloudId 0, and a missing or unusable id is sent
    // as 0 too.
    const qint64 id = integerOf(jsonMember(record, "cloudId")).value_or(0);
    const QList<QPair<QString, QString>> texts{
        {QStringLiteral("id"), QString::number(id)},
        {QStringLiteral("title"), textOf(record, "title")},
        {QStringLiteral("abstract"), textOf(record, "abstract")},
        {QStringLiteral("icon"), textOf(record, "icon")},
        {QStringLiteral("orient"), textOf(record, "orient", QStringLiteral("0"))},
        {QStringLiteral("display"), textOf(record, "display")},
        {QStringLiteral("panel"), textOf(record, "panel")},
        {QStringLiteral("remote"), textOf(record, "remote")}};
    const Json saved = co_await _post(QStringLiteral("plugins/my/_save/"), texts);
    // The later steps use the id from the reply, not the one in the record, which may still be 0.
    const qint64 cloudId = integerOf(jsonMember(saved, "id")).value_or(0);
    if (cloudId <= 0)
        throw StateError(QStringLiteral("cloud sync returned no plugin id"));
    const QList<QPair<QString, QString>> data{{QStringLiteral("id"), QString::number(cloudId)},
                                              {QStringLiteral("data"), textOf(record, "data", QStringLiteral("{}"))}};
    co_await _post(QStringLiteral("plugins/detail/_save_data/"), data);
    // Looked up after both uploads, so the version read from the entry is not older than either of
    // them.
    const Json entry = co_await _findMyPlugin(cloudId);
    const QString cloudSlug = textOf(entry, "slug");
    const Json *version = jsonMember(entry, "update_time");
    // A missing or null update_time counts as version 0; a value that is no number gives none and
    // fails the check below.
    const std::optional<qint64> cloudVersion = version && !version->is_null() ? integerOf(version) : qint64(0);
    // What the caller stores must have the form the store and the show pages expect.
    if (!plainSlug(cloudSlug) || !cloudVersion)
        throw StateError(QStringLiteral("cloud plugin lookup failed"));
    Json result{{"cloudId", cloudId}, {"cloudSlug", cloudSlug.toStdString()}, {"cloudVersion", *cloudVersion}};
    co_return result;
}

QCoro::Task<Json> AgentPluginCloud::_post(QString path, QList<QPair<QString, QString>> fields)
{
    CloudRequest request;
    request.url = QUrl(cloudWebApiHost() + QStringLiteral("/gp/") + path);
    request.token = _token;
    request.form = std::move(fields);
    request.timeoutMs = timeoutMs;
    const Json reply = _decode(co_await cloudExchange(*_http, request));
    const Json *code = jsonMember(reply, "code");
    // A reply can have HTTP status 200 and still report a failure in its own "code", so both are
    // tested.
    if (!code || *code != 200)
        throw StateError(QStringLiteral("cloud sync failed: ") + (code ? textForm(*code) : QStringLiteral("null")));
    const Json *data = jsonMember(reply, "data");
    // Without an object under "data" the caller gets an empty one, in which sync() finds no id and
    // fails.
    co_return data && data->is_object() ? *data : Json::object();
}

QCoro::Task<Json> AgentPluginCloud::_findMyPlugin(qint64 id)
{
    // The limit keeps the search finite: 100 pages of 100 entries, 10,000 in all.
    for (int page = 1; page <= 100; ++page) {
        CloudRequest request;
        request.url = QUrl(cloudApplicationHost() + QStringLiteral("/screen/plugin/my/?page=%1&size=100").arg(page));
        request.token = _token;
        request.timeoutMs = timeoutMs;
        const Json reply = _decode(co_await cloudExchange(*_http, request));
        const Json *code = jsonMember(reply, "code");
        const Json *data = jsonMember(reply, "data");
        if (!code || *code != 200 || !data || !data->is_array())
            throw StateError(QStringLiteral("cloud plugin lookup failed"));
        // An entry whose id is no number yields an empty optional, which equals no id.
        for (const Json &entry : *data)
            if (entry.is_object() && integerOf(jsonMember(entry, "id")) == id)
                co_return entry;
        // A page that is not full is the last one: 250 entries come as 100, 100 and 50, and the
        // search ends there.
        if (data->size() < 100)
            break;
    }
    throw StateError(QStringLiteral("saved plugin not found in account"));
}

Json AgentPluginCloud::_decode(const CloudReply &response)
{
    const std::optional<Json> value = parseJson(response.body);
    // The message gives the HTTP status in each case, so a broken body in a successful reply reads
    // "HTTP 200".
    if (!value || response.status != 200 || !value->is_object())
        throw StateError(QStringLiteral("cloud sync HTTP %1").arg(response.status));
    return *value;
}

/*
 * Fetches one page of plugin entries from the cloud and does the matching locally. describe builds
 * on search: it passes the slug as the query, picks the exact match and, for an official plugin,
 * asks _officialMetadata for the contract. A failed search reaches the caller as an exception,
 * whereas a failed contract lookup only leaves the description without one.
 */
#include "core/plugins/plugin_catalog.h"

#include "base/failure.h"
#include "core/content/cloud_hosts.h"
#include "core/plugins/agent_plugin_metadata.h"
#include "core/plugins/cloud_exchange.h"

namespace {

QString textOf(const Json &entry, const char *key)
{
    // A missing or null member counts as empty text, so an entry without an abstract can still
    // match by slug or title.
    const Json *value = jsonMember(entry, key);
    return value && !value->is_null() ? textForm(*value) : QString();
}

} // namespace

PluginCatalog::PluginCatalog(QNetworkAccessManager *http, std::function<QString()> userToken)
    : _http(http), _userToken(std::move(userToken))
{}

QCoro::Task<Json> PluginCatalog::search(QString query, int size, bool official)
{
    const QString token = _userToken ? _userToken() : QString();
    if (!official && token.isEmpty())
        co_return Json::array();
    CloudRequest request;
    request.url = QUrl(cloudApplicationHost()
                       + (official ? QStringLiteral("/screen/plugin/list/?page=1&size=50")
                                   : QStringLiteral("/screen/plugin/my/?page=1&size=50")));
    // Official searches go out without the token even when the user is signed in. With a token,
    // cloudExchange insists on an https host.
    if (!official)
        request.token = token;
    request.timeoutMs = timeoutMs;
    const CloudReply reply = co_await cloudExchange(*_http, request);
    Json value;
    try {
        // Parsing precedes the status check, so an error page that is not JSON ends as a
        // FormatError rather than the StateError below.
        value = Json::parse(reply.body.cbegin(), reply.body.cend());
    } catch (const Json::exception &error) {
        throw FormatError(QString::fromUtf8(error.what()));
    }
    const Json *code = jsonMember(value, "code");
    const Json *data = jsonMember(value, "data");
    if (reply.status != 200 || !code || *code != 200 || !data || !data->is_array())
        throw StateError(QStringLiteral("plugin search failed"));

    const QString q = query.trimmed().toLower();
    Json kept = Json::array();
    for (const Json &entry : *data) {
        // Counts the entries kept, not those looked at; a size of zero or less gives an empty
        // array.
        if (int(kept.size()) >= size)
            break;
        if (!entry.is_object())
            continue;
        // The spaces keep a match from running across two fields: slug "ab" with title "cd" is not
        // found by "bc".
        const QString haystack =
            (textOf(entry, "slug") + u' ' + textOf(entry, "title") + u' ' + textOf(entry, "abstract")).toLower();
        if (!q.isEmpty() && !haystack.contains(q))
            continue;
        Json copy = entry;
        copy["official"] = official;
        kept.push_back(std::move(copy));
    }
    co_return kept;
}

QCoro::Task<Json> PluginCatalog::describe(QString slug, bool official)
{
    // Asks for as many entries as the page requests, so the size limit does not hide the exact
    // match behind partial ones. The search ignores case but the comparison below does not:
    // "Clock" does not select "clock".
    const Json entries = co_await search(slug, 50, official);
    const Json *found = nullptr;
    for (const Json &entry : entries)
        if (const Json *entrySlug = jsonMember(entry, "slug"); entrySlug && *entrySlug == slug.toStdString()) {
            found = &entry;
            break;
        }
    if (!found)
        co_return Json();
    std::optional<Json> metadata;
    if (official)
        metadata = co_await _officialMetadata(*found);
    Json agent = metadata ? *metadata : Json::object();
    // Set after the contract is copied, so a "command" or "note" of the contract's own is
    // replaced.
    agent["command"] =
        Json{{"plugin",
              Json{{"area", "<area>"}, {"name", slug.toStdString()}, {"cmd", "<cmd>"}, {"params", Json::object()}}}};
    agent["note"] = metadata
                        ? "按照 agent.vars、agent.schemas 和 agent.commands 中列出的字段调用，不要创造未声明的参数。"
                        : "先阅读插件 abstract、remote 和参数说明，再调用；不要重复创建同名插件。";
    Json described = *found;
    described["agent"] = std::move(agent);
    co_return described;
}

QCoro::Task<std::optional<Json>> PluginCatalog::_officialMetadata(Json entry)
{
    try {
        // Encoding turns a "/" in the slug into "%2F", which keeps it a single path segment.
        QString url = cloudApplicationHost() + QStringLiteral("/screen/plugin/show/")
                      + QString::fromUtf8(QUrl::toPercentEncoding(textOf(entry, "slug"))) + u'/';
        if (const Json *version = jsonMember(entry, "update_time"); version && !version->is_null())
            url += QStringLiteral("?v=") + QString::fromUtf8(QUrl::toPercentEncoding(textForm(*version)));
        CloudRequest request;
        request.url = QUrl(url);
        request.headers = {{"User-Agent", "Glimmerpane/Agent"}};
        request.timeoutMs = timeoutMs;
        const CloudReply reply = co_await cloudExchange(*_http, request);
        if (reply.status != 200)
            co_return std::nullopt;
        co_return AgentPluginMetadata::fromDisplay(QString::fromUtf8(reply.body));
    } catch (const std::exception &) {
        // A timeout or an unreadable contract counts as having none, so describe still returns the
        // entry, with the general note.
        co_return std::nullopt;
    }
}

/*
 * Answers agents' plugin methods by reading the method name and handing the work to one of three
 * places: the local draft store, the cloud catalog or the hub's workspace command. Callers can ask
 * handles() first; answer() then tests the same names one by one and awaits the matching call.
 * Parameters are read through small helpers that set the defaults. Search and describe choose
 * between local and cloud by the official flag, and preview reads a stored draft and turns it into
 * a web command. The store, the catalog and the callback are the only state, and no result is kept
 * between calls.
 */
#include "core/agent/agent_plugin_queries.h"

#include <QSet>

#include <cmath>

#include "base/failure.h"
#include "core/plugins/agent_plugin_metadata.h"
#include "core/plugins/agent_plugin_store.h"
#include "core/plugins/plugin_catalog.h"

namespace {

// Goes out in the "note" field when a local draft is described. The protocol document tells agents
// the same about the user's review before a cloud sync, so the two texts need to change together.
const char kLocalNote[] = "本地草稿可直接预览；同步云端前必须由用户审查当前源码和权限。"
                          "控制参数以 agent.vars、agent.schemas 和 agent.commands 为准。";

// A missing key and an explicit JSON null both give a null QString, so callers cannot tell them
// apart from empty text. Other values pass through textForm.
QString param(const Json &params, const char *key)
{
    const Json *value = jsonMember(params, key);
    return value && !value->is_null() ? textForm(*value) : QString();
}

// Only the boolean false means false.
bool officialParam(const Json &params)
{
    const Json *value = jsonMember(params, "official");
    // A missing key, null, 0 and the text "false" therefore all select the official catalog.
    return !(value && value->is_boolean() && !value->get<bool>());
}

// Absent or null gives the fallback, while any other non-number, even the text "30", throws
// ArgumentError.
int sizeParam(const Json &params, int fallback)
{
    const Json *value = jsonMember(params, "size");
    if (!value || value->is_null())
        return fallback;
    if (!value->is_number())
        throw ArgumentError(QStringLiteral("size must be a number"));
    const double size = std::trunc(value->get<double>());
    // The limits are applied while the value is still a double, because converting one beyond the
    // range of int is undefined. 12.9 has become 12 by now, -3 gives 0 and 5e9 gives 1000000000.
    return size > 1e9 ? 1'000'000'000 : size < 0 ? 0 : int(size);
}

// Keeps the order of the list. A size of 0 gives an empty array, and a size beyond the length
// gives the whole list.
Json firstOf(const Json &list, int size)
{
    Json out = Json::array();
    for (const Json &entry : list) {
        if (int(out.size()) >= size)
            break;
        out.push_back(entry);
    }
    return out;
}

QString textOf(const Json &entry, const char *key)
{
    return param(entry, key);
}

} // namespace

AgentPluginQueries::AgentPluginQueries(AgentPluginStore *store, PluginCatalog *catalog,
                                       WorkspaceCommand workspaceCommand)
    : _store(store), _catalog(catalog), _workspaceCommand(std::move(workspaceCommand))
{}

// The set must name the same methods as the branches in answer(): a name found only here ends in
// its ArgumentError, and one found only there is not reported as handled.
bool AgentPluginQueries::handles(const QString &method)
{
    static const QSet<QString> methods{QStringLiteral("plugin.search"),   QStringLiteral("plugin.describe"),
                                       QStringLiteral("plugin.scaffold"), QStringLiteral("plugin.read"),
                                       QStringLiteral("plugin.update"),   QStringLiteral("plugin.versions"),
                                       QStringLiteral("plugin.rollback"), QStringLiteral("plugin.preview")};
    return methods.contains(method);
}

// Method and params are taken by value so that they live in the coroutine frame across the awaits.
// Failures from the store, the catalog or the workspace command are not caught here and reach
// whoever awaits the task.
QCoro::Task<Json> AgentPluginQueries::answer(QString method, Json params)
{
    // A null, list or plain value counts as no parameters, so the branches below can rely on an
    // object.
    if (!params.is_object())
        params = Json::object();
    if (method == QLatin1String("plugin.search"))
        co_return co_await _search(params);
    if (method == QLatin1String("plugin.describe"))
        co_return co_await _describe(params);
    if (method == QLatin1String("plugin.scaffold"))
        co_return co_await _store->create(params);
    if (method == QLatin1String("plugin.read"))
        co_return co_await _store->read(param(params, "name"));
    if (method == QLatin1String("plugin.update"))
        co_return co_await _store->update(param(params, "name"), params, false);
    if (method == QLatin1String("plugin.versions"))
        co_return co_await _store->versions(param(params, "name"));
    if (method == QLatin1String("plugin.rollback"))
        co_return co_await _store->rollback(param(params, "name"), param(params, "versionHash"));
    if (method == QLatin1String("plugin.preview"))
        co_return co_await _preview(params);
    throw ArgumentError(QStringLiteral("unsupported method: ") + method);
}

QCoro::Task<Json> AgentPluginQueries::_searchLocalPlugins(QString query)
{
    const QString q = query.trimmed().toLower();
    const Json summaries = co_await _store->list();
    Json kept = Json::array();
    for (const Json &summary : summaries) {
        // The fields are joined before matching, so a query may span two of them: title "Clock"
        // with abstract "Big face" is found by "clock big". An empty or blank query keeps every
        // draft.
        const QString haystack =
            (textOf(summary, "title") + u' ' + textOf(summary, "abstract") + u' ' + textOf(summary, "name")).toLower();
        if (q.isEmpty() || haystack.contains(q))
            kept.push_back(summary);
    }
    co_return kept;
}

QCoro::Task<Json> AgentPluginQueries::_search(Json params)
{
    const QString query = param(params, "query");
    const int size = sizeParam(params, 30);
    // The official search asks the catalog alone and leaves the size limit to it; local drafts are
    // not looked at.
    if (officialParam(params))
        co_return co_await _catalog->search(query, size, true);
    Json local = co_await _searchLocalPlugins(query);
    // The user's cloud plugins are a bonus: when the cloud fails the local drafts still answer.
    try {
        // Asks for 50 whatever size the agent gave, since entries that repeat a local draft are
        // dropped below and the cut to size comes last.
        const Json cloud = co_await _catalog->search(query, 50, false);
        // Holds the ids of local drafts only, so a cloud entry with the same id gives way to the
        // draft, while repeats among the cloud entries themselves are not filtered.
        QSet<QString> ids;
        for (const Json &summary : local)
            if (const Json *id = jsonMember(summary, "id"))
                ids.insert(textForm(*id));
        for (const Json &entry : cloud) {
            const Json *id = jsonMember(entry, "id");
            if (!ids.contains(id ? textForm(*id) : QStringLiteral("null")))
                local.push_back(entry);
        }
    } catch (const std::exception &) {
    }
    // Local drafts stand first, so the cut takes cloud entries away before them: 28 drafts, 50 new
    // cloud entries and a size of 30 leave all 28 drafts and the first 2 cloud entries.
    co_return firstOf(local, size);
}

QCoro::Task<Json> AgentPluginQueries::_describe(Json params)
{
    const QString name = param(params, "name");
    const bool official = officialParam(params);
    // A local draft wins over a cloud plugin of the same name; the catalog is asked only when no
    // draft matches or official plugins are wanted.
    if (!official) {
        const Json summaries = co_await _store->list();
        for (const Json &summary : summaries) {
            if (textOf(summary, "name") != name && textOf(summary, "slug") != name)
                continue;
            // The match may have come from the slug, but the store reads by name, so the name is
            // taken from the summary and not from the request.
            Json record = co_await _store->read(textOf(summary, "name"));
            const Json *data = jsonMember(record, "data");
            const std::optional<Json> metadata = AgentPluginMetadata::fromData(data ? *data : Json());
            // A draft without usable metadata still gets an agent object, so the preview call and
            // the note are there in either case.
            Json agent = metadata ? *metadata : Json::object();
            agent["preview"] = Json{{"method", "plugin.preview"}, {"name", summary["name"]}};
            agent["note"] = kLocalNote;
            record["agent"] = std::move(agent);
            co_return record;
        }
    }
    co_return co_await _catalog->describe(name, official);
}

// Works from the stored draft, not from source in the request, so changes have to be saved with
// plugin.update before they can be previewed.
QCoro::Task<Json> AgentPluginQueries::_preview(Json params)
{
    const Json record = co_await _store->read(param(params, "name"));
    const Json page{{"title", record.value("title", Json())}, {"display", record.value("display", Json())}};
    const std::optional<Json> vars = parseJson(param(record, "data"));
    // Data that does not parse as JSON gives null vars, and the preview still goes ahead.
    const Json web{{"url", (QStringLiteral("tpl://custom/") + jsonText(page)).toStdString()},
                   {"vars", vars ? *vars : Json()}};
    const Json command{{"web", web}};
    co_return co_await _workspaceCommand(param(params, "area"), command, QStringLiteral("plugin-preview"));
}

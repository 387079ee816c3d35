/*
 * Reads a plugin order and builds show page addresses. The cmd member decides: missing or null
 * means show the plugin, which fills spec with the page's url, and a text means a live command,
 * which fills pluginCommand; a result never holds both. pluginShowUrl and resolvePluginUrl both
 * build on showPage, so a named plugin and a short link lead to the same path.
 */
#include "core/commands/plugin_command.h"

#include "core/content/cloud_hosts.h"
#include "base/coerce.h"

namespace {

QString showPage(const QString &slug)
{
    return cloudApplicationHost() + QStringLiteral("/screen/plugin/show/") + slug + u'/';
}

bool isNonEmptyText(const Json *member)
{
    return member && member->is_string() && !member->get_ref<const std::string &>().empty();
}

} // namespace

QString pluginShowUrl(const QString &slug, const std::optional<Json> &version)
{
    QString url = showPage(slug);
    if (version)
        url += QStringLiteral("?v=") + jsonText(*version);
    return url;
}

QString resolvePluginUrl(const QString &address)
{
    static const QString scheme = QStringLiteral("plugin://");
    if (!address.startsWith(scheme))
        return address;
    QString rest = address.mid(scheme.size());
    QString query;
    if (const qsizetype mark = rest.indexOf(u'?'); mark >= 0) {
        query = rest.mid(mark + 1);
        rest.truncate(mark);
    }
    QString language;
    // A colon in the first place belongs to the slug.
    if (const qsizetype colon = rest.lastIndexOf(u':'); colon > 0) {
        // The last colon counts: "a:b:en" has the slug "a:b". With nothing after the colon, no
        // lang parameter is added.
        language = rest.mid(colon + 1);
        rest.truncate(colon);
    }
    QStringList parameters;
    if (!query.isEmpty())
        parameters.append(query);
    if (!language.isEmpty())
        parameters.append(QStringLiteral("lang=") + language);
    QString url = showPage(rest);
    if (!parameters.isEmpty())
        url += u'?' + parameters.join(u'&');
    return url;
}

CommandParseResult parsePluginCommand(const Json &value)
{
    if (!value.is_object())
        return CommandParseResult::failed(QStringLiteral("invalid command: not a json object"));
    const Json *name = jsonMember(value, "name");
    if (!isNonEmptyText(name))
        return CommandParseResult::failed(QStringLiteral("invalid param: name"));
    const Json *cmd = jsonMember(value, "cmd");
    const Json *vars = jsonMember(value, "vars");

    DeviceCommand command;
    if (!cmd || cmd->is_null()) {
        const Json *version = jsonMember(value, "v");
        // Null counts as no version; a text such as "3" is refused.
        if (version && !version->is_null() && !version->is_number())
            return CommandParseResult::failed(QStringLiteral("invalid param: v"));
        if (vars && !vars->is_null() && !vars->is_object())
            return CommandParseResult::failed(QStringLiteral("invalid param: vars"));
        const auto areas = _parseAreaParam(jsonMember(value, "area"));
        if (!areas)
            return CommandParseResult::failed(QStringLiteral("invalid param: area"));
        command.areas = *areas;
        DisplaySpec spec;
        spec.url =
            pluginShowUrl(qstr(*name), version && version->is_number() ? std::optional<Json>(*version) : std::nullopt);
        if (vars && vars->is_object())
            spec.vars = *vars;
        command.spec = std::move(spec);
        return {std::move(command), std::nullopt};
    }

    // Reached when cmd is neither missing nor null, so an empty text or a number is a fault and
    // not a request to show.
    if (!isNonEmptyText(cmd))
        return CommandParseResult::failed(QStringLiteral("invalid param: cmd"));
    const auto areas = _parseAreaParam(jsonMember(value, "area"));
    if (!areas)
        return CommandParseResult::failed(QStringLiteral("invalid param: area"));
    command.areas = *areas;
    Json params = Json::object();
    // Loose members become parameters. The name vars is kept out because its content is merged in
    // below, one member at a time.
    for (auto it = value.begin(); it != value.end(); ++it) {
        const std::string &key = it.key();
        if (key != "area" && key != "name" && key != "cmd" && key != "v" && key != "vars")
            params[key] = *it;
    }
    // Here vars of another kind is ignored, while the show order refuses it. {"zone": "UTC",
    // "vars": {"zone": "CET"}} gives the params {"zone": "CET"}.
    if (vars && vars->is_object()) {
        for (auto it = vars->begin(); it != vars->end(); ++it)
            params[it.key()] = *it; // vars win; a replaced member keeps its place
    }
    command.pluginCommand = Json{{"name", *name}, {"cmd", *cmd}, {"params", std::move(params)}};
    return {std::move(command), std::nullopt};
}

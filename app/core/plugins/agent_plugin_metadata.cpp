/*
 * Finds a plugin's agent contract, either under "agent" in its data or in a marked script element
 * of its display page. Both functions answer with a JSON object or with nothing, and treat damaged
 * input as having no contract instead of throwing.
 */
#include "core/plugins/agent_plugin_metadata.h"

#include <QRegularExpression>

std::optional<Json> AgentPluginMetadata::fromData(const Json &data)
{
    std::optional<Json> value = data;
    // Text that does not parse leaves the value empty, which the next check turns into "none".
    if (data.is_string())
        value = parseJson(QString::fromStdString(data.get_ref<const std::string &>()));
    if (!value || !value->is_object())
        return std::nullopt;
    const Json *agent = jsonMember(*value, "agent");
    if (!agent || !agent->is_object())
        return std::nullopt;
    return *agent;
}

std::optional<Json> AgentPluginMetadata::fromDisplay(const QString &html)
{
    static const QRegularExpression script(QStringLiteral("<script\\b([^>]*)>(.*?)</script\\s*>"),
                                           QRegularExpression::CaseInsensitiveOption
                                               | QRegularExpression::DotMatchesEverythingOption);
    // Each attribute at the start or after white space, its value in matching quotes.
    static const QRegularExpression idAttribute(QStringLiteral("(?:^|\\s)id\\s*=\\s*(\"|')gp-agent\\1"),
                                                QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression typeAttribute(QStringLiteral("(?:^|\\s)type\\s*=\\s*(\"|')application/json\\1"),
                                                  QRegularExpression::CaseInsensitiveOption);
    QRegularExpressionMatchIterator elements = script.globalMatch(html);
    while (elements.hasNext()) {
        const QRegularExpressionMatch element = elements.next();
        const QString attributes = element.captured(1);
        // Both attributes must match, in whatever order they stand; other scripts on the page are
        // passed over.
        if (!idAttribute.match(attributes).hasMatch() || !typeAttribute.match(attributes).hasMatch())
            continue;
        const QByteArray body = element.captured(2).trimmed().toUtf8();
        // The first matching element decides: when its body is empty, too large or no JSON object,
        // later elements are not tried. The size is taken after trimming.
        if (body.isEmpty() || body.size() > kMaxContractBytes)
            return std::nullopt;
        const std::optional<Json> contract = parseJson(body);
        if (contract && contract->is_object())
            return contract;
        return std::nullopt;
    }
    return std::nullopt;
}

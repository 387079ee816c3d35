/*
 * Copies a JSON tree by recursion and leaves out the object entries whose key is on a fixed word
 * list, so the caller's value stays as it was.
 */
#include "core/agent/agent_redact.h"

#include <QSet>
#include <QString>

namespace {

bool sensitiveKey(const std::string &key)
{
    // Whole keys are compared: "Token" is dropped, "token_count" stays.
    static const QSet<QString> words{
        QStringLiteral("key"),          QStringLiteral("secret"),     QStringLiteral("token"),
        QStringLiteral("sessiontoken"), QStringLiteral("password"),   QStringLiteral("authorization"),
        QStringLiteral("cookie"),       QStringLiteral("credential"), QStringLiteral("credentials")};
    return words.contains(QString::fromStdString(key).toLower());
}

} // namespace

Json redactAgentSensitiveData(const Json &value)
{
    if (value.is_object()) {
        Json kept = Json::object();
        for (const auto &[key, entry] : value.items()) {
            // A dropped key takes its whole subtree with it, whatever that holds.
            if (!sensitiveKey(key))
                kept[key] = redactAgentSensitiveData(entry);
        }
        return kept;
    }
    if (value.is_array()) {
        Json list = Json::array();
        for (const Json &entry : value)
            list.push_back(redactAgentSensitiveData(entry));
        return list;
    }
    return value;
}

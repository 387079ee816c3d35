#pragma once
// The Console's JSON value. Objects keep their members in the order received (command members are
// read and forwarded in order) and numbers keep their kind: an integer prints as 5, a real as 5.0.
#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QString>
#include <optional>

using Json = nlohmann::ordered_json;

// Deeper documents are refused before they are decoded: copying or printing a value recurses once
// per level.
inline constexpr int kJsonMaxDepth = 256;

// Compact JSON text. Reals always carry a fraction or an exponent ("1.0", "-1920.0", "1e+300").
QString jsonText(const Json &value);
std::string jsonUtf8(const Json &value);

// The printed form of a real, as in JSON text ("0.5", "1.0").
QString realText(double value);

// The decoded document, or none when the text is not JSON (or nests deeper than kJsonMaxDepth).
std::optional<Json> parseJson(const QByteArray &utf8);
std::optional<Json> parseJson(const QString &text);

inline Json jsonString(const QString &text)
{
    return Json(text.toStdString());
}
inline QString qstr(const Json &string)
{
    return QString::fromStdString(string.get_ref<const std::string &>());
}
// A text as it is; any other value as its compact JSON text.
inline QString textForm(const Json &value)
{
    return value.is_string() ? qstr(value) : jsonText(value);
}

// A member of an object, or nullptr when the value is no object or lacks it.
const Json *jsonMember(const Json &object, const char *key);

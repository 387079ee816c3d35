/*
 * Prints and decodes JSON values through nlohmann's library. Decoding scans the raw bytes for
 * nesting depth before the parser builds anything, and both refusals come back as none.
 */
#include "base/json.h"

std::string jsonUtf8(const Json &value)
{
    // Texts that came from outside may hold broken UTF-8; they print with replacement characters.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

QString jsonText(const Json &value)
{
    return QString::fromStdString(jsonUtf8(value));
}

QString realText(double value)
{
    return jsonText(Json(value));
}

namespace {

bool withinDepth(const QByteArray &utf8)
{
    // Brackets inside strings do not count, so the scan tracks quotes and escapes: in "a\"[" the
    // escaped quote does not end the string.
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : utf8) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kJsonMaxDepth)
                return false;
        } else if (c == ']' || c == '}') {
            // A stray closing bracket may take the depth below zero; the parser refuses such text
            // later.
            --depth;
        }
    }
    return true;
}

} // namespace

std::optional<Json> parseJson(const QByteArray &utf8)
{
    if (!withinDepth(utf8))
        return std::nullopt;
    // With exceptions turned off, a syntax error comes back as a discarded value.
    Json value = Json::parse(utf8.cbegin(), utf8.cend(), nullptr, false);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

std::optional<Json> parseJson(const QString &text)
{
    return parseJson(text.toUtf8());
}

const Json *jsonMember(const Json &object, const char *key)
{
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    // The pointer refers into the object itself, so it must not outlive the object or a change to
    // its members.
    return it == object.end() ? nullptr : &*it;
}

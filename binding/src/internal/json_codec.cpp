/*
 * Converts between JSON text and Qt values through Qt's JSON classes. Single values, scalars
 * included, are handled by wrapping them in a one-element list, parsing or writing that list and
 * dropping the brackets again. Both decoders share parseValue: decodeJsonValue falls back to the
 * text it was given, while decodeJsonObject throws.
 */
#include "binding/src/internal/json_codec.h"

#include "base/failure.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

namespace mvbind {
namespace {

// Parses any JSON value, scalars included: the text is parsed as the only element of a list.
std::optional<QJsonValue> parseValue(const QString &text, QString *error = nullptr)
{
    QJsonParseError parseError{};
    const QByteArray wrapped = '[' + text.toUtf8() + ']';
    const QJsonDocument document = QJsonDocument::fromJson(wrapped, &parseError);
    // Exactly one element may come out: "1,2" parses as a list of two and "" as an empty list, and
    // both are refused as "Unexpected input" although the parser reports no error.
    if (parseError.error != QJsonParseError::NoError || !document.isArray() || document.array().size() != 1) {
        if (error)
            *error = parseError.error != QJsonParseError::NoError ? parseError.errorString()
                                                                  : QStringLiteral("Unexpected input");
        return std::nullopt;
    }
    return document.array().first();
}

} // namespace

QVariant decodeJsonValue(const QString &text)
{
    const std::optional<QJsonValue> value = parseValue(text);
    if (!value)
        return text;
    // Numbers and booleans take the default branch, so "1.50" keeps its spelling instead of
    // becoming a double.
    switch (value->type()) {
    case QJsonValue::Object: return value->toObject().toVariantMap();
    case QJsonValue::Array: return value->toArray().toVariantList();
    case QJsonValue::String: return value->toString();
    case QJsonValue::Null: return QVariant();
    default: return text;
    }
}

QByteArray encodeJson(const QVariant &value)
{
    // The number 5 is written as "[5]", and cutting the first and last byte leaves "5".
    const QByteArray list = QJsonDocument(QJsonArray{QJsonValue::fromVariant(value)}).toJson(QJsonDocument::Compact);
    return list.mid(1, list.size() - 2);
}

QByteArray encodeTextObject(const std::vector<std::pair<QString, QString>> &members)
{
    QByteArray json = "{";
    for (const auto &[key, value] : members) {
        if (json.size() > 1)
            json += ',';
        // encodeJson quotes and escapes both texts. No map is involved, so the order is kept and a
        // repeated key is written twice.
        json += encodeJson(key) + ':' + encodeJson(value);
    }
    return json + '}';
}

QString jsonValueText(const QJsonValue &value)
{
    if (value.isString())
        return value.toString();
    return QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).chopped(1).mid(1));
}

} // namespace mvbind

QVariantMap decodeJsonObject(const QString &text)
{
    QString error;
    const std::optional<QJsonValue> value = mvbind::parseValue(text, &error);
    if (!value)
        throw FormatError(error);
    if (!value->isObject())
        throw StateError(QStringLiteral("Morvane JSON result is not an object"));
    return value->toObject().toVariantMap();
}

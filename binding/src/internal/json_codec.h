#pragma once
// JSON text <-> Qt values at the binding's edge. Objects are QVariantMap, lists QVariantList,
// texts QString and null an invalid QVariant.
#include <QByteArray>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <QJsonValue>

#include <utility>
#include <vector>

namespace mvbind {

// Objects, lists, texts and null come back decoded; a number, a boolean or text that is not JSON
// comes back as the text passed in. Never fails.
QVariant decodeJsonValue(const QString &text);

// Compact JSON of a value (what is published and what answers a state fetch).
QByteArray encodeJson(const QVariant &value);

// A JSON object of text members, written in the order given.
QByteArray encodeTextObject(const std::vector<std::pair<QString, QString>> &members);

// The text form of a decoded JSON value: texts as they are, everything else as compact JSON.
QString jsonValueText(const QJsonValue &value);

} // namespace mvbind

// Decodes a JSON object; FormatError when the text is not JSON (the empty text included), and
// StateError "Morvane JSON result is not an object" for JSON of another kind.
QVariantMap decodeJsonObject(const QString &text);

#pragma once
// Lenient readings of command values, shared by the command parsers and the content pages.
// Each gives none when the value cannot be read; none of them fails.
#include "base/json.h"

#include <QStringList>
#include <optional>

// true/false; the numbers 1 and 0; the texts on/off, true/false, 1/0 in any letter case.
std::optional<bool> coerceBool(const Json &value);
// A number or a numeric text, truncated toward zero; none outside the 64-bit range or not finite.
std::optional<qint64> coerceInt(const Json &value);
// A number or a numeric text, as a finite real.
std::optional<double> coerceDouble(const Json &value);
// [a, b] from an array's first two elements, from a text "a, b", or [v, v] from one number.
std::optional<std::pair<double, double>> coercePair(const Json &value);
// The "area" member: absent or null -> empty list; a text -> [text] (empty text -> empty list);
// an array of non-empty texts -> those texts; anything else -> none (invalid).
std::optional<QStringList> _parseAreaParam(const Json *value);

// A real number in decimal or exponent notation, with an optional sign and surrounding white space;
// NaN, infinities and values beyond the range of a double are refused.
std::optional<double> parseReal(const QString &text);

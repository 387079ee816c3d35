/*
 * Splits a version text into numbers and pre-release identifiers, then orders two of them part by
 * part. parse() rejects bad parts, so compare() can rely on non-negative numbers and non-empty
 * identifiers.
 */
#include "core/updates/semantic_version.h"

#include "base/failure.h"

#include <algorithm>
#include <optional>

namespace {

std::optional<qint64> number(const QString &text)
{
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    // Digits only: toLongLong also takes signs and spaces.
    if (!ok || text.isEmpty()
        || !std::all_of(text.begin(), text.end(), [](QChar c) { return c.isDigit() && c.unicode() < 128; }))
        return std::nullopt;
    return value;
}

int sign(qint64 value)
{
    return value < 0 ? -1 : value > 0 ? 1 : 0;
}

} // namespace

SemanticVersion SemanticVersion::parse(const QString &text)
{
    SemanticVersion version;
    QString rest = text.trimmed();
    // An empty text is not an error: it counts as version 0.
    if (rest.isEmpty()) {
        version.core = {0};
        return version;
    }
    // Cut off before the dash is looked for, so "1.0.0+a-b" does not become a pre-release.
    if (const qsizetype plus = rest.indexOf(u'+'); plus >= 0)
        rest.truncate(plus);
    QString coreText = rest;
    if (const qsizetype dash = rest.indexOf(u'-'); dash >= 0) {
        coreText = rest.left(dash);
        version.preRelease = rest.mid(dash + 1).split(u'.');
    }
    const auto invalid = [&] { return FormatError(QStringLiteral("Invalid semantic version: ") + text); };
    for (const QString &part : coreText.split(u'.')) {
        const std::optional<qint64> value = number(part);
        if (!value)
            throw invalid();
        version.core.append(*value);
    }
    for (const QString &identifier : version.preRelease) {
        if (identifier.isEmpty())
            throw invalid();
    }
    return version;
}

int SemanticVersion::compare(const SemanticVersion &a, const SemanticVersion &b)
{
    const qsizetype length = std::max(a.core.size(), b.core.size());
    for (qsizetype i = 0; i < length; ++i) {
        // Missing parts count as 0, which makes "1.2" equal to "1.2.0".
        const qint64 left = i < a.core.size() ? a.core[i] : 0;
        const qint64 right = i < b.core.size() ? b.core[i] : 0;
        // Parsed numbers are never negative, so the difference cannot overflow.
        if (left != right)
            return sign(left - right);
    }
    if (a.preRelease.isEmpty() != b.preRelease.isEmpty())
        return a.preRelease.isEmpty() ? 1 : -1;
    for (qsizetype i = 0;; ++i) {
        const bool aEnded = i >= a.preRelease.size(), bEnded = i >= b.preRelease.size();
        // With all earlier identifiers equal, the shorter list comes first: "rc" before "rc.1".
        if (aEnded || bEnded)
            return aEnded && bEnded ? 0 : aEnded ? -1 : 1;
        const std::optional<qint64> left = number(a.preRelease[i]), right = number(b.preRelease[i]);
        if (left && right) {
            if (*left != *right)
                return sign(*left - *right);
        } else if (left || right) {
            // A number comes before a word: "1.0.0-1" is lower than "1.0.0-rc". Two numbers
            // compare by value, so "rc.9" is lower than "rc.10".
            return left ? -1 : 1;
        } else if (const int order = a.preRelease[i].compare(b.preRelease[i]); order != 0) {
            return sign(order);
        }
    }
}

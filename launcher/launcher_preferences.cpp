/*
 * Reads the saved language, work mode and window bounds and turns them into what the splash needs.
 * load() limits the file and hands its bytes to fromBytes(), where broken JSON, missing keys and
 * wrong types all end as empty values, so callers have no error to handle. The texts depend on
 * preferChinese().
 */
#include "launcher_preferences.h"

#include "base/app_paths.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>

#include <cmath>

namespace {

constexpr qint64 kMaxFileBytes = 4 * 1024 * 1024;

// [left, top, width, height]; fractions are cut toward zero.
std::optional<QRect> parseBounds(const QString &text)
{
    // The preference is a string that itself holds JSON, hence the second parse: "[100.9, -20.5,
    // 800, 600]" gives 100, -20 and 800 by 600. Text that is no array fails the size test.
    const QJsonArray values = QJsonDocument::fromJson(text.toUtf8()).array();
    if (values.size() != 4)
        return std::nullopt;
    int n[4];
    for (int i = 0; i < 4; ++i) {
        if (!values[i].isDouble())
            return std::nullopt;
        const double value = std::trunc(values[i].toDouble());
        // Tested before the cast, because converting a double that does not fit an int is
        // undefined.
        if (!std::isfinite(value) || std::abs(value) > 1e9)
            return std::nullopt;
        n[i] = int(value);
    }
    const auto within = [](int value, int low, int high) { return value >= low && value <= high; };
    // Left and top may be negative, as on a monitor left of or above the main one. A width of 63
    // rejects the whole rectangle, and the splash takes its default place.
    if (!within(n[2], 64, 16384) || !within(n[3], 64, 16384) || !within(n[0], -32768, 32767)
        || !within(n[1], -32768, 32767))
        return std::nullopt;
    return QRect(n[0], n[1], n[2], n[3]);
}

} // namespace

LauncherPreferences LauncherPreferences::load()
{
    QFile file(AppPaths::preferencesDir() + QStringLiteral("/ui_preferences.json"));
    // A file over the limit is ignored as a whole, not read in part.
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxFileBytes)
        return {};
    return fromBytes(file.readAll());
}

LauncherPreferences LauncherPreferences::fromBytes(const QByteArray &bytes)
{
    LauncherPreferences prefs;
    const QJsonObject values = QJsonDocument::fromJson(bytes).object();
    prefs._locale = values.value(QStringLiteral("tessary.locale")).toString();
    prefs._mode = values.value(QStringLiteral("tessary.mode")).toString();
    prefs._bounds = parseBounds(values.value(QStringLiteral("tessary.consoleBounds")).toString());
    return prefs;
}

bool LauncherPreferences::preferChinese() const
{
    if (_locale == QStringLiteral("zh"))
        return true;
    if (_locale == QStringLiteral("en"))
        return false;
    // Any Chinese system locale counts, whatever its region. A saved value such as "zh_CN" is not
    // an exact match above and ends here too.
    return QLocale::system().language() == QLocale::Chinese;
}

QString LauncherPreferences::caption() const
{
    return preferChinese() ? QStringLiteral("光帆") : QStringLiteral("Glimmerpane");
}

QString LauncherPreferences::title() const
{
    return caption();
}

QString LauncherPreferences::loadingText() const
{
    return preferChinese() ? QStringLiteral("加载中…") : QStringLiteral("Loading…");
}

#include "l10n/s.h"

QString S::localeSetting = QStringLiteral("system");

QLocale (*S::platformLocale)() = &QLocale::system;

bool S::zh()
{
    if (localeSetting == QLatin1String("zh"))
        return true;
    if (localeSetting == QLatin1String("en"))
        return false;
    // Only the language part counts (zh_TW, zh_Hant_HK are Chinese); QLocale maps deprecated codes
    // such as "iw" or "in" to their current ones.
    return QLocale::languageToCode(platformLocale().language()).toLower() == QLatin1String("zh");
}

QString S::pick(const char *chinese, const char *english)
{
    return zh() ? QString::fromUtf8(chinese) : QString::fromUtf8(english);
}

QString S::cancel() { return pick("取消", "Cancel"); }
QString S::speechSherpaCancel() { return cancel(); }

QString S::updateForcedWarning(qint64 secondsLeft)
{
    const QString n = QString::number(secondsLeft);
    return zh() ? QStringLiteral("此版本必须安装，将在 ") + n + QStringLiteral(" 秒后自动升级。")
                : QStringLiteral("This update is required and will start automatically in ") + n
            + QStringLiteral(" seconds.");
}

QString S::remoteControllingId(const QString &remoteId)
{
    return QLatin1Char('#') + remoteId + (zh() ? QStringLiteral(" 正在控制中") : QStringLiteral(" controlling"));
}

QString S::cacheCleared(qint64 count)
{
    const QString n = QString::number(count);
    return zh() ? QStringLiteral("已清理 ") + n + QStringLiteral(" 个文件") : n + QStringLiteral(" files cleared");
}

QString S::bgmDuckTo(qint64 percent)
{
    const QString n = QString::number(percent);
    return zh() ? QStringLiteral("降低到 ") + n + QStringLiteral("%") : QStringLiteral("Lower to ") + n + QStringLiteral("%");
}

QString S::displayAreaTitle(const QString &area)
{
    return pick("显示区域 - ", "Display Area - ") + area;
}

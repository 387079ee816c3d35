/*
 * Chooses between Chinese and English for the texts shown. A getter hands two literals to pick,
 * which asks zh, and zh looks at localeSetting first and at the platform's language second.
 * Nothing is cached, so a changed setting affects the next call, while strings already handed out
 * keep their language and must be fetched again. Texts with a number or an ID inside are put
 * together by hand, because the word order differs between the languages.
 */
#include "l10n/s.h"

// Until a saved setting is written here, the platform's language decides.
QString S::localeSetting = QStringLiteral("system");

// Called without a null check whenever the setting does not decide, so a replacement must be a
// valid function.
QLocale (*S::platformLocale)() = &QLocale::system;

// Just the exact values "zh" and "en" decide at once. Anything else, "system" as well as an
// unknown value, falls through to the platform: with a zh_TW system the result is true, with de_DE
// it is false and English is shown.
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

// Both literals are read as UTF-8, so the source files must be stored in that encoding.
QString S::pick(const char *chinese, const char *english)
{
    return zh() ? QString::fromUtf8(chinese) : QString::fromUtf8(english);
}

QString S::cancel()
{
    return pick("取消", "Cancel");
}
// Goes through cancel(), so a new wording there changes this button too.
QString S::speechSherpaCancel()
{
    return cancel();
}
QString S::speechEngineFollow()
{
    return pick("跟随系统", "Follow system");
}
QString S::speechEngineSystem()
{
    return pick("系统引擎", "System engine");
}
QString S::speechEngineReady()
{
    return pick("系统引擎可用", "System engine available");
}
QString S::speechEngineMissing()
{
    return pick("系统引擎不可用", "System engine unavailable");
}
QString S::speechEngineSherpa()
{
    return pick("内置引擎（sherpa，中英混合）", "Built-in (sherpa, zh+en)");
}
QString S::speechSherpaInstalled()
{
    return pick("内置模型已安装", "Built-in model installed");
}
// The size is fixed text in both literals, not measured; a model of another size needs both
// edited.
QString S::speechSherpaNotInstalled()
{
    return pick("内置模型未下载（约 51MB）", "Model not downloaded (~51MB)");
}
QString S::speechSherpaDownloading()
{
    return pick("正在下载模型…", "Downloading model…");
}
QString S::speechSherpaFailed()
{
    return pick("下载失败，请重试", "Download failed, retry");
}
QString S::speechSherpaDownload()
{
    return pick("下载模型", "Download model");
}
QString S::speechLangLabel()
{
    return pick("播报语言", "Language");
}
QString S::speechVolumeLabel()
{
    return pick("播报音量", "Volume");
}
QString S::speechRateLabel()
{
    return pick("语速", "Rate");
}
QString S::bgmSection()
{
    return pick("背景音乐（BGM）", "Background Music (BGM)");
}
QString S::bgmVolumeLabel()
{
    return pick("BGM 音量", "BGM volume");
}
QString S::bgmDuckLabel()
{
    return pick("页面有声音时", "When pages play audio");
}
QString S::bgmDuckNone()
{
    return pick("不避让", "No ducking");
}
QString S::bgmDuckPause()
{
    return pick("暂停 BGM", "Pause BGM");
}

QString S::switchToScreen()
{
    return pick("返回控制台", "Back to Console");
}
QString S::trayUnavailable()
{
    return pick("没有可用的系统托盘，窗口保持显示", "No system tray available; the window stays open");
}
// The Chinese equals that of remotesTitle(), but the English is singular here and plural there, so
// the two getters cannot be merged.
QString S::remoteTitle()
{
    return pick("遥控器", "Remote");
}
QString S::settings()
{
    return pick("设置", "Settings");
}
QString S::tileLayout()
{
    return pick("显示设置", "Displays");
}
QString S::tileLayoutSub()
{
    return pick("划分屏幕显示区域", "Manage display areas");
}
// Also used by StartupPage, as the heading above the reopen and restore lines.
QString S::tileStartup()
{
    return pick("启动与恢复", "Startup & Restore");
}
QString S::tileRestoreSub()
{
    return pick("启动打开显示区域，恢复上次内容", "Open areas on launch & restore content");
}
QString S::remotesTitle()
{
    return pick("遥控器", "Remotes");
}
QString S::tileRemoteSub()
{
    return pick("控制记录与禁用", "Control log & ban");
}
QString S::tileCache()
{
    return pick("缓存", "Cache");
}
QString S::tileCacheSub()
{
    return pick("开关、大小与清理", "Switch, size & cleanup");
}
QString S::tilePvt()
{
    return pick("私有化", "Private");
}
QString S::tilePvtSub()
{
    return pick("网关直连或私有化代理", "Gateway direct or private broker");
}
QString S::tileSpeech()
{
    return pick("声音", "Sound");
}
QString S::tileSpeechSub()
{
    return pick("TTS 播报与背景音乐设置", "TTS & background music");
}
QString S::tileAbout()
{
    return pick("关于", "About");
}
QString S::tileAboutSub()
{
    return pick("版本与出品方信息", "Version & vendor");
}
QString S::noLogs()
{
    return pick("暂无日志", "No logs");
}
// Despite the name, the user reads that a connection is being made, not that access was refused.
QString S::unauthorized()
{
    return pick("正在连接…", "Connecting…");
}
QString S::deviceIdCopied()
{
    return pick("设备 ID 已复制", "Device ID copied");
}
QString S::modePlatform()
{
    return pick("平台", "Cloud");
}
// onSettingsChanged sets the window title from this again when the locale changes, as a title
// already set does not follow the language.
QString S::appTitle()
{
    return pick("光帆", "Glimmerpane");
}
QString S::modeBroker()
{
    return pick("私有Broker", "Broker");
}
QString S::modeGateway()
{
    return pick("私有网关", "Gateway");
}
QString S::consoleId()
{
    return pick("控制台 ID", "Console ID");
}
QString S::notSet()
{
    return pick("未设置", "not set");
}
QString S::capsuleScreen()
{
    return pick("显示屏模式", "Screen Mode");
}
QString S::capsuleRemote()
{
    return pick("遥控器模式", "Remote Mode");
}
QString S::controlCodeLabel()
{
    return pick("控制码", "Control code");
}
QString S::qrHint()
{
    return pick("用浏览器或微信扫描二维码，远程控制本设备",
                "Scan with a browser or WeChat to remote control this device");
}
QString S::remoteInfoNone()
{
    return pick("暂无遥控器连接", "No remote connected");
}

QString S::updateAvailable()
{
    return pick("发现新版本", "Update available");
}
QString S::updateRequired()
{
    return pick("必须升级", "Update required");
}
QString S::updateNow()
{
    return pick("立即升级", "Update now");
}
QString S::updateLater()
{
    return pick("稍后", "Later");
}
QString S::updatePreparing()
{
    return pick("正在准备升级…", "Preparing update…");
}
QString S::updateFailed()
{
    return pick("升级失败，请稍后重试", "Update failed, please try again later");
}

// The number stands in the middle of the sentence, so the literals carry the spaces around it: 30
// gives "… automatically in 30 seconds."
QString S::updateForcedWarning(qint64 secondsLeft)
{
    const QString n = QString::number(secondsLeft);
    return zh() ? QStringLiteral("此版本必须安装，将在 ") + n + QStringLiteral(" 秒后自动升级。")
                : QStringLiteral("This update is required and will start automatically in ") + n
                      + QStringLiteral(" seconds.");
}

// The ID is text and goes in unchanged: "12" gives "#12 controlling".
QString S::remoteControllingId(const QString &remoteId)
{
    return QLatin1Char('#') + remoteId + (zh() ? QStringLiteral(" 正在控制中") : QStringLiteral(" controlling"));
}

// English starts with the number and Chinese has it in the middle: 12 gives "12 files cleared".
QString S::cacheCleared(qint64 count)
{
    const QString n = QString::number(count);
    return zh() ? QStringLiteral("已清理 ") + n + QStringLiteral(" 个文件") : n + QStringLiteral(" files cleared");
}

// Expects whole percent, not a fraction, and does not limit the range: 30 gives "Lower to 30%".
QString S::bgmDuckTo(qint64 percent)
{
    const QString n = QString::number(percent);
    return zh() ? QStringLiteral("降低到 ") + n + QStringLiteral("%")
                : QStringLiteral("Lower to ") + n + QStringLiteral("%");
}

// Only the prefix is translated; the area's name follows as it is, after the space that ends both
// literals.
QString S::displayAreaTitle(const QString &area)
{
    return pick("显示区域 - ", "Display Area - ") + area;
}

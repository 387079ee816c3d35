// Texts of the settings pages, the side pages and the layout editor.
#include "l10n/s.h"

// Worded for the off position, so the switch beside it has to mean "allowed" when on.
QString S::remoteAllowHint()
{
    return pick("关闭即禁止该遥控器控制", "Turn off to block this remote");
}
QString S::remotesEmpty()
{
    return pick("暂无控制记录", "No remote yet");
}
QString S::pvtDetailTitle()
{
    return pick("接入方式", "Connection");
}
QString S::pvtDetailLanIp()
{
    return pick("局域网地址", "LAN address");
}
QString S::pvtDetailServer()
{
    return pick("服务器", "Server");
}
// The English equals that of settings(), but the Chinese says "go to settings", which suits a
// button and not a title.
QString S::pvtDetailGoSettings()
{
    return pick("去设置", "Settings");
}
QString S::edTitle()
{
    return pick("显示区域（拖拽移动 / 右下角手柄调整大小）", "Display areas (drag to move, corner handle to resize)");
}
// Names the open and close commands literally in both languages; if those are renamed, this text
// has to follow.
QString S::edHint()
{
    return pick("双击区域可打开/关闭对应显示窗口（等同 open/close 命令）",
                "Double-click an area to open/close its window (same as open/close commands)");
}
QString S::edAdd()
{
    return pick("添加区域", "Add area");
}
// The Chinese says that the selected area is deleted, the English leaves the selection unsaid.
QString S::edRemove()
{
    return pick("删除选中", "Delete");
}
QString S::edOpenAll()
{
    return pick("打开全部", "Open all");
}
QString S::edCloseAll()
{
    return pick("关闭全部", "Close all");
}
QString S::edSave()
{
    return pick("保存布局", "Save layout");
}
QString S::edSaveOk()
{
    return pick("布局已保存", "Layout saved");
}
QString S::edName()
{
    return pick("名称", "Name");
}
QString S::edBgColor()
{
    return pick("背景色", "BG color");
}
QString S::edSetDefault()
{
    return pick("设为默认", "Set default");
}
// Names a state, where edSetDefault() names the action leading to it.
QString S::edIsDefault()
{
    return pick("默认区域", "Default");
}
QString S::edNoSelection()
{
    return pick("未选中区域（点击画布中的区域进行编辑）", "No area selected (click an area on the canvas)");
}
QString S::edDefaultPromptTitle()
{
    return pick("设置默认显示区域", "Set default area");
}
// Tells the user the rule behind the choice: a command that names no area acts on the default one.
QString S::edDefaultPromptBody()
{
    return pick("未指定区域的命令将作用于默认显示区域。", "Commands without an area target the default area.");
}
QString S::edErrDup()
{
    return pick("名称重复", "Duplicated name");
}
// Spells out the naming rule, including the reserved word, so it has to change together with the
// check that rejects a name.
QString S::edErrInvalidName()
{
    return pick("名称非法：英文+数字，且不可用 default", "Invalid name: letters+digits, \"default\" is reserved");
}
QString S::edErrLayout()
{
    return pick("布局非法", "Invalid layout");
}
QString S::edErrLastArea()
{
    return pick("至少保留一个显示区域", "At least one area must be kept");
}
// Starts with its own space and dot, to be appended directly to a name: "Main" becomes "Main ·
// closed".
QString S::closedSuffix()
{
    return pick(" · 已关闭", " · closed");
}
QString S::monitor()
{
    return pick("显示器", "Display");
}
// Heads the autostart switch on StartupPage; the two settings below it stand under tileStartup().
QString S::groupAutostart()
{
    return pick("自启动", "Autostart");
}
QString S::tileAutostart()
{
    return pick("开机自启动", "Auto start");
}
QString S::tileAutostartSub()
{
    return pick("随系统启动运行", "Run on system startup");
}
QString S::restoreTitle()
{
    return pick("恢复内容", "Restore content");
}
QString S::restoreHint()
{
    return pick("显示区域打开时（启动或手动进入显示态）恢复上一次的内容。",
                "Restore previous content when display areas open (on launch or entering display mode).");
}
// StartupPage shows this while benchId() is 0, the same condition that disables the reopen and
// restore lines.
QString S::restoreNeedBench()
{
    return pick("绑定工作台后可设置", "Available after binding to a workbench");
}
QString S::reopenTitle()
{
    return pick("启动时打开显示区域", "Open display areas on launch");
}
// The second half matches the start sequence, which shows the window minimised when reopenOnLaunch
// is set and the mode is not remote.
QString S::reopenHint()
{
    return pick("程序启动时自动打开全部显示区域；桌面端控制台收进任务栏。",
                "Open all display areas at launch; on desktop the console minimizes to the taskbar.");
}
QString S::cacheToggle()
{
    return pick("内容缓存", "Content cache");
}
// Warns before the switch is turned off; cacheClearedOnDisable() reports the same clearing
// afterwards, so the two must keep telling one story.
QString S::cacheToggleHint()
{
    return pick("关闭后立即清除全部既有缓存", "Turning off clears all existing cache");
}
QString S::cacheClearedOnDisable()
{
    return pick("既有缓存已一并清除", "Existing cache has been cleared");
}
QString S::cacheSize()
{
    return pick("总大小", "Total size");
}
QString S::cacheFiles()
{
    return pick("文件数", "Files");
}
QString S::cacheLimit()
{
    return pick("上限", "Limit");
}
// The 7 days are part of the text, as are the 30 in the next getter: the action behind the button
// has to use the same age.
QString S::cacheClear7()
{
    return pick("清理 7 天前", "Clear >7d");
}
QString S::cacheClear30()
{
    return pick("清理 30 天前", "Clear >30d");
}
QString S::cacheClearAll()
{
    return pick("清理全部", "Clear all");
}
QString S::aboutVersion()
{
    return pick("版本", "Version");
}
QString S::aboutVendor()
{
    return pick("出品方", "Vendor");
}
QString S::aboutCheckUpdate()
{
    return pick("检查新版本", "Check for updates");
}
// The Chinese covers two outcomes, being up to date and having received no update information, so
// this text does not prove that the version is the latest.
QString S::aboutNoUpdate()
{
    return pick("当前已是最新版本/未获取到更新", "No update available");
}
QString S::improveExperience()
{
    return pick("改进用户体验", "Improve user experience");
}
// Makes promises to the user about the default, where the setting is kept and what is sent; a
// change in that behaviour needs both literals changed.
QString S::improveExperienceSub()
{
    return pick("默认开启。仅在本机保存设置；发现软件问题且公网可用时，发送脱敏后的问题摘要，可随时关闭。",
                "On by default. The setting stays on this device; sanitized issue summaries are sent only when public "
                "internet is available. You can turn it off anytime.");
}
QString S::modify()
{
    return pick("修改", "Edit");
}
QString S::benchSave()
{
    return pick("保存并重新注册", "Save & re-register");
}
QString S::benchSaving()
{
    return pick("注册中…", "Registering…");
}
// Zero is excluded because StartupPage takes a benchId of 0 as having no console ID.
QString S::benchInvalid()
{
    return pick("请输入正整数控制台 ID", "Please enter a positive integer console ID");
}
QString S::pvtMode()
{
    return pick("接入模式", "Mode");
}
// The English says "Platform" here but "Cloud" in modePlatform(), although the Chinese uses the
// same word in both.
QString S::pvtPlatform()
{
    return pick("平台（默认）", "Platform (default)");
}
// A longer label than modeGateway(): it also explains how the device is reached in this mode.
QString S::pvtGateway()
{
    return pick("网关（开放 TCP 服务，IP 直连被控）", "Gateway (TCP server, IP direct)");
}
QString S::pvtBroker()
{
    return pick("代理（连接私有化 MQTT Broker）", "Broker (private MQTT)");
}
QString S::pvtGatewayInfo()
{
    return pick("网关信息", "Gateway");
}
QString S::pvtBrokerInfo()
{
    return pick("Broker 信息", "Broker");
}
// Tells the user that empty fields are valid input and mean the platform identity, so leaving them
// blank must not be treated as an error.
QString S::pvtUserInfo()
{
    return pick("凭证（留空回退平台身份）", "Credentials (empty = platform identity)");
}
QString S::pvtSave()
{
    return pick("保存并重新连接", "Save & reconnect");
}
QString S::pvtSaving()
{
    return pick("重连中…", "Reconnecting…");
}

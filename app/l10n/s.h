#pragma once
// The Console's texts in Chinese and English. Every getter asks zh() afresh, so a language change
// shows at the next text that is built. Pages add their shared texts here as pairs of literals.
#include <QLocale>
#include <QString>

class S {
public:
    S() = delete;

    // The saved "locale" setting ("zh", "en" or "system"); only AppConfig writes it.
    static QString localeSetting;
    // Where the platform's language comes from (the system locale unless a caller swaps it).
    static QLocale (*platformLocale)();

    // True when the Chinese texts are shown.
    static bool zh();
    // The text of the language shown, for texts that one page alone uses.
    static QString pick(const char *chinese, const char *english);

    static QString cancel();
    static QString speechSherpaCancel();
    // The speech and music page.
    static QString speechEngineFollow();
    static QString speechEngineSystem();
    static QString speechEngineReady();
    static QString speechEngineMissing();
    static QString speechEngineSherpa();
    static QString speechSherpaInstalled();
    static QString speechSherpaNotInstalled();
    static QString speechSherpaDownloading();
    static QString speechSherpaFailed();
    static QString speechSherpaDownload();
    static QString speechLangLabel();
    static QString speechVolumeLabel();
    static QString speechRateLabel();
    static QString bgmSection();
    static QString bgmVolumeLabel();
    static QString bgmDuckLabel();
    static QString bgmDuckNone();
    static QString bgmDuckPause();

    static QString switchToScreen();
    static QString trayUnavailable();
    static QString remoteTitle();
    static QString settings();
    static QString tileLayout();
    static QString tileLayoutSub();
    static QString tileStartup();
    static QString tileRestoreSub();
    static QString remotesTitle();
    static QString tileRemoteSub();
    static QString tileCache();
    static QString tileCacheSub();
    static QString tilePvt();
    static QString tilePvtSub();
    static QString tileSpeech();
    static QString tileSpeechSub();
    static QString tileAbout();
    static QString tileAboutSub();
    static QString noLogs();
    static QString unauthorized();
    static QString deviceIdCopied();
    // The application's name in the window title and the title bar.
    static QString appTitle();
    static QString modePlatform();
    static QString modeBroker();
    static QString modeGateway();
    static QString consoleId();
    static QString notSet();
    static QString capsuleScreen();
    static QString capsuleRemote();
    static QString controlCodeLabel();
    static QString qrHint();
    static QString remoteInfoNone();
    // Menu panel side pages.
    static QString remoteAllowHint();
    static QString remotesEmpty();
    static QString pvtDetailTitle();
    static QString pvtDetailLanIp();
    static QString pvtDetailServer();
    static QString pvtDetailGoSettings();
    // Layout editor.
    static QString edTitle();
    static QString edHint();
    static QString edAdd();
    static QString edRemove();
    static QString edOpenAll();
    static QString edCloseAll();
    static QString edSave();
    static QString edSaveOk();
    static QString edName();
    static QString edBgColor();
    static QString edSetDefault();
    static QString edIsDefault();
    static QString edNoSelection();
    static QString edDefaultPromptTitle();
    static QString edDefaultPromptBody();
    static QString edErrDup();
    static QString edErrInvalidName();
    static QString edErrLayout();
    static QString edErrLastArea();
    static QString closedSuffix();
    static QString monitor();
    // Startup and cache pages.
    static QString groupAutostart();
    static QString tileAutostart();
    static QString tileAutostartSub();
    static QString restoreTitle();
    static QString restoreHint();
    static QString restoreNeedBench();
    static QString reopenTitle();
    static QString reopenHint();
    static QString cacheToggle();
    static QString cacheToggleHint();
    static QString cacheClearedOnDisable();
    static QString cacheSize();
    static QString cacheFiles();
    static QString cacheLimit();
    static QString cacheClear7();
    static QString cacheClear30();
    static QString cacheClearAll();
    // About page.
    static QString aboutVersion();
    static QString aboutVendor();
    static QString aboutCheckUpdate();
    static QString aboutNoUpdate();
    static QString improveExperience();
    static QString improveExperienceSub();
    static QString modify();
    static QString benchSave();
    static QString benchSaving();
    static QString benchInvalid();
    // Private network settings page.
    static QString pvtMode();
    static QString pvtPlatform();
    static QString pvtGateway();
    static QString pvtBroker();
    static QString pvtGatewayInfo();
    static QString pvtBrokerInfo();
    static QString pvtUserInfo();
    static QString pvtSave();
    static QString pvtSaving();

    // The application update dialog.
    static QString updateAvailable();
    static QString updateRequired();
    static QString updateNow();
    static QString updateLater();
    static QString updatePreparing();
    static QString updateFailed();
    static QString updateForcedWarning(qint64 secondsLeft);
    static QString remoteControllingId(const QString &remoteId);
    static QString cacheCleared(qint64 count);
    static QString bgmDuckTo(qint64 percent);
    // The window title of an area's renderer.
    static QString displayAreaTitle(const QString &area);
};

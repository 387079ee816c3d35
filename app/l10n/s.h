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

    static QString cancel();
    static QString speechSherpaCancel();

    static QString switchToScreen();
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

    static QString updateForcedWarning(qint64 secondsLeft);
    static QString remoteControllingId(const QString &remoteId);
    static QString cacheCleared(qint64 count);
    static QString bgmDuckTo(qint64 percent);
    // The window title of an area's renderer.
    static QString displayAreaTitle(const QString &area);

private:
    static QString pick(const char *chinese, const char *english);
};

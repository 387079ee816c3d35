#pragma once
// The Console window's view outside remote mode: title bar, header, a body that is the home page or
// one settings page of a page stack, and a strip with the device service's log.
#include <QColor>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <utility>

class AppConfig;
class ConsoleServiceView;
class QLabel;
class QTextEdit;
class QVBoxLayout;

// Every setting change the user makes: logged before, and after with the time the action took.
QCoro::Task<> cfgApply(QString key, QString value, std::function<QCoro::Task<>()> action);
QCoro::Task<> cfgApply(QString key, bool value, std::function<QCoro::Task<>()> action);

// An on/off switch drawn at 0.75 of its normal size.
QWidget *smallSwitch(std::function<void(bool)> onChanged, bool value, QWidget *parent = nullptr);

class MenuPanel : public QWidget {
    Q_OBJECT
public:
    MenuPanel(AppConfig *config, ConsoleServiceView *service, QWidget *parent = nullptr);

    // Opens a page over the current one; argument is what the page is opened for (a plugin's name).
    void _open(const QString &id, const QString &argument = {});
    void _back();
    QString _page() const { return _pages.isEmpty() ? QString() : _pages.last(); }
    const QStringList &pages() const { return _pages; }
    // The title bar, header and body now shown.
    QWidget *content() const { return _content; }
    bool logExpanded() const { return _logExpanded; }
    void setLogExpanded(bool expanded);

    static QString _pageTitle(const QString &id);
    static QColor _logColor(const QString &line);
    // The remote-control address of the home page.
    static QString remoteAddress(qint64 deviceId, const QString &lip);
    // Whether a page is registered for the id (SettingsPages); the others say so instead of opening.
    static bool hasPage(const QString &id);

    // The full-screen QR page over the panel, with what the home page shows at this moment.
    void openQrPage(const QString &address, const QString &controlCode);
    // The access-mode detail dialog for the mode and records read now.
    void _showPvtDetail();

    // A short message at the bottom of the window.
    void showMessage(const QString &text, int ms);
    QString message() const;

private:
    // What the header and the home page show of the service and the settings: they are built again
    // only when it changes.
    struct HomeValues {
        qint64 deviceId = 0;
        QString status;
        QString lip;
        QStringList lanIps;
        std::optional<std::pair<QString, QString>> activeRemote;
        qint64 benchId = 0;
        QString accessMode;
        bool anyAreaOpen = false;
        // The device profile's line text (name and remark from the cloud).
        QString profile;
        bool agentEnabled = false;
        QString mode;
        QString controlCode;
        bool operator==(const HomeValues &) const = default;
    };
    HomeValues _readHomeValues() const;
    void _onServiceChanged();
    void _onConfigChanged();

    void _schedule();
    void _rebuild();
    QWidget *_buildPageHeader();
    QWidget *_buildSubPage(const QString &id);
    QWidget *_buildLogStrip();
    // The log strip lives as long as the panel: new lines are added to the open list, so a
    // selection and the scroll position in it survive them.
    void _updateLogStrip();
    void _fillLogList(const QStringList &lines);
    void _appendLogLines(const QStringList &lines);

    // Header and home page.
    QWidget *_buildHeader();
    QWidget *idPart(bool stacked);
    QWidget *_buildModeBadge();
    QWidget *_buildProfileLine();
    QWidget *_buildAgentEntry();
    QWidget *_buildSettingsEntry();
    QWidget *_buildModeCapsule(bool stretched);
    QWidget *_capsuleHalf(int icon, const QString &text, bool highlighted, std::function<void()> tap);
    void _onTapScreen();
    void _onTapRemote();
    void _copyDeviceId(qint64 id);
    QWidget *_buildHome();
    void _fillHome(QWidget *host, QSize size);
    QWidget *_buildCodeRow();
    QWidget *_buildActiveRemote();
    QWidget *_buildQr(const QString &address, const QString &controlCode, int size);

    AppConfig *_config;
    ConsoleServiceView *_service;
    QStringList _pages;
    // The argument each page of _pages was opened with.
    QStringList _pageArguments;
    bool _logExpanded = false;
    bool _rebuildPending = false;
    bool _logUpdatePending = false;
    HomeValues _homeValues;
    QVBoxLayout *_frame = nullptr;
    QWidget *_content = nullptr;
    // The language the panel was last built in.
    bool _builtZh = false;
    QVBoxLayout *_logColumn = nullptr;
    QLabel *_logNewest = nullptr;
    QLabel *_logChevron = nullptr;
    QTextEdit *_logList = nullptr;
    bool _logFollow = true;
    // The service log as last seen, to tell the lines that are new.
    QStringList _lastLogs;
    QLabel *_snack = nullptr;
    // The open settings page, and the look it was built for.
    QPointer<QWidget> _subPage;
    QString _builtLocale;
    QString _builtMode;
};

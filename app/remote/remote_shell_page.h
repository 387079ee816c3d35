#pragma once
// The Console window's body in remote mode: the remote-control application (from the installed
// package, served by the loopback server) in a main web view, one screen's control page in a panel
// view laid over it, both answering the application's native bridge. The page keeps the package
// current, runs the remote-mode agent service and mirrors the application's view into the ui state.
#include "base/json.h"

#include <QDateTime>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class AppConfig;
class QLabel;
class QPushButton;
class QWebEngineView;
class RemoteAgentService;
class RemoteBridge;
class RemoteHttpSession;
class RemoteUiState;

class RemoteShellPage : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSplashLimitMs = 5000;
    static constexpr int kSplashMinimumMs = 300;
    static constexpr int kBannerMs = 3000;
    // The longest wait for the panel page's close hook before another screen is loaded.
    static constexpr int kCloseHookLimitMs = 3000;

    RemoteShellPage(AppConfig *config, RemoteUiState *ui, qint64 deviceId, QWidget *parent = nullptr);
    ~RemoteShellPage() override;

    // The title bar's buttons.
    void reloadPages();
    void closePanel() { _closePanel(); }

    // The deep-link hook.
    void _onRemoteLink();
    QCoro::Task<> _remoteLink();

    // For the bridge.
    QCoro::Task<> _openPanel(QString id);
    void _closePanel();
    void _hidePanelKeep();
    void _showPanelIfAny();
    void _restorePanelUi();
    QCoro::Task<> _pageReady(bool isPanel);
    void _showUpdateBanner(const QString &version);
    // A page hook in a view, when that view exists; the script's result goes to `done` when given.
    void _runHook(bool isPanel, const QString &script, std::function<void()> done = {});
    // The environment object's script for a view made now.
    QString _environmentScript() const;
    // True for an address of the remote package on the loopback server.
    bool _isPackageUrl(const QUrl &url) const;

    QWebEngineView *_mainView = nullptr;
    QWebEngineView *_panelView = nullptr;
    bool _loadFailed = false;
    QString _mainUrl;
    bool _noPackage = false;
    bool _downloading = false;
    bool _urlReady = false;
    RemoteUiState *_ui;
    bool _panelOpen = false;
    std::optional<QString> _panelUrl;
    std::optional<QString> _autoOpenId;
    bool _mainLoading = true;
    bool _panelLoading = true;
    std::optional<QDateTime> _mainLoadStart;
    std::optional<QDateTime> _panelLoadStart;
    QTimer _mainLoadTimer;
    QTimer _panelLoadTimer;
    bool _envReady = false;
    QString _lastLocale;
    std::optional<QString> _bannerVersion;
    QTimer _bannerTimer;

    AppConfig *_config;
    qint64 _deviceId;
    RemoteHttpSession *_remoteHttp;
    RemoteAgentService *_agent;
    RemoteBridge *_bridge;
    // The package's address on the loopback server, once known.
    QString _remoteUrl;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    QCoro::Task<> _start();
    QCoro::Task<> _prepare();
    QCoro::Task<> _downloadPkg();
    QCoro::Task<> _bgUpdate();
    void _applyUrl(const QString &url);
    void _armLoading(bool isPanel);
    QWebEngineView *_makeView(bool isPanel, const QString &url);
    void _onConfigChanged();
    void _refresh();

    QWidget *_splash;
    QWidget *_noPackageView;
    QLabel *_noPackageText;
    QPushButton *_noPackageRetry;
    QWidget *_retryView;
    QLabel *_banner;
    QMetaObject::Connection _configListener;
};

/*
 * Drives the shell as a small state machine: coroutines and signal handlers change flags such as
 * _urlReady, _envReady, _noPackage and _panelOpen, then call _refresh, which turns the flags into
 * visible layers and builds a web view when one is first needed. Startup runs two waits side by
 * side, one for the package address and one for the web environment, and content appears once both
 * are done. Each view gets its scripts and native channel before its first load. Coroutines can
 * outlive the widget, so they hold a QPointer to it and test that after a wait before touching
 * members.
 */
#include "remote/remote_shell_page.h"

#include "base/failure.h"
#include "base/run_log.h"
#include "base/signal_wait.h"
#include "core/content/local_server.h"
#include "core/remote/remote_pkg.h"
#include "core/links/deep_link.h"
#include "core/settings/app_config.h"
#include "l10n/s.h"
#include "platform/preference_store.h"
#include "platform/webview_env.h"
#include "remote/remote_agent_service.h"
#include "remote/remote_bridge.h"
#include "remote/remote_http_session.h"
#include "remote/remote_ui_state.h"

#include <QFile>
#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>

namespace {

// The one page whose hook sits in the deep-link slot.
QPointer<RemoteShellPage> linkHookOwner;

// Console messages of the remote pages go to the developer log.
class RemoteWebPage : public QWebEnginePage {
public:
    using QWebEnginePage::QWebEnginePage;

protected:
    // Level, line number and source are dropped; the message text alone is logged, behind a [PAGE]
    // prefix.
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString &message, int, const QString &) override
    {
        RunLog::writeDev(QStringLiteral("[PAGE] ") + message);
    }
};

QString jsString(const QString &text)
{
    return jsonText(jsonString(text)).replace(QLatin1String("<"), QLatin1String("\\u003c"));
}

// The page side of the bridge: window.gpNative(request) returns a promise of the answer. Made only on
// pages under the package's address.
QString bridgeScript(const QString &packagePrefix)
{
    // Qt's own channel client is read from its resource and pasted inside the wrapper function, so
    // QWebChannel is defined before connect() uses it and does not become a global of the page.
    QFile channelSource(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    channelSource.open(QIODevice::ReadOnly);
    // The address test comes first, so a foreign page gets neither the library nor gpNative. Calls
    // made before the channel is up are queued in waiting and sent on connection. Each call takes
    // a new id, and replied uses that id to settle the matching promise, so answers may arrive in
    // any order; an unknown id is ignored.
    return QStringLiteral("(function(){if(location.href.indexOf(%1)!==0)return;\n").arg(jsString(packagePrefix))
           + QString::fromUtf8(channelSource.readAll())
           + QStringLiteral(
               "\nvar seq=0,pending={},bridge=null,waiting=[];"
               "function connect(){if(window.qt&&window.qt.webChannelTransport){"
               "new QWebChannel(window.qt.webChannelTransport,function(ch){bridge=ch.objects.gpNative;"
               "bridge.replied.connect(function(id,ok,text){var p=pending[id];if(!p)return;delete pending[id];"
               "if(ok)p[0](JSON.parse(text));else p[1](new Error(text));});"
               "waiting.splice(0).forEach(function(f){f();});});}else setTimeout(connect,5);}"
               "connect();"
               "window.gpNative=function(){var args=JSON.stringify(Array.prototype.slice.call(arguments));"
               "return new Promise(function(resolve,reject){var id=++seq;pending[id]=[resolve,reject];"
               "var send=function(){bridge.call(id,args);};if(bridge)send();else waiting.push(send);});};"
               "})();");
}

// Creation time puts the globals in place before the page's own scripts run, and the main world is
// what lets those scripts see them. Sub-frames are left out, so an embedded frame has no bridge.
QWebEngineScript documentScript(const QString &name, const QString &source)
{
    QWebEngineScript script;
    script.setName(name);
    script.setSourceCode(source);
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    return script;
}

QString langCode()
{
    return S::zh() ? QStringLiteral("zh") : QStringLiteral("en");
}

} // namespace

// The child widgets have to exist before _start, because _refresh writes to them without null
// checks.
RemoteShellPage::RemoteShellPage(AppConfig *config, RemoteUiState *ui, qint64 deviceId, QWidget *parent)
    : QWidget(parent), _ui(ui), _config(config), _deviceId(deviceId)
{
    setObjectName(QStringLiteral("remoteShell"));
    // A plain QWidget subclass paints a style sheet background only with this attribute. The
    // selector names the object so that the black does not spread to child widgets.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#remoteShell { background: black; }"));
    _remoteHttp = new RemoteHttpSession(this);
    _agent = new RemoteAgentService(config, deviceId, this);
    _bridge = new RemoteBridge(this);

    for (QTimer *timer : {&_mainLoadTimer, &_panelLoadTimer, &_bannerTimer})
        timer->setSingleShot(true);
    // Upper limit of the splash: a page that never reports ready is shown anyway after
    // kSplashLimitMs. _pageReady stops this timer when the report comes first.
    connect(&_mainLoadTimer, &QTimer::timeout, this, [this] {
        _mainLoading = false;
        _refresh();
    });
    connect(&_panelLoadTimer, &QTimer::timeout, this, [this] {
        _panelLoading = false;
        _refresh();
    });
    connect(&_bannerTimer, &QTimer::timeout, this, [this] {
        _bannerVersion.reset();
        _refresh();
    });

    _splash = new QWidget(this);
    _splash->setObjectName(QStringLiteral("remoteSplash"));
    _splash->setAttribute(Qt::WA_StyledBackground);
    _splash->setStyleSheet(QStringLiteral("#remoteSplash { background: black; }"));
    auto *splashColumn = new QVBoxLayout(_splash);
    auto *logo = new QLabel(_splash);
    logo->setPixmap(qApp->windowIcon().pixmap(72, 72));
    auto *ring = new QLabel(QStringLiteral("…"), _splash);
    ring->setStyleSheet(QStringLiteral("color: white; font-size: 18px;"));
    splashColumn->addStretch(1);
    splashColumn->addWidget(logo, 0, Qt::AlignCenter);
    splashColumn->addWidget(ring, 0, Qt::AlignCenter);
    splashColumn->addStretch(1);

    _noPackageView = new QWidget(this);
    _noPackageView->setObjectName(QStringLiteral("noPackage"));
    auto *noPackageColumn = new QVBoxLayout(_noPackageView);
    auto *download = new QLabel(_noPackageView);
    download->setText(QStringLiteral("\u2B07"));
    download->setStyleSheet(QStringLiteral("color: rgba(255,255,255,0.55); font-size: 40px;"));
    _noPackageText = new QLabel(_noPackageView);
    _noPackageText->setObjectName(QStringLiteral("noPackageText"));
    _noPackageText->setStyleSheet(QStringLiteral("color: rgba(255,255,255,0.7); font-size: 14px;"));
    _noPackageRetry = new QPushButton(_noPackageView);
    _noPackageRetry->setObjectName(QStringLiteral("noPackageRetry"));
    connect(_noPackageRetry, &QPushButton::clicked, this, [this] { _downloadPkg(); });
    noPackageColumn->addStretch(1);
    noPackageColumn->addWidget(download, 0, Qt::AlignCenter);
    noPackageColumn->addWidget(_noPackageText, 0, Qt::AlignCenter);
    noPackageColumn->addWidget(_noPackageRetry, 0, Qt::AlignCenter);
    noPackageColumn->addStretch(1);

    _retryView = new QWidget(this);
    _retryView->setObjectName(QStringLiteral("retryView"));
    _retryView->setAttribute(Qt::WA_StyledBackground);
    _retryView->setStyleSheet(QStringLiteral("#retryView { background: black; } QLabel { color: white; }"));
    auto *retryColumn = new QVBoxLayout(_retryView);
    auto *retryText = new QLabel(_retryView);
    retryText->setObjectName(QStringLiteral("retryText"));
    auto *retry = new QPushButton(_retryView);
    retry->setObjectName(QStringLiteral("retryButton"));
    // The flag is cleared before loading so the retry layer hides at once; another failure sets it
    // again through loadingChanged.
    connect(retry, &QPushButton::clicked, this, [this] {
        _loadFailed = false;
        _refresh();
        if (_mainView)
            _mainView->load(QUrl(_mainUrl));
    });
    retryColumn->addStretch(1);
    retryColumn->addWidget(retryText, 0, Qt::AlignCenter);
    retryColumn->addWidget(retry, 0, Qt::AlignCenter);
    retryColumn->addStretch(1);

    _banner = new QLabel(this);
    _banner->setObjectName(QStringLiteral("updateBanner"));
    _banner->setStyleSheet(QStringLiteral(
        "background: rgba(0,0,0,0.75); color: white; border-radius: 8px; padding: 6px 14px; font-size: 13px;"));

    // A QCoro task starts running when called, so _start has already done its work up to the first
    // suspension when _refresh follows. That is why its early return for an existing environment
    // needs no refresh of its own.
    _start();
    _refresh();
}

RemoteShellPage::~RemoteShellPage()
{
    // A newer page may have taken the slot since, and its hook must survive this destructor. The
    // slot is therefore cleared only when this page owns it or when the owner is already gone.
    if (linkHookOwner == this || !linkHookOwner) {
        DeepLink::remoteLinkHook = nullptr;
        linkHookOwner = nullptr;
    }
    _remoteHttp->close();
    disconnect(_configListener);
}

QCoro::Task<> RemoteShellPage::_start()
{
    QPointer<RemoteShellPage> self(this);
    // Taken before the listener is connected, so the first change signal is compared with the real
    // starting locale and not with an empty string.
    _lastLocale = _config->locale;
    _configListener = connect(_config, &AppConfig::changed, this, &RemoteShellPage::_onConfigChanged);
    // Both pages are told when the application becomes active again. The "window.x&&window.x()"
    // form lets a page without the hook pass over the call.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state != Qt::ApplicationActive)
            return;
        _runHook(false, QStringLiteral("window.gpAppResume&&window.gpAppResume()"));
        _runHook(true, QStringLiteral("window.gpAppResume&&window.gpAppResume()"));
    });
    linkHookOwner = this;
    // The slot is static and can be called after this page is gone, so the lambda captures the
    // guarded pointer and not this.
    DeepLink::remoteLinkHook = [self] {
        if (self)
            self->_onRemoteLink();
    };
    // Deliberately not awaited: package and environment are prepared at the same time, and
    // whichever finishes last makes the content visible through _refresh.
    _prepare();
    _agent->_syncAgentServer();
    if (sharedWebViewEnvironment) {
        _envReady = true;
        co_return;
    }
    try {
        co_await initWebViewEnv();
        if (!self)
            co_return;
        _envReady = true;
        _refresh();
    } catch (...) {
        RunLog::writeDev(QStringLiteral("[REMOTE] webview env wait failed: ") + failureText(std::current_exception()));
    }
}

QCoro::Task<> RemoteShellPage::_prepare()
{
    QPointer<RemoteShellPage> self(this);
    try {
        // Read before any view can be built, since _environmentScript copies it into the page as
        // autoOpen.
        _autoOpenId = PreferenceStore::instance().getString(QStringLiteral("last_screen_id"));
        co_await RemotePkg::ensureBundled();
        if (!self)
            co_return;
        const bool present = co_await RemotePkg::hasPackage();
        if (!self)
            co_return;
        if (present) {
            LocalServer *server = co_await LocalServer::instance();
            if (!self)
                co_return;
            // The installed package is shown first and the update check follows, so a slow network
            // does not delay the start.
            _applyUrl(server->remoteUrl());
            _bgUpdate();
        } else {
            _noPackage = true;
            _refresh();
            _downloadPkg();
        }
    } catch (...) {
        RunLog::writeDev(QStringLiteral("[REMOTE] prepare failed: ") + failureText(std::current_exception()));
    }
}

QCoro::Task<> RemoteShellPage::_downloadPkg()
{
    // One download at a time. The retry button is disabled meanwhile, but _prepare also calls
    // this, so the flag is the real guard.
    if (_downloading)
        co_return;
    QPointer<RemoteShellPage> self(this);
    _downloading = true;
    _refresh();
    const bool updated = co_await RemotePkg::checkUpdate();
    if (!self)
        co_return;
    // Cleared before the result is looked at, so a failed check leaves the no-package view with
    // its retry button enabled again.
    _downloading = false;
    _refresh();
    if (updated && co_await RemotePkg::hasPackage()) {
        try {
            LocalServer *server = co_await LocalServer::instance();
            if (!self)
                co_return;
            // The no-package state has to end before the address is applied, because _refresh
            // builds no view while _noPackage is set.
            _noPackage = false;
            _refresh();
            _applyUrl(server->remoteUrl());
        } catch (...) {
            RunLog::writeDev(QStringLiteral("[REMOTE] prepare failed: ") + failureText(std::current_exception()));
        }
    }
}

QCoro::Task<> RemoteShellPage::_bgUpdate()
{
    QPointer<RemoteShellPage> self(this);
    // Stops when nothing was updated; otherwise the second test covers a page destroyed during the
    // check.
    if (!co_await RemotePkg::checkUpdate() || !self)
        co_return;
    const QString version = co_await RemotePkg::localVersion();
    if (!self)
        co_return;
    RunLog::writeDev(QStringLiteral("[PKG] hot update applied (") + version
                     + QStringLiteral("), reloading remote page"));
    // A reload keeps each view's current address, including the panel's id. The loading flags are
    // left alone, so this refresh does not bring the splash back by itself.
    if (_mainView)
        _mainView->reload();
    if (_panelView)
        _panelView->reload();
    _showUpdateBanner(version);
}

void RemoteShellPage::_showUpdateBanner(const QString &version)
{
    if (version.isEmpty())
        return;
    _bannerVersion = version;
    // Starting a running timer restarts it, so a second update shows its own version for the full
    // time.
    _bannerTimer.start(kBannerMs);
    _refresh();
}

void RemoteShellPage::_applyUrl(const QString &url)
{
    // Set before _refresh, which may build the view: both injected scripts embed this address as
    // their guard. _openPanel appends "panel.html" straight to it, so it has to end in a slash.
    _remoteUrl = url;
    if (url != _mainUrl) {
        _mainUrl = url;
        _urlReady = true;
        _refresh();
        if (_mainView)
            _mainView->load(QUrl(url));
    } else if (!_urlReady) {
        _urlReady = true;
        _refresh();
    }
}

// Records the start for the minimum splash time and restarts the limit timer. It does not set the
// loading flag; callers that reload do that themselves.
void RemoteShellPage::_armLoading(bool isPanel)
{
    (isPanel ? _panelLoadStart : _mainLoadStart) = QDateTime::currentDateTime();
    (isPanel ? _panelLoadTimer : _mainLoadTimer).start(kSplashLimitMs);
}

// Holds the splash for at least kSplashMinimumMs so that a fast page does not make it flicker.
// Ready after 120 ms waits another 180 ms; ready after 450 ms gives max(0, -150) = 0 and goes on
// at once. Without a recorded start, the time counts from now.
QCoro::Task<> RemoteShellPage::_pageReady(bool isPanel)
{
    QPointer<RemoteShellPage> self(this);
    const QDateTime start = (isPanel ? _panelLoadStart : _mainLoadStart).value_or(QDateTime::currentDateTime());
    const qint64 wait = std::max<qint64>(0, kSplashMinimumMs - start.msecsTo(QDateTime::currentDateTime()));
    if (wait > 0)
        co_await SignalWait(int(wait));
    if (!self)
        co_return;
    (isPanel ? _panelLoading : _mainLoading) = false;
    (isPanel ? _panelLoadTimer : _mainLoadTimer).stop();
    _refresh();
}

QString RemoteShellPage::_environmentScript() const
{
    const Json environment{{"deviceId", _deviceId},
                           {"area", ""},
                           {"bench", 0},
                           {"version", "1.0.2"},
                           {"mode", "remote"},
                           {"lang", langCode().toStdString()},
                           {"autoOpen", _autoOpenId.value_or(QString()).toStdString()},
                           {"native", Json{{"version", 2},
                                           {"capabilities", Json::array({"pickFile", "serveFile", "deviceToken", "http",
                                                                         "prefs", "scan", "lanInfo", "agent"})}}}};
    // In JSON a "<" can occur only inside a string, so replacing it across the whole text leaves
    // the object's values unchanged.
    QString text = jsonText(environment);
    text.replace(QLatin1String("<"), QLatin1String("\\u003c"));
    return QStringLiteral("if(location.href.indexOf(%1)===0){window.glimmerPane = %2;}")
        .arg(jsString(_remoteUrl), text);
}

// Scheme, host and port must be equal and the path must begin with the package's path; query and
// fragment do not matter. With base path /r/, /r/panel.html matches and /x/ does not. Before the
// address is known nothing matches.
bool RemoteShellPage::_isPackageUrl(const QUrl &url) const
{
    if (_remoteUrl.isEmpty())
        return false;
    const QUrl base(_remoteUrl);
    return url.scheme() == base.scheme() && url.host() == base.host() && url.port() == base.port()
           && url.path().startsWith(base.path());
}

QWebEngineView *RemoteShellPage::_makeView(bool isPanel, const QString &url)
{
    // The view belongs to this widget, the page to the view and the channel to the page, so they
    // are destroyed together.
    auto *view = new QWebEngineView(this);
    view->setObjectName(isPanel ? QStringLiteral("panelView") : QStringLiteral("mainView"));
    auto *page = new RemoteWebPage(sharedWebViewEnvironment, view);
    view->setPage(page);
    // Lets the shell's black show through until the page paints, in place of a white flash.
    page->setBackgroundColor(Qt::transparent);
    page->settings()->setAttribute(QWebEngineSettings::AllowRunningInsecureContent, false);
    page->scripts().insert(documentScript(QStringLiteral("glimmerPaneEnvironment"), _environmentScript()));
    page->scripts().insert(documentScript(QStringLiteral("glimmerPaneBridge"), bridgeScript(_remoteUrl)));
    auto *channel = new QWebChannel(page);
    channel->registerObject(QStringLiteral("gpNative"), new RemoteNativeChannel(this, view, isPanel));
    page->setWebChannel(channel);
    // Only the main view raises the retry layer; a panel that fails to load leaves _loadFailed
    // untouched.
    if (!isPanel) {
        connect(page, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo &info) {
            if (info.status() != QWebEngineLoadingInfo::LoadFailedStatus)
                return;
            RunLog::writeDev(QStringLiteral("[REMOTE] error ") + info.errorString());
            _loadFailed = true;
            _refresh();
        });
    }
    // Scripts and channel are attached by now, which they must be before load, since the scripts
    // run as the document is created.
    _armLoading(isPanel);
    view->setGeometry(rect());
    view->load(QUrl(url));
    return view;
}

void RemoteShellPage::_onConfigChanged()
{
    // The signal comes for other settings too, so the language hooks run only when the locale
    // differs from the last one seen. The agent service is synchronised on each change.
    if (_config->locale != _lastLocale) {
        _lastLocale = _config->locale;
        const QString script = QStringLiteral("window.gpSetLang&&window.gpSetLang(\"%1\")").arg(langCode());
        _runHook(false, script);
        _runHook(true, script);
        _refresh();
    }
    _agent->_syncAgentServer();
}

// Without a view, done runs immediately, inside this call; with one, it runs later, when the
// script's result arrives. Callers must cope with both, and with a result that takes long to come.
void RemoteShellPage::_runHook(bool isPanel, const QString &script, std::function<void()> done)
{
    QWebEngineView *view = isPanel ? _panelView : _mainView;
    if (!view) {
        if (done)
            done();
        return;
    }
    if (done)
        view->page()->runJavaScript(script, [done](const QVariant &) { done(); });
    else
        view->page()->runJavaScript(script);
}

void RemoteShellPage::reloadPages()
{
    if (_mainView) {
        // The flag and refresh put the splash up before the reload begins, and arming gives that
        // splash a fresh minimum and limit.
        _mainLoading = true;
        _refresh();
        _armLoading(false);
        _mainView->reload();
    }
    if (_panelView) {
        _panelLoading = true;
        _refresh();
        _armLoading(true);
        _panelView->reload();
    }
}

// The id is taken by value because the coroutine may suspend and still need it afterwards. An
// empty id, or a package address not yet known, ends the call before anything is stored.
QCoro::Task<> RemoteShellPage::_openPanel(QString id)
{
    if (id.isEmpty() || _remoteUrl.isEmpty())
        co_return;
    QPointer<RemoteShellPage> self(this);
    RunLog::writeDev(QStringLiteral("[REMOTE] open panel ") + id);
    PreferenceStore::instance().setString(QStringLiteral("last_screen_id"), id);
    // The id is one query value: a "&" or "#" in it must not add parameters or a fragment.
    const QString url = _remoteUrl + QStringLiteral("panel.html?id=") + QString::fromLatin1(uriComponent(id));
    // Three cases: a different screen in an existing view is loaded here after the close hook; the
    // same address is just shown again without a reload; and with no view yet, _refresh below
    // builds one from _panelUrl.
    if (_panelUrl && *_panelUrl != url && _panelView) {
        // The panel page may save its state first; a page that never answers does not hold the switch.
        QPointer<QTimer> latch = new QTimer(this);
        // The latch turns the script callback into a signal that can be awaited with a time limit.
        // start(0) fires from the event loop, after the wait has begun listening. The callback
        // holds a QPointer because it may come after the limit, when the latch is already deleted.
        latch->setSingleShot(true);
        _runHook(true, QStringLiteral("window.gpClose&&window.gpClose()"), [latch] {
            if (latch)
                latch->start(0);
        });
        co_await SignalWait(kCloseHookLimitMs).on(latch.data(), &QTimer::timeout, 1);
        if (latch)
            latch->deleteLater();
        if (!self)
            co_return;
        _panelView->load(QUrl(url));
        _panelLoading = true;
        _refresh();
        _armLoading(true);
    }
    // The address has to be set before _refresh, which uses it to build a missing panel view, and
    // the hook comes last so that it finds that view.
    _panelUrl = url;
    _panelOpen = true;
    _refresh();
    _restorePanelUi();
}

// Hiding or closing the panel sets the ui state to "list", so the page's gpUi hook is run whenever
// the panel is shown again.
void RemoteShellPage::_restorePanelUi()
{
    _runHook(true, QStringLiteral("window.gpUi&&window.gpUi()"));
}

// Forgets the remembered screen, so the next start does not open it. The view and _panelUrl stay,
// which lets the same screen reopen without loading.
void RemoteShellPage::_closePanel()
{
    if (!_panelOpen)
        return;
    PreferenceStore::instance().remove(QStringLiteral("last_screen_id"));
    _autoOpenId.reset();
    _panelOpen = false;
    _refresh();
    _ui->update(QStringLiteral("list"), {}, {});
}

// Unlike _closePanel, this leaves last_screen_id and _autoOpenId in place, so the screen still
// counts as the last one at the next start.
void RemoteShellPage::_hidePanelKeep()
{
    if (!_panelOpen)
        return;
    _panelOpen = false;
    _refresh();
    _ui->update(QStringLiteral("list"), {}, {});
}

void RemoteShellPage::_showPanelIfAny()
{
    if (!_panelUrl || _panelOpen)
        return;
    _panelOpen = true;
    _refresh();
    _restorePanelUi();
}

// The link is logged in either mode but acted on only in remote mode.
void RemoteShellPage::_onRemoteLink()
{
    RunLog::writeDev(QStringLiteral("[REMOTE] link for the shell (mode ") + _config->mode + QLatin1Char(')'));
    if (_config->mode != QLatin1String("remote"))
        return;
    _remoteLink();
}

QCoro::Task<> RemoteShellPage::_remoteLink()
{
    QPointer<RemoteShellPage> self(this);
    try {
        const std::optional<QString> pending =
            PreferenceStore::instance().getString(QStringLiteral("remote.pendingCommand"));
        if (pending) {
            const std::optional<Json> command = parseJson(*pending);
            if (command && command->is_object()) {
                // A missing or null id stays an empty string, for which _openPanel returns at
                // once.
                const Json *idValue = jsonMember(*command, "id");
                // A named local: g++ 12 destroys a temporary inside a co_await expression twice.
                QString id;
                if (idValue && !idValue->is_null())
                    id = textForm(*idValue);
                co_await _openPanel(id);
            }
        }
    } catch (...) {
    }
    // Reached with or without a stored command, and also after an exception, which is swallowed
    // above so that both pages still hear of the link.
    if (!self)
        co_return;
    _runHook(false, QStringLiteral("window.gpRemoteLink&&window.gpRemoteLink()"));
    _runHook(true, QStringLiteral("window.gpRemoteLink&&window.gpRemoteLink()"));
}

// The one place where state becomes visible. It can be called repeatedly: texts are set anew, so a
// language change needs nothing more, and each view is built once.
void RemoteShellPage::_refresh()
{
    const bool zh = S::zh();
    _noPackageText->setText(
        _downloading ? (zh ? QStringLiteral("正在下载遥控器页面…") : QStringLiteral("Downloading remote page…"))
                     : (zh ? QStringLiteral("遥控器页面未下载，请检查网络后重试")
                           : QStringLiteral("Remote page not downloaded, check network and retry")));
    _noPackageRetry->setText(zh ? QStringLiteral("重试") : QStringLiteral("Retry"));
    _noPackageRetry->setEnabled(!_downloading);
    _retryView->findChild<QLabel *>(QStringLiteral("retryText"))
        ->setText(zh ? QStringLiteral("加载失败，请检查网络") : QStringLiteral("Load failed, check network"));
    _retryView->findChild<QPushButton *>(QStringLiteral("retryButton"))
        ->setText(zh ? QStringLiteral("重试") : QStringLiteral("Retry"));

    // Views are built only when all three hold, because _makeView needs the address for its
    // scripts and the environment for its page.
    const bool showContent = !_noPackage && _urlReady && _envReady;
    if (showContent && !_mainView)
        _mainView = _makeView(false, _mainUrl);
    if (showContent && _panelUrl && !_panelView)
        _panelView = _makeView(true, *_panelUrl);
    _noPackageView->setVisible(_noPackage);
    if (_mainView)
        _mainView->setVisible(showContent);
    _retryView->setVisible(showContent && _loadFailed);
    if (_panelView)
        _panelView->setVisible(showContent && _panelOpen);
    // The splash covers startup and loading. A failed main load lifts the main page's share of it
    // so the retry layer can be seen, and a loading panel counts only while it is open. The
    // no-package view replaces the splash altogether.
    const bool splash =
        !_noPackage
        && (!_urlReady || !_envReady || (_mainLoading && !_loadFailed) || (_panelUrl && _panelOpen && _panelLoading));
    _splash->setVisible(splash);
    _banner->setVisible(_bannerVersion.has_value());
    if (_bannerVersion) {
        _banner->setText(zh ? QStringLiteral("遥控器页面已更新到 ") + *_bannerVersion + QStringLiteral("（已自动刷新）")
                            : QStringLiteral("Remote page updated to ") + *_bannerVersion
                                  + QStringLiteral(" (reloaded)"));
        _banner->adjustSize();
    }
    // Raising each layer in turn makes the list order the stacking order, bottom to top: the panel
    // covers the retry layer, and the banner lies over everything. Views not yet built are null
    // and skipped.
    for (QWidget *layer : {static_cast<QWidget *>(_mainView), _retryView, static_cast<QWidget *>(_panelView), _splash,
                           _noPackageView, static_cast<QWidget *>(_banner)}) {
        if (layer)
            layer->raise();
    }
    // Places newly built views and recentres the banner, whose width may just have changed. The
    // null event tells the handler that no real resize took place.
    resizeEvent(nullptr);
}

void RemoteShellPage::resizeEvent(QResizeEvent *event)
{
    if (event)
        QWidget::resizeEvent(event);
    for (QWidget *layer :
         {static_cast<QWidget *>(_mainView), _retryView, static_cast<QWidget *>(_panelView), _splash, _noPackageView}) {
        if (layer)
            layer->setGeometry(rect());
    }
    // The banner keeps its own size and is centred 16 pixels from the top: in a page 800 wide, a
    // banner 200 wide starts at x = 300.
    _banner->move((width() - _banner->width()) / 2, 16);
}

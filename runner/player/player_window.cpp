/*
 * Runs one area's window: commands come in through the client, are decoded in _onCommand and end
 * as window calls, page loads or scripts run in the page, while load results, audio state and page
 * calls go back as events. A display either loads its URL or swaps the text in place;
 * _awaitingLoad and the two bootstrap strings decide which. The constructor only builds and wires
 * the parts, so start() has to follow it to show the window and open the connection.
 */
#include "player/player_window.h"

#include <QApplication>
#include <QDateTime>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMouseEvent>
#include <QNetworkCookie>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineCookieStore>
#include <QWebEngineHttpRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include <cmath>

#include "platform/window_control.h"
#include "player/page_bridge.h"
#include "player/renderer_command.h"
#include "player/renderer_client.h"
#include "player/text_page_swap.h"

namespace {

// _installBootstrap finds its earlier script in the page's collection by this name.
const QString bootstrapName = QStringLiteral("glimmerpane-bootstrap");

// Gives nothing unless every part is a finite number, there are at least four, and width and
// height are above 0. "0,0,1920,1080" passes; "0,0,1920" and "0,0,,1080" do not.
std::optional<QList<double>> parseRect(const QString &text)
{
    QList<double> numbers;
    for (const QString &part : text.split(QLatin1Char(','))) {
        bool ok = false;
        const double number = part.trimmed().toDouble(&ok);
        if (!ok || !std::isfinite(number))
            return std::nullopt;
        numbers.append(number);
    }
    if (numbers.size() < 4 || numbers[2] <= 0 || numbers[3] <= 0)
        return std::nullopt;
    return numbers;
}

} // namespace

// The first non-empty name wins, but the last port and rect do, so a later unreadable rect clears
// an earlier good one. A port that is no number becomes 0, which start() takes as no Console to
// connect to.
PlayerOptions PlayerOptions::fromArguments(const QStringList &arguments)
{
    PlayerOptions options;
    for (const QString &argument : arguments) {
        if (argument.startsWith(QStringLiteral("--name=")) && options.name.isEmpty())
            options.name = argument.mid(7);
        else if (argument.startsWith(QStringLiteral("--port=")))
            options.port = argument.mid(7).toInt();
        else if (argument.startsWith(QStringLiteral("--rect=")))
            options.rect = parseRect(argument.mid(7));
        else if (argument == QStringLiteral("--hidden"))
            options.hidden = true;
    }
    return options;
}

PlayerWindow::PlayerWindow(PlayerOptions options, RendererClient *client)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool),
      _options(std::move(options)), _client(client)
{
    setWindowTitle(QStringLiteral("Glimmerpane Player"));
    setAttribute(Qt::WA_DeleteOnClose, false);
    QPalette black = palette();
    black.setColor(QPalette::Window, QColor(14, 14, 14));
    setPalette(black);
    setAutoFillBackground(true);

    // An off-the-record profile: cookies and cache stay in memory. It has no parent, so the
    // destructor has to delete it.
    _profile = new QWebEngineProfile;
    _page = new QWebEnginePage(_profile, this);
    // Video and audio pages start on their own: nobody is there to click.
    _page->settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
    _page->setBackgroundColor(Qt::black);
    _view = new QWebEngineView(this);
    _view->setPage(_page);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_view);

    _bridge = new PageBridge(this);
    _channel = new QWebChannel(this);
    // The bootstrap script looks the object up under this name; the two must agree.
    _channel->registerObject(QStringLiteral("gpBridge"), _bridge);
    _page->setWebChannel(_channel);
    _installBootstrap();
    _swap = new TextPageSwap(_page, this);

    // Lets at most one result through for each _load. A load that finishes while nothing is
    // awaited, such as a later refresh or the blank page of a clear, sends no event.
    connect(_page, &QWebEnginePage::loadFinished, this, [this](bool ok) {
        if (!_awaitingLoad)
            return;
        _awaitingLoad = false;
        // The URL that was asked for, even when a redirect ended somewhere else.
        const QString url = _page->requestedUrl().toString();
        if (ok)
            _client->sendEvent(QStringLiteral("display_done"), {{QStringLiteral("msg"), url}});
        else
            _client->sendEvent(QStringLiteral("display_fail"),
                               {{QStringLiteral("msg"), QStringLiteral("load failed: ") + url}});
    });
    connect(_page, &QWebEnginePage::recentlyAudibleChanged, this, [this](bool audible) {
        _client->sendEvent(QStringLiteral("audio_state"), {{QStringLiteral("playing"), audible}});
    });
    // The id is the page's own report number. A report_result command carrying the same id settles
    // the promise that waits in the page.
    connect(_bridge, &PageBridge::reported, this, [this](const QVariant &id, const QVariant &data) {
        _client->sendEvent(QStringLiteral("user_report"), {{QStringLiteral("id"), QJsonValue::fromVariant(id)},
                                                           {QStringLiteral("data"), QJsonValue::fromVariant(data)}});
    });
    connect(_bridge, &PageBridge::customEvent, this, [this](const QVariant &data) {
        _client->sendEvent(QStringLiteral("custom"), {{QStringLiteral("data"), QJsonValue::fromVariant(data)}});
    });
    connect(_bridge, &PageBridge::cacheDeleted, this, [this](const QVariant &resources) {
        _client->sendEvent(QStringLiteral("cache_delete"),
                           {{QStringLiteral("resources"), QJsonValue::fromVariant(resources)}});
    });
    connect(_bridge, &PageBridge::restoreConsoleAsked, this,
            [this] { _client->sendEvent(QStringLiteral("restore_console")); });

    connect(_client, &RendererClient::command, this, &PlayerWindow::_onCommand);
    // "ready", with the name and the secret, goes out ahead of "ui_ready".
    connect(_client, &RendererClient::connected, this, [this] {
        _client->identify(_options.name);
        _client->sendEvent(QStringLiteral("ui_ready"));
    });
    // Without its Console a renderer has nothing to show.
    connect(_client, &RendererClient::lost, this, [this] {
        // After _close() the exit code is already settled as 0, and a connection dropping then
        // must not turn it into 2.
        if (!_closing)
            QApplication::exit(_options.port > 0 ? 2 : 0);
    });

    // Installed on the whole application because pointer moves over the page go to the web view's
    // widgets, not to this window.
    qApp->installEventFilter(this);
    // Without a usable rect the window covers the whole desktop, all screens together.
    if (_options.rect)
        _place(*_options.rect);
    else if (QScreen *screen = QGuiApplication::primaryScreen())
        setGeometry(screen->virtualGeometry());
}

// Deletes by hand what QWidget would otherwise delete after this body, too late for the profile.
// The page's parent is this window, not the view, so it outlives the view and needs its own
// delete.
PlayerWindow::~PlayerWindow()
{
    // The page must go before its profile.
    delete _view;
    delete _page;
    delete _profile;
}

void PlayerWindow::_show()
{
    show();
    raise();
    // No task-bar entry for an area's window; asked once Qt's own map requests are out, since
    // Qt writes the window's state as it maps it.
    QTimer::singleShot(100, this, [this] {
        // A minimize may have hidden the window again during the 100 ms.
        if (isVisible())
            WindowControl::x11().keepOffTaskbar(WindowControl::WindowId(winId()));
    });
}

// A port outside 1 to 65535 leaves the renderer unconnected, with no attempt and so no lost
// signal. The upper bound matters because quint16 would wrap: 65537 would become port 1.
void PlayerWindow::start()
{
    if (!_options.hidden)
        _show();
    if (_options.port > 0 && _options.port < 65536)
        _client->connectTo(quint16(_options.port));
}

// The decoder has already checked the values, so a Move has at least four numbers here. What it
// could not use arrives as Ignored.
void PlayerWindow::_onCommand(const QJsonObject &message)
{
    const RendererCommand command = RendererCommand::fromMessage(message);
    switch (command.kind) {
    case RendererCommand::Kind::Show: _show(); break;
    // Hides the window altogether; a show or restore command brings it back.
    case RendererCommand::Kind::Minimize: hide(); break;
    case RendererCommand::Kind::Close: _close(); break;
    case RendererCommand::Kind::Move: _place(command.rect); break;
    case RendererCommand::Kind::Display: _display(command.display); break;
    case RendererCommand::Kind::Control: _control(command.control); break;
    // The document on screen keeps its old env. The changed script reaches the next document, and
    // also makes the next display a full load instead of a swap.
    case RendererCommand::Kind::Env:
        _env = command.env;
        _installBootstrap();
        break;
    case RendererCommand::Kind::Cache:
        _profile->setHttpCacheType(command.cacheEnabled ? QWebEngineProfile::MemoryHttpCache
                                                        : QWebEngineProfile::NoCache);
        break;
    case RendererCommand::Kind::Title:
        setWindowTitle(command.title);
        // The Console titles areas in the language it shows; pages follow it.
        _lang = command.title.startsWith(QStringLiteral("显示区域")) ? QStringLiteral("zh") : QStringLiteral("en");
        _installBootstrap();
        break;
    case RendererCommand::Kind::ReportResult: _page->runJavaScript(command.script); break;
    case RendererCommand::Kind::Ignored: break;
    }
}

void PlayerWindow::_place(const QList<double> &rect)
{
    // The rectangle is in device pixels; Qt places windows in logical ones.
    const qreal ratio = qApp->devicePixelRatio() > 0 ? qApp->devicePixelRatio() : 1.0;
    // The rectangle has top before left, so rect[1] is x. At a ratio of 1.5, {0, 1920, 1280, 720}
    // becomes x 1280, y 0, width 853, height 480.
    setGeometry(int(std::lround(rect[1] / ratio)), int(std::lround(rect[0] / ratio)), int(std::lround(rect[2] / ratio)),
                int(std::lround(rect[3] / ratio)));
}

// The vars go into the bootstrap script first, because it runs as the new document is created and
// could not pick them up afterwards.
void PlayerWindow::_display(const DisplayRequest &display)
{
    _vars = display.vars;
    _installBootstrap();
    for (const auto &pair : display.cookies) {
        QNetworkCookie cookie(pair.first, pair.second);
        // The pairs carry no domain or path of their own, so they are bound to the URL's host and
        // to every path on it.
        cookie.setDomain(display.url.host());
        cookie.setPath(QStringLiteral("/"));
        _profile->cookieStore()->setCookie(cookie, display.url);
    }
    QWebEngineHttpRequest request(display.url);
    request.setMethod(display.post ? QWebEngineHttpRequest::Post : QWebEngineHttpRequest::Get);
    if (display.postData)
        request.setPostData(*display.postData);
    for (const auto &header : display.headers)
        request.setHeader(header.first, header.second);
    // A later display replaces the one under way, whichever road it took.
    _swap->cancel();
    // Text after text: the page on screen takes the new one in place, unless the new document
    // would differ in more than the page itself.
    const bool plainGet = !display.post && !display.postData && display.headers.isEmpty() && display.cookies.isEmpty();
    // Differing bootstrap strings mean that vars, env or language changed. A page kept in place
    // does not run the script again, so window.glimmerPane would hold the old values: vars {"n":1}
    // followed by {"n":2} has to load.
    if (plainGet && !_awaitingLoad && _bootstrapSource == _documentBootstrap && _swap->applies(display.url)) {
        const QString url = display.url.toString();
        // The request and URL are captured as copies, since `display` belongs to the command being
        // handled and may be gone when the swap ends. A swap that was not shown falls back to the
        // ordinary load, which reports through loadFinished.
        _swap->start(display.url, [this, request, url](bool shown) {
            if (shown)
                _client->sendEvent(QStringLiteral("display_done"), {{QStringLiteral("msg"), url}});
            else
                _load(request);
        });
        return;
    }
    _load(request);
}

// Both members are set before the load starts: one lets loadFinished report, the other records
// which script the new document gets, for the comparison in the next _display.
void PlayerWindow::_load(const QWebEngineHttpRequest &request)
{
    _awaitingLoad = true;
    _documentBootstrap = _bootstrapSource;
    _page->load(request);
}

void PlayerWindow::_control(const ControlAction &action)
{
    // A page action acts on the page the display asked for: a swap under way becomes a load first.
    if (action.kind == ControlAction::Kind::Clear)
        _swap->cancel();
    else if (action.kind != ControlAction::Kind::Ignored)
        _swap->giveUp();
    switch (action.kind) {
    // The three history actions leave _awaitingLoad as it is, so on a page that has finished
    // loading they send no display event.
    case ControlAction::Kind::Refresh: _page->triggerAction(QWebEnginePage::Reload); break;
    case ControlAction::Kind::Back: _page->triggerAction(QWebEnginePage::Back); break;
    case ControlAction::Kind::Forward: _page->triggerAction(QWebEnginePage::Forward); break;
    case ControlAction::Kind::Reset:
        _page->setZoomFactor(1.0);
        _page->runJavaScript(QStringLiteral("window.scrollTo(0, 0);"));
        break;
    case ControlAction::Kind::Zoom: _page->setZoomFactor(action.zoomFrom(_page->zoomFactor())); break;
    case ControlAction::Kind::Scroll: _page->runJavaScript(action.script); break;
    case ControlAction::Kind::Send: _toPage(action.value); break;
    // Drops the awaited result first, so neither the abandoned display nor the blank page is
    // reported. The blank page is a new document too, so its script is recorded as in _load.
    case ControlAction::Kind::Clear:
        _awaitingLoad = false;
        _vars = QJsonValue();
        _installBootstrap();
        _documentBootstrap = _bootstrapSource;
        _page->setHtml(QStringLiteral("<html><body style=\"background:#000\"></body></html>"));
        break;
    case ControlAction::Kind::Ignored: break;
    }
}

void PlayerWindow::_toPage(const QJsonValue &detail)
{
    _page->runJavaScript(pageEventScript(detail));
}

// Called whenever language, vars or env may have changed. It affects documents created from now
// on, not the one on screen, which is why _documentBootstrap is kept apart from _bootstrapSource.
void PlayerWindow::_installBootstrap()
{
    QString source = PageBridge::bootstrapScript(_lang, compactJson(_vars), compactJson(_env));
    // Most displays change nothing of it; replacing it costs the load that follows.
    if (source == _bootstrapSource)
        return;
    QWebEngineScriptCollection &scripts = _page->scripts();
    // The collection accepts several scripts of one name, so without this the old and the new one
    // would both run.
    for (const QWebEngineScript &old : scripts.find(bootstrapName))
        scripts.remove(old);
    QWebEngineScript script;
    script.setName(bootstrapName);
    // Runs before the page's own scripts, which can therefore use window.GP at once.
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    // In an isolated world the page's scripts would not see what this one puts on window.
    script.setWorldId(QWebEngineScript::MainWorld);
    // Frames inside the page get no window.GP.
    script.setRunsOnSubFrames(false);
    script.setSourceCode(source);
    scripts.insert(script);
    _bootstrapSource = std::move(source);
}

void PlayerWindow::_close()
{
    if (_closing)
        return;
    // Set before anything is sent, so that a second close does nothing and the lost handler leaves
    // the exit code alone.
    _closing = true;
    hide();
    _client->sendEvent(QStringLiteral("closed"));
    // Waits up to 200 ms for "closed" to be written, since the event loop is about to stop and
    // would not send the rest.
    _client->flush(200);
    QApplication::exit(0);
}

// Five changes of horizontal direction within about a second ask for the Console. With x at 500,
// 450, 500, 450, 500, 450 the first move sets the direction and the sixth makes the fifth turn. A
// move delivered to several objects passes here more than once, but its repeats have step 0 and do
// not count.
bool PlayerWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::MouseMove) {
        const int x = static_cast<QMouseEvent *>(event)->globalPosition().toPoint().x();
        const int step = x - _shakeLastX;
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        // Smaller steps leave _shakeLastX alone, so slow movement adds up: from 500, the moves to
        // 508 and 516 are passed over and 524 counts as a step of 24.
        if (std::abs(step) >= 20) {
            const int direction = step > 0 ? 1 : -1;
            // Looked at only on a counted step. The step that opens a new period can itself be its
            // first turn.
            if (now - _shakeStartMs > 1000) {
                _shakeTurns = 0;
                _shakeStartMs = now;
            }
            if (_shakeDirection != 0 && direction != _shakeDirection && ++_shakeTurns >= 5) {
                // Starting again from 0, the next request needs five more turns.
                _shakeTurns = 0;
                _client->sendEvent(QStringLiteral("restore_console"));
            }
            _shakeDirection = direction;
            _shakeLastX = x;
        }
    }
    // The base class lets the event through, so the page still gets the move.
    return QWidget::eventFilter(watched, event);
}

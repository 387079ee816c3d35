#include "main_console.h"

#include "core/settings/app_config.h"
#include "core/links/deep_link.h"
#include "core/service/device_service.h"
#include "core/service/display_controller.h"
#include "core/reports/experience_reporter.h"
#include "core/renderer/ipc_server.h"
#include "base/json.h"
#include "core/renderer/renderer_manager.h"
#include "base/run_log.h"
#include "base/signal_wait.h"
#include "display/console_app.h"
#include "display/console_service_view.h"
#include "display/device_service_view.h"
#include "l10n/s.h"
#include "platform/autostart.h"
#include "platform/binding_preferences.h"
#include "platform/keep_awake.h"
#include "platform/launcher_handshake.h"
#include "platform/legacy_migrate.h"
#include "platform/preference_store.h"
#include "platform/stop_signals.h"
#include "platform/window_control.h"
#include "platform/windows_layout.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindowStateChangeEvent>

#include <cmath>
#include <cstdio>
#include <exception>
#include <utility>

#include <unistd.h>

namespace console {
namespace {

constexpr int kConsoleWidth = 640, kConsoleHeight = 520;
constexpr int kRemoteWidth = 480, kRemoteHeight = 850;
constexpr int kCloseAllTimeoutMs = 5000;
constexpr int kBoundsQuietMs = 500;

// Lives for the life of the process; each member exists once.
struct StartContext {
    AppConfig *config = nullptr;
    DisplayController *display = nullptr;
    IpcServer *ipc = nullptr;
    RendererManager *renderers = nullptr;
    DeviceService *service = nullptr;
    ConsoleServiceView *view = nullptr;
    QPointer<QWidget> window;
    QString lastMode;
    QString lastLocale;
    // The user interface (with its title bar and close button) is in the window.
    bool uiShown = false;
};

StartContext &context()
{
    static StartContext instance;
    return instance;
}

bool isRemote(const AppConfig &config)
{
    return config.mode == QLatin1String("remote");
}

void sizeForMode(QWidget *window, bool remote)
{
    if (remote) {
        window->setMinimumSize(0, 0);
        window->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        window->resize(kRemoteWidth, kRemoteHeight);
    } else {
        window->setFixedSize(kConsoleWidth, kConsoleHeight);
    }
}

void centre(QWidget *window)
{
    QScreen *screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    window->move(area.x() + (area.width() - window->width()) / 2, area.y() + (area.height() - window->height()) / 2);
}

// Monitor rectangles in device pixels of the virtual screen, in the monitor list's order.
QList<QRectF> monitorRects()
{
    QList<QRectF> rects;
    for (QScreen *screen : QGuiApplication::screens()) {
        const QRect g = screen->geometry();
        const double ratio = screen->devicePixelRatio();
        rects.append(QRectF(g.x() * ratio, g.y() * ratio, g.width() * ratio, g.height() * ratio));
    }
    return rects;
}

// Closes every renderer for at most the given time; a failure or a time-out is ignored.
QCoro::Task<> closeAllWithin(RendererManager *renderers, int timeoutMs)
{
    auto *marker = new QObject;
    QPointer<QObject> watch = marker;
    [](RendererManager *renderers, QObject *marker) -> QCoro::Task<> {
        try {
            if (renderers)
                co_await renderers->closeAll();
        } catch (...) {
        }
        delete marker;
    }(renderers, marker);
    if (!watch)
        co_return;
    co_await SignalWait(timeoutMs).on(marker, &QObject::destroyed, 1);
}

// Close: the window does not close by itself. Installed before the window is first shown, so a
// close during the start still ends the process; renderers are closed once there are any.
class ShutdownHook : public QObject {
public:
    explicit ShutdownHook(QWidget *window) : QObject(window), _window(window) { window->installEventFilter(this); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched != _window || event->type() != QEvent::Close)
            return false;
        event->ignore();
        onWindowClose();
        return true;
    }

private:
    void onWindowClose()
    {
        if (_closing)
            return;
        _closing = true;
        _window->hide();
        QTimer::singleShot(0, this, [] { _closeTask(); });
    }

    static QCoro::Task<> _closeTask()
    {
        RunLog::writeDev(QStringLiteral("[CONSOLE] closing, stop all renderers"));
        if (RendererManager *renderers = context().renderers)
            co_await closeAllWithin(renderers, kCloseAllTimeoutMs);
        _endWithoutStopping();
    }

    // The process ends with its window, but the device service is not stopped: the device's
    // connection just drops, so the broker hands the cloud the device's "offline" will. A normal
    // quit would close the device cleanly and the will would never be sent. Settings writes under
    // way finish first; the run log and the device storages are written as they go.
    [[noreturn]] static void _endWithoutStopping()
    {
        PreferenceStore::resetInstance();
        std::fflush(nullptr);
        ::_exit(0);
    }

    QWidget *_window;
    bool _closing = false;
};

// Always-on-top around minimise, and the saved bounds.
class WindowListeners : public QObject {
public:
    WindowListeners(QWidget *window, AppConfig *config) : QObject(window), _window(window), _config(config)
    {
        _boundsTimer.setSingleShot(true);
        _boundsTimer.setInterval(kBoundsQuietMs);
        connect(&_boundsTimer, &QTimer::timeout, this, [this] { _save(); });
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched != _window)
            return false;
        switch (event->type()) {
        case QEvent::WindowDeactivate:
            _topmost.onWindowBlur(_window->isMinimized());
            setAlwaysOnTop(_window, false);
            break;
        case QEvent::WindowStateChange: {
            const auto old = static_cast<QWindowStateChangeEvent *>(event)->oldState();
            if (_window->isMinimized())
                _topmost.onWindowMinimize();
            else if ((old & Qt::WindowMinimized) && _topmost.onWindowRestore())
                _raise();
            break;
        }
        case QEvent::Move:
        case QEvent::Resize: _schedule(); break;
        default: break;
        }
        return false;
    }

private:
    void _raise()
    {
        setAlwaysOnTop(_window, true);
        _window->activateWindow();
    }

    void _schedule()
    {
        if (isRemote(*_config) || !_window->isVisible())
            return;
        _boundsTimer.start();
    }

    void _save()
    {
        const QRect frame = _window->frameGeometry();
        const Json bounds =
            Json::array({double(frame.left()), double(frame.top()), double(frame.width()), double(frame.height())});
        [](AppConfig *config, QString text) -> QCoro::Task<> {
            try {
                co_await config->store().setString(QStringLiteral("consoleBounds"), text);
            } catch (const std::exception &error) {
                RunLog::writeDev(QStringLiteral("[CONSOLE] save bounds failed: ") + QString::fromUtf8(error.what()));
            }
        }(_config, jsonText(bounds));
    }

    QWidget *_window;
    AppConfig *_config;
    QTimer _boundsTimer;
    TopmostOnBlur _topmost;
};

void readMonitors(DisplayController *display, RendererManager *renderers)
{
    try {
        const QList<QRectF> rects = monitorRects();
        display->monitors = rects;
        for (const QRectF &r : rects) {
            RunLog::writeDev(QStringLiteral("[CONSOLE] display rect=[%1,%2,%3,%4]")
                                 .arg(qint64(r.top()))
                                 .arg(qint64(r.left()))
                                 .arg(qint64(r.width()))
                                 .arg(qint64(r.height())));
        }
        if (rects.isEmpty())
            return;
        QRectF all = rects[0];
        for (const QRectF &r : rects)
            all |= r;
        const double left = all.left(), top = all.top();
        const int width = int(std::round(all.width()));
        const int height = int(std::round(all.height()));
        display->screenWidth = width;
        display->screenHeight = height;
        display->origin = QPointF(left, top);
        renderers->originX = left;
        renderers->originY = top;
        renderers->screenWidth = all.width();
        renderers->screenHeight = all.height();
        RunLog::writeDev(QStringLiteral("[CONSOLE] virtual screen %1x%2 origin=(%3,%4)")
                             .arg(width)
                             .arg(height)
                             .arg(qint64(left))
                             .arg(qint64(top)));
    } catch (const std::exception &error) {
        RunLog::writeDev(QStringLiteral("[CONSOLE] display query failed: ") + QString::fromUtf8(error.what()));
    }
}

void onSettingsChanged()
{
    StartContext &c = context();
    if (!c.config || !c.window || !c.service)
        return;
    const QString locale = c.config->locale;
    if (locale != c.lastLocale) {
        c.lastLocale = locale;
        c.window->setWindowTitle(S::appTitle());
        c.service->pushRendererTitles();
    }
    const QString mode = c.config->mode;
    if (mode == c.lastMode)
        return;
    c.lastMode = mode;
    KeepAwake::keepDisplayOn(c.window->winId());
    sizeForMode(c.window, isRemote(*c.config));
    centre(c.window);
    if (!c.service->modeFromOrder())
        c.service->reportMode(mode);
}

} // namespace

bool _restoreConsoleBounds(QWidget *window)
{
    try {
        const std::optional<QString> saved = context().config->store().getString(QStringLiteral("consoleBounds"));
        if (!saved || saved->isEmpty())
            return false;
        const std::optional<Json> bounds = parseJson(*saved);
        if (!bounds || !bounds->is_array() || bounds->size() != 4)
            return false;
        for (const Json &element : *bounds) {
            if (!element.is_number())
                return false;
        }
        const double left = (*bounds)[0].get<double>(), top = (*bounds)[1].get<double>();
        const double width = (*bounds)[2].get<double>(), height = (*bounds)[3].get<double>();
        const QPointF centrePoint(left + width / 2, top + height / 2);
        // The bounds are saved in the window system's logical pixels: the monitors are taken in the
        // same pixels, whatever the scale factor.
        for (const QScreen *screen : QGuiApplication::screens()) {
            const QRectF monitor = screen->geometry();
            if (centrePoint.x() >= monitor.left() && centrePoint.x() < monitor.left() + monitor.width()
                && centrePoint.y() >= monitor.top() && centrePoint.y() < monitor.top() + monitor.height()) {
                window->move(int(left), int(top));
                RunLog::writeDev(QStringLiteral("[CONSOLE] bounds restored: ") + *saved);
                return true;
            }
        }
        return false;
    } catch (const std::exception &error) {
        RunLog::writeDev(QStringLiteral("[CONSOLE] restore bounds failed: ") + QString::fromUtf8(error.what()));
        return false;
    }
}

void onSecondStart(const QStringList &arguments)
{
    StartContext &c = context();
    RunLog::writeDev(QStringLiteral("[CONSOLE] second start, bringing the window forward"));
    // A window hidden to the tray stays hidden; one on screen comes forward.
    if (c.window && c.window->isVisible()) {
        bringForward(c.window);
        setAlwaysOnTop(c.window, true);
    }
    DeepLink::handleArguments(arguments);
}

namespace {

// The start sequence. Returns early when the window went away (closed) during a wait.
QCoro::Task<> _start(QStringList arguments, QWidget *window)
{
    StartContext &c = context();
    c.window = window;
    RunLog::bootMark(QStringLiteral("main"));
    RunLog::init();
    migrateLegacyAppData();
    ExperienceReporter::install();
    RunLog::writeDev(QStringLiteral("[CONSOLE] start"));
    const QStringList failed = WindowsLayout::cleanupLegacyFiles();
    if (!failed.isEmpty())
        RunLog::writeDev(QStringLiteral("[CONSOLE] legacy layout cleanup failed: [") + failed.join(QStringLiteral(", "))
                         + QLatin1Char(']'));
    if (!Autostart::repairWindows())
        RunLog::writeDev(QStringLiteral("[CONSOLE] autostart launcher repair failed"));

    c.config = new AppConfig(&PreferenceStore::instance(), qApp);
    co_await c.config->load();
    // The device binding keeps its values in the same store.
    BindingPreferences::install();
    RunLog::bootMark(QStringLiteral("config loaded"));

    const bool remote = isRemote(*c.config);
    const bool startMinimised = !remote && c.config->reopenOnLaunch;
    const bool handshake = arguments.contains(QStringLiteral("--via-launcher")) && !startMinimised;

    new ShutdownHook(window);
    QObject::connect(StopSignals::install(), &StopSignals::stopRequested, window, [window](int signal) {
        RunLog::writeDev(QStringLiteral("[CONSOLE] stop signal ") + QString::number(signal));
        window->close();
    });
    window->setWindowTitle(S::appTitle());
    sizeForMode(window, remote);
    if (remote || !_restoreConsoleBounds(window))
        centre(window);
    if (startMinimised) {
        window->show();
        window->showMinimized();
    } else {
        if (handshake)
            LauncherHandshake::run();
        window->show();
        window->raise();
        window->activateWindow();
    }
    RunLog::bootMark(QStringLiteral("window shown"));

    c.display = new DisplayController(qApp);
    c.ipc = new IpcServer(qApp);
    const int port = co_await c.ipc->start();
    if (!c.window)
        co_return;
    RunLog::writeDev(QStringLiteral("[CONSOLE] ipc server port=") + QString::number(port));
    c.renderers = new RendererManager(c.ipc, qApp);
    c.renderers->rendererPath = WindowsLayout::rendererPath();
    c.renderers->areaPath = WindowsLayout::areaPath();
    c.service = new DeviceService(c.config, c.display, c.renderers, qApp);
    c.view = new DeviceServiceView(c.service, c.config, qApp);
    // The application deletes its children in the order they were made; the view and the service
    // use the objects made before them, so they go first.
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, qApp, [] {
        StartContext &c = context();
        delete std::exchange(c.view, nullptr);
        delete std::exchange(c.service, nullptr);
    });

    new WindowListeners(window, c.config);

    QObject::connect(c.config, &AppConfig::changed, c.display,
                     [] { context().display->setLayout(context().config->layout); });
    c.display->setLayout(c.config->layout);
    c.service->applySpeechEngine();
    c.lastMode = c.config->mode;
    c.lastLocale = c.config->locale;
    KeepAwake::keepDisplayOn(window->winId());
    QObject::connect(c.config, &AppConfig::changed, window, [] { onSettingsChanged(); });
    c.service->onRestoreConsole = [] {
        RunLog::writeDev(QStringLiteral("[CONSOLE] restore by renderer shake"));
        bringForward(context().window, true);
    };

    RunLog::bootMark(QStringLiteral("runApp"));
    auto *root = window->layout() ? window->layout() : new QVBoxLayout(window);
    root->setContentsMargins(0, 0, 0, 0);
    // The mode fixes the window's size; what the pages would like must not widen it.
    root->setSizeConstraint(QLayout::SetNoConstraint);
    root->addWidget(new ConsoleApp(c.config, c.view, window));
    c.uiShown = true;
    RunLog::writeDev(QStringLiteral("[CONSOLE] runApp called"));

    readMonitors(c.display, c.renderers);

    co_await c.service->start();
    if (!remote && c.config->reopenOnLaunch)
        co_await c.service->restoreSessions(false);

    // The shared web view environment is made by its first user (the hidden music page, the remote
    // shell), not here: made at start it costs the idle Console two engine processes and delays the
    // device's online report.
    co_await DeepLink::init(arguments);
}

} // namespace

QCoro::Task<> main(QStringList arguments, QWidget *window)
{
    try {
        co_await _start(std::move(arguments), window);
    } catch (const std::exception &error) {
        // The start ends at the failing step.
        RunLog::writeDev(QStringLiteral("[ERR] uncaught: ") + QString::fromUtf8(error.what()));
        ExperienceReporter::uncaught(QString::fromUtf8(error.what()));
        // Before the user interface is up the frameless window has no way to close: end instead
        // of leaving it (and the single-instance lock) behind.
        if (!context().uiShown) {
            RunLog::writeDev(QStringLiteral("[CONSOLE] start failed, exiting"));
            if (context().window)
                context().window->hide();
            QCoreApplication::exit(1);
        }
    }
}

} // namespace console

/*
 * Starts, moves and closes the renderer process of each area, and covers the area with a
 * placeholder window until the renderer is ready. Operations on one area run one after another
 * through a chain of gates, while different areas proceed side by side. A renderer starts hidden;
 * rendererReady then tells it to show and removes the placeholder shortly afterwards. The public
 * operations queue their underscore counterparts, which share the process, placeholder and
 * pending-show tables.
 */
#include "core/renderer/renderer_manager.h"

#include <QDir>
#include <QFileInfo>
#include <QTimer>

#include "base/signal_wait.h"

#include <cmath>

#include "core/layout/area_def.h"
#include "core/renderer/ipc_server.h"
#include "base/run_log.h"
#include "base/app_paths.h"
#include "platform/child_process.h"

// The completion of one chained operation; the next operation of the area waits for it.
class RendererManager::Gate : public QObject {
    Q_OBJECT
public:
    // Tells a later operation that the gate is already open; the signal is not repeated for those
    // who connect after it.
    bool done = false;
signals:
    void opened();
};

namespace {

// The printed form of the rectangle's numbers: reals keep a decimal, width and height are whole.
QString joined(const Json &numbers, int count)
{
    // The count cuts the list: of [60.0, 120.0, 300, 200, 1920, 1080], a count of 4 gives
    // "60.0,120.0,300,200".
    QStringList parts;
    for (int i = 0; i < count && i < int(numbers.size()); ++i)
        parts << jsonText(numbers[size_t(i)]);
    return parts.join(QLatin1Char(','));
}

} // namespace

RendererManager::RendererManager(IpcServer *ipc, QObject *parent)
    : QObject(parent), windows(&WindowControl::x11()), _ipc(ipc)
{
    // Installed, the Console is <root>/console/Console: renderers are <root>/renderer/Renderer,
    // the placeholder program lies beside the Console.
    const QString programDir = AppPaths::programDir();
    rendererPath = QDir::cleanPath(programDir + QStringLiteral("/../renderer/Renderer"));
    areaPath = programDir + QStringLiteral("/Area");
}

RendererManager::~RendererManager() = default;

Json RendererManager::_toScreen(const AreaRect &rect) const
{
    // The order is top, left, width, height, with top first. With originX 100 and originY 50, the
    // rectangle 10, 20, 300, 200 becomes 60.0, 120.0, 300, 200, followed by the screen size.
    const int top = rect.value(0), left = rect.value(1), width = rect.value(2), height = rect.value(3);
    return Json::array({double(top) + originY, double(left) + originX, width, height, screenWidth, screenHeight});
}

// The area is read only before the first wait, so the caller's string need not outlive it; the
// operation is held by value until its turn comes.
QCoro::Task<> RendererManager::_guard(const QString &area, std::function<QCoro::Task<>()> operation)
{
    QPointer<RendererManager> self(this);
    const std::shared_ptr<Gate> previous = _guards.value(area);
    const auto gate = std::make_shared<Gate>();
    // Takes the last place before any waiting, so a third operation queues behind this one and not
    // beside it. The local pointer keeps the previous gate alive meanwhile.
    _guards.insert(area, gate);
    if (previous && !previous->done)
        co_await SignalWait(-1).on(previous.get(), &Gate::opened, 0);
    try {
        // A manager destroyed while this waited starts nothing more.
        if (self)
            co_await operation();
    } catch (...) {
        // Each operation reports its own failures; the chain never holds a failed link.
    }
    // Set before the signal, so whoever looks from now on does not wait. The gate is shared, so
    // this works even when the manager is gone.
    gate->done = true;
    emit gate->opened();
}

QCoro::Task<> RendererManager::ensure(const QString &area, const AreaRect &rect)
{
    return _guard(area, [this, area, rect] { return _ensure(area, rect); });
}

QCoro::Task<> RendererManager::showContent(const QString &area, const AreaRect &rect)
{
    return _guard(area, [this, area, rect] { return _showContent(area, rect); });
}

QCoro::Task<> RendererManager::close(const QString &area)
{
    return _guard(area, [this, area] { return _close(area); });
}

QCoro::Task<> RendererManager::closeAll()
{
    // A copy, because the closings below remove entries from _started as they run.
    QStringList areas = _started;
    for (auto it = _placeholders.constBegin(); it != _placeholders.constEnd(); ++it) {
        if (!areas.contains(it.key()))
            areas << it.key();
    }
    // Operations still under way (a close started without waiting, of an area no longer listed) end
    // before this does: whoever waits for closeAll may destroy this manager next.
    for (auto it = _guards.constBegin(); it != _guards.constEnd(); ++it) {
        if (!it.value()->done && !areas.contains(it.key()))
            areas << it.key();
    }
    // The tasks start running when they are created, so the areas close side by side and the waits
    // overlap instead of adding up.
    std::vector<QCoro::Task<>> closing;
    for (const QString &area : areas)
        closing.push_back(close(area));
    for (auto &task : closing)
        co_await task;
}

QCoro::Task<> RendererManager::_ensure(QString area, AreaRect rect)
{
    if (_processes.contains(area)) {
        _ipc->send(area, Json{{"cmd", "move"}, {"rect", _toScreen(rect)}});
        co_return;
    }
    // A placeholder that can still be moved is enough here, and no renderer is started behind it;
    // _showContent does start one in that case.
    if (_placeholders.contains(area)) {
        if (_movePlaceholder(area, rect))
            co_return;
        // Its window is gone. A process still behind the entry would put up a second window
        // nobody removes, so it ends with the entry.
        const Placeholder lost = _placeholders.take(area);
        if (lost.process)
            lost.process->terminate();
    }
    co_await _spawnPlaceholder(area, rect);
    co_await _startHidden(area, rect);
}

QCoro::Task<> RendererManager::_showContent(QString area, AreaRect rect)
{
    if (_processes.contains(area)) {
        _ipc->send(area, Json{{"cmd", "move"}, {"rect", _toScreen(rect)}});
        co_return;
    }
    if (!_placeholders.contains(area))
        co_await _spawnPlaceholder(area, rect);
    co_await _startHidden(area, rect);
}

QCoro::Task<> RendererManager::_startHidden(QString area, AreaRect rect)
{
    QPointer<RendererManager> self(this);
    // Marked before the start is awaited, because "ready" may arrive during that wait and
    // rendererReady ignores an area that is not marked.
    _pendingShow.insert(area);
    co_await _spawnRenderer(area, _toScreen(rect), true);
    // _spawnRenderer returns no result; a missing process entry is how a failed start or an early
    // exit shows.
    if (self && !_processes.contains(area))
        _pendingShow.remove(area);
}

QCoro::Task<> RendererManager::_spawnRenderer(QString area, Json screen, bool hidden)
{
    QPointer<RendererManager> self(this);
    const QString port = QString::number(_ipc->port());
    RunLog::write(
        QStringLiteral("[APP] spawn renderer %1 exe=%2 rect=[%3] port=%4%5")
            .arg(area, rendererPath, joined(screen, 6), port, hidden ? QStringLiteral(" hidden") : QString()));
    QStringList arguments{QStringLiteral("--name=") + area, QStringLiteral("--port=") + port,
                          QStringLiteral("--rect=") + joined(screen, 6)};
    if (hidden)
        arguments << QStringLiteral("--hidden");

    auto *process = new ChildProcess(this);
    // Only the process started here can name itself this area's renderer.
    process->setEnvironmentValue(QString::fromLatin1(IpcServer::secretVariable), _ipc->issueSecret(area));
    // Clears an earlier entry first, so the area is listed in _started only once.
    _forgetProcess(area);
    // Entered before the start is awaited, so an early exit or "ready" already finds the process.
    _processes.insert(area, process);
    _started << area;
    connect(process, &ChildProcess::exited, this, [this, area, process](int code) {
        // A process taken out by a close belongs to that close, which is waiting on it.
        if (_processes.value(area) != process)
            return;
        _forgetProcess(area);
        _pendingShow.remove(area);
        RunLog::write(QStringLiteral("[APP] renderer %1 exited (code %2)").arg(area).arg(code));
        process->deleteLater();
    });
    const bool started = co_await process->start(rendererPath, arguments);
    if (!self || started)
        co_return;
    RunLog::write(QStringLiteral("[APP] spawn renderer %1 failed: %2").arg(area, process->errorString()));
    if (_processes.value(area) == process)
        _forgetProcess(area);
    process->deleteLater();
}

QCoro::Task<> RendererManager::_spawnPlaceholder(QString area, AreaRect rect)
{
    QPointer<RendererManager> self(this);
    // Without the placeholder program the area simply stays uncovered, and the callers go on to
    // start the renderer.
    if (!QFileInfo(areaPath).isFile())
        co_return;
    if (const WindowControl::WindowId window = windows->find(QStringLiteral("GPArea-") + area)) {
        // Left over from an earlier run: take it over instead of putting up a second one.
        _placeholders.insert(area, Placeholder{nullptr, window});
        _movePlaceholder(area, rect);
        RunLog::write(QStringLiteral("[APP] adopt zombie placeholder ") + area);
        co_return;
    }
    const Json screen = _toScreen(rect);
    const QString four = joined(screen, 4);
    RunLog::write(QStringLiteral("[APP] spawn area placeholder %1 rect=[%2]").arg(area, four));
    // The info text takes width, height, left, top, hence the indices 2, 3, 1, 0 into the array
    // from _toScreen.
    const QStringList arguments{QStringLiteral("--rect=") + four, QStringLiteral("--name=") + area,
                                QStringLiteral("--info=")
                                    + formatAreaInfoText(area, screen[2].get<double>(), screen[3].get<double>(),
                                                         screen[1].get<double>(), screen[0].get<double>())};

    auto *process = new ChildProcess(this);
    // Window 0 means not known yet; _movePlaceholder fills it in once it finds the window.
    _placeholders.insert(area, Placeholder{process, 0});
    connect(process, &ChildProcess::exited, this, [this, area, process](int code) {
        const auto it = _placeholders.constFind(area);
        // _killPlaceholder may have taken the entry already, or a newer placeholder may hold it;
        // then this process is only freed.
        if (it != _placeholders.constEnd() && it->process == process) {
            _placeholders.remove(area);
            RunLog::write(QStringLiteral("[APP] area placeholder %1 exited (code %2)").arg(area).arg(code));
        }
        process->deleteLater();
    });
    const bool started = co_await process->start(areaPath, arguments);
    if (!self || started)
        co_return;
    RunLog::write(QStringLiteral("[APP] spawn placeholder %1 failed: %2").arg(area, process->errorString()));
    const auto it = _placeholders.constFind(area);
    if (it != _placeholders.constEnd() && it->process == process)
        _placeholders.remove(area);
    process->deleteLater();
}

bool RendererManager::_movePlaceholder(const QString &area, const AreaRect &rect)
{
    // Looked up afresh instead of using the stored window, so one that has gone gives false and
    // _ensure can build a new placeholder.
    const WindowControl::WindowId window = windows->find(QStringLiteral("GPArea-") + area);
    if (!window)
        return false;
    const auto it = _placeholders.find(area);
    if (it != _placeholders.end())
        it->window = window;
    const Json screen = _toScreen(rect);
    // The window call takes left before top, the reverse of the array's order.
    return windows->place(window, roundToInt(screen[1].get<double>()), roundToInt(screen[0].get<double>()),
                          roundToInt(screen[2].get<double>()), roundToInt(screen[3].get<double>()));
}

void RendererManager::hidePlaceholder(const QString &area)
{
    // Only the window is hidden; the entry and any process stay, so the placeholder can still be
    // moved or closed later.
    if (const WindowControl::WindowId window = windows->find(QStringLiteral("GPArea-") + area))
        windows->hide(window);
}

void RendererManager::_killPlaceholder(const QString &area)
{
    const auto it = _placeholders.constFind(area);
    if (it == _placeholders.constEnd())
        return;
    // Taken out before terminating, so the exit handler finds no entry and just frees the process.
    const Placeholder placeholder = _placeholders.take(area);
    if (placeholder.process) {
        placeholder.process->terminate();
        return;
    }
    // An adopted placeholder has no process to end, so its window is closed instead, with the
    // lookup by name as fallback.
    const WindowControl::WindowId window =
        placeholder.window ? placeholder.window : windows->find(QStringLiteral("GPArea-") + area);
    if (window)
        windows->close(window);
}

QCoro::Task<> RendererManager::_close(QString area)
{
    QPointer<RendererManager> self(this);
    // A "ready" that arrives during the close must not make the renderer show itself.
    _pendingShow.remove(area);
    _killPlaceholder(area);
    // A connection can outlast its process entry, for example when the exit was noticed first; it
    // still has to be dropped.
    if (!_processes.contains(area) && !_ipc->hasRenderer(area))
        co_return;
    _ipc->send(area, Json{{"cmd", "close"}});
    QPointer<ChildProcess> process = _processes.value(area);
    // Must come before the wait; otherwise the exit handler would treat this as an exit of its own
    // and free the process as well.
    _forgetProcess(area);
    if (process) {
        const bool exited = co_await process->waitForExit(closeTimeoutMs);
        if (!self || !process)
            co_return;
        if (exited) {
            process->deleteLater();
        } else {
            // Connected before terminating, so the process object is freed whenever the exit
            // comes; this close does not wait for it a second time.
            connect(process, &ChildProcess::exited, process, &QObject::deleteLater);
            process->terminate();
        }
    }
    // The renderer's exit can be seen before its "closed" line or the end of its stream; either
    // way the service must hear once that the area closed.
    _ipc->drop(area);
}

void RendererManager::rendererReady(const QString &area)
{
    // Removing the mark lets only the first "ready" after a start send "show"; a repeated one ends
    // here.
    if (!_pendingShow.remove(area))
        return;
    if (!_processes.contains(area))
        return;
    _ipc->send(area, Json{{"cmd", "show"}});
    // The placeholder stays for the delay after "show", covering the area while the renderer puts
    // up its window.
    QTimer::singleShot(placeholderKillDelayMs, Qt::PreciseTimer, this, [this, area] {
        if (_placeholders.contains(area))
            _killPlaceholder(area);
    });
    RunLog::writeDev(
        QStringLiteral("[APP] swap %1: show sent, placeholder kill in %2ms").arg(area).arg(placeholderKillDelayMs));
}

void RendererManager::_forgetProcess(const QString &area)
{
    // Keeps both lists in step. The process object is not freed here; that is left to the caller.
    _processes.remove(area);
    _started.removeAll(area);
}

#include "renderer_manager.moc"

#pragma once
// Starts, places, shows and stops the processes that make areas visible: one renderer per open
// area, and a placeholder window over the area while its renderer starts hidden. Every process
// operation of one area waits for the previous one of the same area.
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <array>
#include <functional>
#include <memory>

#include "base/json.h"
#include "platform/window_control.h"

class ChildProcess;
class IpcServer;

class RendererManager : public QObject {
    Q_OBJECT
public:
    // [top, left, width, height, ...] in pixels from the virtual screen's top-left corner; further
    // elements are ignored.
    using AreaRect = QList<int>;

    explicit RendererManager(IpcServer *ipc, QObject *parent = nullptr);
    ~RendererManager() override;

    double originX = 0;
    double originY = 0;
    double screenWidth = 1920;
    double screenHeight = 1080;

    // The programs: the install's renderer/Renderer and the Area beside the running Console.
    QString rendererPath;
    QString areaPath;
    // How the placeholder windows are found and placed.
    WindowControl *windows;
    // Delay between "show" and the placeholder's removal, and how long a closing renderer may take.
    int placeholderKillDelayMs = 100;
    int closeTimeoutMs = 500;

    QCoro::Task<> ensure(const QString &area, const AreaRect &rect);
    QCoro::Task<> showContent(const QString &area, const AreaRect &rect);
    QCoro::Task<> close(const QString &area);
    QCoro::Task<> closeAll();

    void rendererReady(const QString &area);
    void hidePlaceholder(const QString &area);
    bool _movePlaceholder(const QString &area, const AreaRect &rect);

    bool hasRenderer(const QString &area) const { return _processes.contains(area); }
    bool hasPlaceholder(const QString &area) const { return _placeholders.contains(area); }
    bool isAreaOpen(const QString &area) const { return hasRenderer(area) || hasPlaceholder(area); }
    bool hasAnyArea() const { return !_processes.isEmpty() || !_placeholders.isEmpty(); }
    QStringList rendererNames() const { return _started; }
    // The renderer line server the renderers connect to.
    IpcServer *ipc() const { return _ipc; }

    static AreaRect rectOf(const std::array<int, 5> &position)
    {
        return {position[0], position[1], position[2], position[3]};
    }

    // Desktop rectangle [top, left, width, height, screen width, screen height] as the renderer gets it.
    Json _toScreen(const AreaRect &rect) const;

private:
    struct Placeholder {
        QPointer<ChildProcess> process; // none for a window adopted from an earlier run
        WindowControl::WindowId window = 0;
    };
    class Gate;

    QCoro::Task<> _guard(const QString &area, std::function<QCoro::Task<>()> operation);
    QCoro::Task<> _ensure(QString area, AreaRect rect);
    QCoro::Task<> _showContent(QString area, AreaRect rect);
    QCoro::Task<> _close(QString area);
    QCoro::Task<> _startHidden(QString area, AreaRect rect);
    QCoro::Task<> _spawnRenderer(QString area, Json screen, bool hidden);
    QCoro::Task<> _spawnPlaceholder(QString area, AreaRect rect);
    void _killPlaceholder(const QString &area);
    void _forgetProcess(const QString &area);

    IpcServer *_ipc;
    QHash<QString, ChildProcess *> _processes;
    QStringList _started;
    QHash<QString, Placeholder> _placeholders;
    QSet<QString> _pendingShow;
    QHash<QString, std::shared_ptr<Gate>> _guards;
};

#pragma once
// The process-wide holder of the current layout, the virtual screen and the renderer environment.
#include "core/layout/area_layout.h"
#include "core/content/content_cache_tracker.h"
#include "base/json.h"

#include <QList>
#include <QObject>
#include <QPointF>
#include <QRectF>

class DisplayController : public QObject {
    Q_OBJECT
public:
    explicit DisplayController(QObject *parent = nullptr);

    // Set once at start-up from the monitor list.
    int screenWidth = 1920;
    int screenHeight = 1080;
    QPointF origin;         // top-left corner of the virtual screen in desktop coordinates
    QList<QRectF> monitors; // desktop coordinates
    // Sent to renderers: {"deviceId","bench","version"}.
    Json env;

    const AreaLayout &layout() const { return _layout; }
    // Also tells the cache tracker which areas remain, then notifies once, changed or not.
    void setLayout(const AreaLayout &layout);
    std::optional<QString> fallbackArea() const { return _layout.effectiveDefault(); }
    ContentCacheTracker &cacheTracker() { return _cacheTracker; }

signals:
    void changed();

private:
    AreaLayout _layout = AreaLayout::defaultLayout();
    ContentCacheTracker _cacheTracker;
};

/*
 * Starts the renderer environment with defaults and registers the cache tracker with MediaCache;
 * each new layout then trims the tracker to the remaining areas before listeners hear of it.
 */
#include "core/service/display_controller.h"

#include "core/content/media_cache.h"

#ifndef GP_APP_VERSION
#error "GP_APP_VERSION comes from the build"
#endif

DisplayController::DisplayController(QObject *parent) : QObject(parent)
{
    env = Json::object();
    env["deviceId"] = 0;
    env["bench"] = 0;
    env["version"] = GP_APP_VERSION;
    MediaCache::attachTracker(&_cacheTracker);
}

void DisplayController::setLayout(const AreaLayout &layout)
{
    _layout = layout;
    QStringList names;
    names.reserve(_layout.areas.size());
    for (const AreaDef &area : _layout.areas)
        names.append(area.name);
    // Runs before the signal, so listeners find the tracker already matching the new layout.
    _cacheTracker.retainAreas(names);
    emit changed();
}

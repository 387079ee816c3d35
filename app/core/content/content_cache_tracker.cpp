/*
 * Turns media cache activity into a status per area and resource, and emits changed() on updates.
 * A requested stage goes through addResource, which may then find the file already on disk; later
 * stages only move the status of a resource already known.
 */
#include "core/content/content_cache_tracker.h"

ContentCacheTracker::ContentCacheTracker(QObject *parent) : QObject(parent) {}

void ContentCacheTracker::record(const MediaCacheActivity &activity)
{
    if (activity.stage == MediaCacheActivityStage::requested) {
        addResource(activity.area, activity.url);
        return;
    }
    auto area = _resources.find(activity.area);
    if (area == _resources.end())
        return;
    auto state = area->find(activity.url);
    if (state == area->end())
        return;
    switch (activity.stage) {
    case MediaCacheActivityStage::started: state->status = ContentCacheStatus::downloading; break;
    case MediaCacheActivityStage::cached: state->status = ContentCacheStatus::cached; break;
    // Any other stage, such as failed, falls back to notCached, so a later request checks the disk
    // again.
    default: state->status = ContentCacheStatus::notCached; break;
    }
    emit changed();
}

void ContentCacheTracker::addResource(const QString &area, const QString &url)
{
    auto entry = _resources.find(area);
    if (entry == _resources.end())
        return;
    const QString extension = _files.extensionOf ? _files.extensionOf(url) : QString();
    auto state = entry->find(url);
    if (state == entry->end())
        state = entry->insert(url, ResourceCacheState{extension, ContentCacheStatus::notCached});
    // A repeated request refreshes the extension but keeps the status.
    state->extension = extension;
    emit changed();
    // Takes names, not the iterator: a directly connected changed() listener may have cleared the
    // area meanwhile.
    _restoreCached(area, url);
}

void ContentCacheTracker::_restoreCached(const QString &area, const QString &url)
{
    auto entry = _resources.find(area);
    if (entry == _resources.end())
        return;
    auto state = entry->find(url);
    if (state == entry->end() || state->status != ContentCacheStatus::notCached)
        return;
    if (_files.holdsFile && _files.holdsFile(url, state->extension)) {
        state->status = ContentCacheStatus::cached;
        emit changed();
    }
}

void ContentCacheTracker::retainAreas(const QStringList &names)
{
    // A copy of the keys, because clear() removes entries from _resources during the loop.
    const QStringList tracked = _resources.keys();
    for (const QString &area : tracked) {
        if (!names.contains(area))
            clear(area);
    }
}

void ContentCacheTracker::clear(const QString &area)
{
    _areaFlags.remove(area);
    _resources.remove(area);
    emit changed();
}

#pragma once
// Cache status per display area and resource, mirrored from the media cache's activity stream.
// Only areas that already have an entry are tracked, and nothing creates entries: the maps stay
// empty and the tracker stays silent. The display controller tells it which areas still exist.
#include "core/content/media_cache_activity.h"

#include <QHash>
#include <QObject>
#include <QStringList>
#include <functional>

enum class ContentCacheStatus { notCached, downloading, cached };

class ContentCacheTracker : public QObject {
    Q_OBJECT
public:
    struct ResourceCacheState {
        QString extension; // the resource's cache extension, "" when it has none
        ContentCacheStatus status = ContentCacheStatus::notCached;
    };

    // The media cache's file lookups (its cacheExtension and cachedFileWithExt); the media cache
    // hands them over, together with its activity stream, when it is set up.
    struct CacheFiles {
        std::function<QString(const QString &url)> extensionOf;
        std::function<bool(const QString &url, const QString &extension)> holdsFile;
    };

    explicit ContentCacheTracker(QObject *parent = nullptr);

    void setCacheFiles(CacheFiles files) { _files = std::move(files); }

    const QHash<QString, bool> &areaFlags() const { return _areaFlags; }
    const QHash<QString, QHash<QString, ResourceCacheState>> &resources() const { return _resources; }

    // Listener of the media cache's activity stream.
    void record(const MediaCacheActivity &activity);
    void addResource(const QString &area, const QString &url);
    // Forgets every area not named.
    void retainAreas(const QStringList &names);
    void clear(const QString &area);

signals:
    void changed();

private:
    void _restoreCached(const QString &area, const QString &url);

    QHash<QString, bool> _areaFlags;
    QHash<QString, QHash<QString, ResourceCacheState>> _resources;
    CacheFiles _files;
};

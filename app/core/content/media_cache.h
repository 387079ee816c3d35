#pragma once
// Local copies of remote media and of generated or downloaded pages, named by the MD5 of their URL
// or key, in the folder "media_cache". Downloads run in the background and can be read while they
// grow; the folder is kept under a size limit by deleting the oldest files. Every step is announced
// on the activity stream.
#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

#include "core/content/media_cache_activity.h"
#include "platform/atomic_file.h"

class ContentCacheTracker;

// The stage's name as the renderers receive it ("requested", "cached", ...).
QString mediaCacheStageName(MediaCacheActivityStage stage);

// One running download. Readers of the growing file count themselves in so that the ".part" file
// keeps its name while they read.
class MediaCacheDownload : public QObject {
    Q_OBJECT
public:
    std::optional<QString> file; // the ".part" file
    qint64 total = -1;           // remote Content-Length, -1 while unknown
    qint64 received = 0;
    bool done = false;
    bool failed = false;
    int readers = 0;

    void acquireReader() { ++readers; }
    void releaseReader()
    {
        if (--readers == 0)
            emit readersGone();
    }
    // The ".part" file while running, the finished file once done.
    std::optional<QString> readableFile() const;

signals:
    void readersGone();
};

using MediaCacheDownloadPtr = std::shared_ptr<MediaCacheDownload>;

// The broadcast side of the activity stream: listeners get each event after the reporting code has
// moved on, in the order reported.
class MediaCacheEvents : public QObject {
    Q_OBJECT
signals:
    void activity(const MediaCacheActivity &activity);
};

class MediaCache {
public:
    using Headers = QList<QPair<QByteArray, QByteArray>>;

    // Limits and time limits; tests shorten them.
    struct Settings {
        qint64 maxBytes = 2147483648LL;
        // One download larger than this is stopped and its ".part" file deleted (an endless stream
        // must not fill the disk).
        qint64 maxDownloadBytes = 1073741824LL;
        // A download or proxied stream whose origin sends nothing for this long is given up.
        int stallTimeoutMs = 30'000;
        int streamHeadersTimeoutMs = 30'000;
        int downloadHeadersTimeoutMs = 600'000;
        int prebufferTimeoutMs = 120'000;
        int prebufferPollMs = 80;
        // How long a finished download waits for readers of its ".part" file before it renames the
        // file anyway (open readers keep reading the same file through their handle).
        int readerWaitMs = 30'000;
    };

    static Settings &settings();

    // The cache folder, created on first use (for the user alone): "media_cache" beside the program,
    // or in the user's cache folder when the program's folder cannot hold it. ".part" files an
    // earlier run left behind are deleted then.
    static QString dir();

    static QString keyOf(const QString &text);
    static QString fileName(const QString &url);
    static std::optional<QString> mimeOf(const QString &fileName);
    static bool isMediaUrl(const QString &url);
    static QString cacheExtension(const QString &url);

    static Headers headersFor(const QString &url);
    // GET for the loopback server's proxy: the reply once its head arrived with 200 or 206, else
    // null. The caller owns the reply.
    static QCoro::Task<QNetworkReply *> openStream(const QString &url, const Headers &extraHeaders = {});
    static MediaCacheDownloadPtr prefetch(const QString &url, const QString &area);
    static QCoro::Task<MediaCacheDownloadPtr> preparePlayback(const QString &url, const QString &area, qint64 start);

    static std::optional<QString> cachedFile(const QString &url);
    static std::optional<QString> cachedFileWithExt(const QString &urlOrKey, const QString &ext);
    // Writes a page (readable by the user alone) off the event loop; throws on a write failure or a
    // failed eviction.
    static QCoro::Task<QString> store(QString key, QByteArray bytes, DiskSync sync = DiskSync::wait);
    static void removeEntry(const QString &url, const QString &area = {}, const QString &extension = {});
    static int clearOlderThan(int days);
    static int clearAll();
    static QJsonObject info();

    static void reportActivity(const QString &area, const QString &url, MediaCacheActivityStage stage);
    static MediaCacheEvents *events();
    // Gives a tracker the cache's file lookups and subscribes it to the activity stream.
    static void attachTracker(ContentCacheTracker *tracker);

    static bool enabled;
    static std::function<void(const QString &url, const QString &reason)> onError;

    static QNetworkAccessManager &network();
    // Forgets the folder and the download table (tests move the program between cases).
    static void reset();

private:
    static QString _ext(const QString &url);
    static QCoro::Task<> _run(QString url, QString area, MediaCacheDownloadPtr download);
    static QCoro::Task<> _download(QString url, QString area, MediaCacheDownloadPtr download);
    static void _evictIfNeeded(const QString &keep);

    static QHash<QString, MediaCacheDownloadPtr> _downloads;
    static QSet<QString> _inflight;
};

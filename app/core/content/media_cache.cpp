/*
 * Turns a URL or key into a file name in one folder and fills that folder in two ways: background
 * downloads and pages handed to store(). prefetch() registers a shared download object and starts
 * _run(), which awaits _download(); that writes a ".part" file and renames it once the body is
 * complete. preparePlayback() watches the counters of the same object, while openStream() passes
 * the origin's reply on without touching the disk. Both ways of filling end in _evictIfNeeded().
 * The tables, settings and folder path are static and have no lock, so callers must stay on one
 * thread, whose event loop drives the coroutines.
 */
#include "core/content/media_cache.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "base/clock.h"
#include "core/content/content_cache_tracker.h"
#include "base/failure.h"
#include "base/run_log.h"
#include "base/signal_wait.h"
#include "base/app_paths.h"
#include "platform/atomic_file.h"

// When false, prefetch() and cachedFile() answer with nothing, and so does preparePlayback().
// store() and cachedFileWithExt() do not look at it, so pages still work with media caching off.
bool MediaCache::enabled = true;
// Called by openStream() alone; a failed background download shows up in its `failed` flag and as
// a `failed` activity instead.
std::function<void(const QString &, const QString &)> MediaCache::onError;
// Running downloads by exact URL text. prefetch() adds an entry and _run() takes it out when the
// download has ended, so finished files are found on disk and not here.
QHash<QString, MediaCacheDownloadPtr> MediaCache::_downloads;
QSet<QString> MediaCache::_inflight;

namespace {

// Empty until dir() has chosen and created the folder; dir() sets it only on success, so a failed
// attempt is repeated at the next call.
QString g_dir;

// Doubles as the list of extensions that count as media: a URL whose extension is missing here
// gets a cache name without any extension. Keys are lower case with the dot, so look-ups must
// lower their text first.
const QHash<QString, QString> &mediaTypes()
{
    static const QHash<QString, QString> table = {
        {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"},   {".png", "image/png"},       {".gif", "image/gif"},
        {".webp", "image/webp"}, {".svg", "image/svg+xml"}, {".mp4", "video/mp4"},       {".webm", "video/webm"},
        {".mp3", "audio/mpeg"},  {".wav", "audio/wav"},     {".ogg", "audio/ogg"},       {".m4a", "audio/mp4"},
        {".aac", "audio/aac"},   {".flac", "audio/flac"},   {".pdf", "application/pdf"},
    };
    return table;
}

const char *kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 "
    "Safari/537.36";

QNetworkRequest requestFor(const QString &url, const MediaCache::Headers &extra)
{
    QNetworkRequest request{QUrl(url)};
    for (const auto &h : MediaCache::headersFor(url))
        request.setRawHeader(h.first, h.second);
    // Bytes exactly as the origin sends them: no transparent decompression under a Range.
    request.setRawHeader("Accept-Encoding", "identity");
    // Set last because setRawHeader() replaces a header of the same name: the caller's values win
    // over the defaults above.
    for (const auto &h : extra)
        request.setRawHeader(h.first, h.second);
    return request;
}

int statusOf(QNetworkReply *reply)
{
    // Gives 0 while no status line has arrived, and also when the request ended without an HTTP
    // answer.
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// Waits for the final response head (redirects are followed by the access manager).
QCoro::Task<bool> headArrived(QNetworkReply *reply, int timeoutMs)
{
    // One clock for the whole wait: each wake-up waits only for what is left, so a chain of
    // redirects cannot stretch the limit. With 30000 ms and a redirect after 12000 ms, 18000 ms
    // remain.
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        const int status = statusOf(reply);
        // Finished counts as arrived even after a network error. True therefore does not mean
        // success; callers must still look at the status, where 0 means that no HTTP answer came.
        if (reply->isFinished())
            co_return true;
        // A 3xx head belongs to a redirect that is still being followed, so the loop goes on
        // waiting for the head of the target.
        if (status != 0 && (status < 300 || status >= 400))
            co_return true;
        const int left = int(qMax<qint64>(0, timeoutMs - clock.elapsed()));
        const int woke = co_await SignalWait(left)
                             .on(reply, &QNetworkReply::metaDataChanged, 1)
                             .on(reply, &QNetworkReply::finished, 2);
        if (woke == SignalWait::TimedOut)
            co_return false;
    }
}

void removeQuietly(const QString &path)
{
    QFile::remove(path);
}

} // namespace

QString mediaCacheStageName(MediaCacheActivityStage stage)
{
    switch (stage) {
    case MediaCacheActivityStage::requested: return QStringLiteral("requested");
    case MediaCacheActivityStage::started: return QStringLiteral("started");
    case MediaCacheActivityStage::cached: return QStringLiteral("cached");
    case MediaCacheActivityStage::failed: return QStringLiteral("failed");
    case MediaCacheActivityStage::removed: return QStringLiteral("removed");
    }
    return {};
}

std::optional<QString> MediaCacheDownload::readableFile() const
{
    if (!file)
        return std::nullopt;
    if (!done)
        return file;
    // Cuts the five characters of ".part", which gives the name _download() renames the file to.
    // Correct only because `done` is set after that rename.
    return file->left(file->size() - 5);
}

MediaCache::Settings &MediaCache::settings()
{
    static Settings s;
    return s;
}

QString MediaCache::dir()
{
    if (!g_dir.isEmpty())
        return g_dir;
    const QString beside = AppPaths::programDir() + QStringLiteral("/media_cache");
    QString chosen;
    // The folder may exist already and still be read-only, as with a program installed for all
    // users, hence the separate check for writing.
    if (AppPaths::makePrivateDir(beside) && QFileInfo(beside).isWritable()) {
        chosen = beside;
    } else {
        const QString fallback = AppPaths::cacheHome() + QStringLiteral("/Morvane/Glimmerpane/media_cache");
        if (!AppPaths::makePrivateDir(fallback))
            throw Failure(QStringLiteral("cannot create the media cache folder ") + fallback);
        chosen = fallback;
    }
    g_dir = QDir(chosen).absolutePath();
    // No download runs before the folder is chosen: any ".part" file is a leftover.
    for (const QFileInfo &f : QDir(g_dir).entryInfoList({QStringLiteral("*.part")}, QDir::Files | QDir::Hidden))
        removeQuietly(f.absoluteFilePath());
    return g_dir;
}

void MediaCache::reset()
{
    // Running downloads are not aborted; they keep their own shared object. The comparison in
    // _run() stops such a download from removing a newer table entry for the same URL.
    g_dir.clear();
    _downloads.clear();
    _inflight.clear();
    enabled = true;
    onError = nullptr;
    settings() = Settings{};
}

QString MediaCache::keyOf(const QString &text)
{
    // Hashes the exact text, so two URLs that differ only in their query get separate files. The
    // result is 32 hex digits and is valid in a file name whatever the URL contains.
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Md5).toHex());
}

QString MediaCache::_ext(const QString &url)
{
    // Only the path is searched, so dots in the host or query do not count. "/a/Clip.MP4" with any
    // query gives ".mp4"; "/v1.2/clip" gives ".2/clip", which is not in the table, and so an empty
    // string.
    const QString path = QUrl(url).path().toLower();
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return {};
    const QString ext = path.mid(dot);
    return mediaTypes().contains(ext) ? ext : QString();
}

bool MediaCache::isMediaUrl(const QString &url)
{
    return !_ext(url).isEmpty();
}

QString MediaCache::cacheExtension(const QString &url)
{
    return _ext(url);
}

QString MediaCache::fileName(const QString &url)
{
    return keyOf(url) + _ext(url);
}

std::optional<QString> MediaCache::mimeOf(const QString &fileName)
{
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return std::nullopt;
    const auto it = mediaTypes().constFind(fileName.mid(dot).toLower());
    if (it == mediaTypes().constEnd())
        return std::nullopt;
    return *it;
}

MediaCache::Headers MediaCache::headersFor(const QString &url)
{
    Headers headers{{"User-Agent", kUserAgent}};
    const QUrl parsed(url);
    // The Referer names the origin's own root, built from scheme and host without the path. A URL
    // without a host gets only the User-Agent.
    if (parsed.isValid() && !parsed.host().isEmpty())
        headers.append(
            {"Referer", (parsed.scheme() + QStringLiteral("://") + parsed.host() + QLatin1Char('/')).toUtf8()});
    return headers;
}

QNetworkAccessManager &MediaCache::network()
{
    // Created on first use and never deleted, so no destructor runs at exit after the application
    // object is gone. Downloads and proxied streams share its connections.
    static QNetworkAccessManager *manager = new QNetworkAccessManager;
    return *manager;
}

QCoro::Task<QNetworkReply *> MediaCache::openStream(const QString &url, const Headers &extraHeaders)
{
    QNetworkReply *reply = network().get(requestFor(url, extraHeaders));
    // The proxy moves the body at the client's pace; this bounds what waits in memory meanwhile.
    reply->setReadBufferSize(1 << 20);
    const bool arrived = co_await headArrived(reply, settings().streamHeadersTimeoutMs);
    const int status = statusOf(reply);
    QString reason;
    if (!arrived)
        reason = QStringLiteral("timeout waiting for the response");
    else if (status == 200 || status == 206)
        co_return reply;
    else if (status != 0) {
        RunLog::writeDev(QStringLiteral("[CACHE] proxy http %1 %2").arg(status).arg(url));
        if (onError)
            onError(url, QStringLiteral("HTTP %1").arg(status));
        reply->abort();
        reply->deleteLater();
        co_return nullptr;
    } else {
        reason = reply->errorString();
    }
    RunLog::writeDev(QStringLiteral("[CACHE] proxy failed: ") + reason);
    if (onError)
        onError(url, reason);
    reply->abort();
    reply->deleteLater();
    co_return nullptr;
}

MediaCacheDownloadPtr MediaCache::prefetch(const QString &url, const QString &area)
{
    if (!enabled)
        return nullptr;
    // A second request for a running URL shares the same object, so its counters and ".part" file
    // serve both callers. The `area` of the later caller is not recorded.
    if (const auto it = _downloads.constFind(url); it != _downloads.constEnd())
        return *it;
    if (_inflight.contains(url))
        return nullptr;
    // Both tables are filled before _run() starts, because a QCoro task runs at once up to its
    // first suspension. If dir() throws, the download fails within that call, and _run() must
    // already find the entries it has to remove.
    _inflight.insert(url);
    auto download = std::make_shared<MediaCacheDownload>();
    _downloads.insert(url, download);
    reportActivity(area, url, MediaCacheActivityStage::started);
    _run(url, area, download);
    return download;
}

// Takes its arguments by value: prefetch() does not await the task, so references to the caller's
// strings could dangle after the first suspension.
QCoro::Task<> MediaCache::_run(QString url, QString area, MediaCacheDownloadPtr download)
{
    co_await _download(url, area, download);
    _inflight.remove(url);
    // Removes the entry only if it is still this download. After reset() the same URL may belong
    // to a newer one, which has to stay registered.
    if ((download->done || download->failed) && _downloads.value(url) == download)
        _downloads.remove(url);
}

QCoro::Task<> MediaCache::_download(QString url, QString area, MediaCacheDownloadPtr download)
{
    QNetworkReply *reply = nullptr;
    try {
        download->file = dir() + QLatin1Char('/') + fileName(url) + QStringLiteral(".part");
        RunLog::writeDev(QStringLiteral("[CACHE] prefetch ") + url);
        reply = network().get(requestFor(url, {}));
        // Bounds what the reply holds in memory at 4 MiB; when the disk is slower than the
        // network, Qt stops reading from the socket until blocks are taken out.
        reply->setReadBufferSize(4 << 20);
        if (!co_await headArrived(reply, settings().downloadHeadersTimeoutMs))
            throw Failure(QStringLiteral("timeout waiting for the response"));
        const int status = statusOf(reply);
        if (status == 0)
            throw Failure(reply->errorString());
        // Only a complete body may be stored, so even 206 is refused. The ".part" file has not
        // been opened yet, which is why this path can return without deleting one.
        if (status != 200) {
            download->failed = true;
            RunLog::writeDev(QStringLiteral("[CACHE] prefetch http %1").arg(status));
            reportActivity(area, url, MediaCacheActivityStage::failed);
            reply->abort();
            reply->deleteLater();
            co_return;
        }
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        download->total = length.isValid() ? length.toLongLong() : -1;
        const qint64 cap = settings().maxDownloadBytes;
        // Refuses a body that is too large by its announced length before anything is written.
        // With an unknown length total is -1, passes here, and is caught by the running check in
        // the read loop.
        if (download->total > cap)
            throw Failure(QStringLiteral("larger than %1 bytes (%2)").arg(cap).arg(download->total));

        // Unbuffered, so that every block is on disk for the growing-file readers once written.
        QFile part(*download->file);
        if (!part.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered,
                       QFileDevice::ReadOwner | QFileDevice::WriteOwner))
            throw Failure(part.errorString());
        for (;;) {
            while (reply->bytesAvailable() > 0) {
                const QByteArray block = reply->read(1 << 20);
                // Checked before the write, so the file never grows past the limit even when the
                // origin announced no length or a smaller one.
                if (download->received + block.size() > cap)
                    throw Failure(QStringLiteral("larger than %1 bytes").arg(cap));
                if (part.write(block) != block.size())
                    throw Failure(part.errorString());
                // Counted only after the write succeeded: readers of the growing file may rely on
                // the first `received` bytes being in it.
                download->received += block.size();
            }
            // Asked only after the buffer was emptied, with no suspension in between, so the last
            // bytes that came along with the end are not lost.
            if (reply->isFinished())
                break;
            // The limit starts anew with each arrival of data. A slow download may run for hours
            // as long as no single gap reaches stallTimeoutMs.
            const int woke = co_await SignalWait(settings().stallTimeoutMs)
                                 .on(reply, &QNetworkReply::readyRead, 1)
                                 .on(reply, &QNetworkReply::finished, 2);
            if (woke == SignalWait::TimedOut)
                throw Failure(QStringLiteral("no data for %1 ms").arg(settings().stallTimeoutMs));
        }
        part.close();
        if (reply->error() != QNetworkReply::NoError)
            throw Failure(reply->errorString());
        // A body cut short is not a finished file.
        if (download->total >= 0 && download->received != download->total)
            throw Failure(
                QStringLiteral("download ended early (%1 of %2 bytes)").arg(download->received).arg(download->total));
        reply->deleteLater();
        // Marks the reply as released; otherwise the clean-up at the end would abort and delete it
        // a second time.
        reply = nullptr;

        const QDeadlineTimer readersDeadline(settings().readerWaitMs);
        // A loop, because new readers can join while it waits; the count is read again after each
        // wake-up and the shared deadline keeps the total wait bounded.
        while (download->readers > 0 && !readersDeadline.hasExpired())
            co_await SignalWait(int(readersDeadline.remainingTime()))
                .on(download.get(), &MediaCacheDownload::readersGone, 1);

        const QString finished = *download->readableFile();
        const QString finishedName = download->file->left(download->file->size() - 5);
        // QFile::rename() does not overwrite, so an older copy under the final name has to go
        // first.
        QFile::remove(finishedName);
        if (!QFile::rename(*download->file, finishedName))
            throw Failure(QStringLiteral("cannot rename ") + *download->file);
        // Set right after the rename without a suspension in between: code on the event loop sees
        // either the ".part" name with `done` false or the final name with `done` true.
        download->done = true;
        RunLog::writeDev(QStringLiteral("[CACHE] cached %1 bytes").arg(QFileInfo(finishedName).size()));
        reportActivity(area, url, MediaCacheActivityStage::cached);
        _evictIfNeeded(finishedName);
        Q_UNUSED(finished);
    } catch (const Failure &failure) {
        download->failed = true;
        RunLog::writeDev(QStringLiteral("[CACHE] prefetch failed: ") + failure.text());
        reportActivity(area, url, MediaCacheActivityStage::failed);
        // `part` was a local of the try block, so its handle is closed by now; on Windows an open
        // file could not be deleted.
        if (download->file)
            removeQuietly(*download->file);
    }
    // A reply is left here only after a failure, since the successful path has cleared the
    // pointer.
    if (reply) {
        reply->abort();
        reply->deleteLater();
    }
}

QCoro::Task<MediaCacheDownloadPtr> MediaCache::preparePlayback(const QString &url, const QString &area, qint64 start)
{
    MediaCacheDownloadPtr download = prefetch(url, area);
    if (!download)
        co_return MediaCacheDownloadPtr();
    QElapsedTimer stopwatch;
    stopwatch.start();
    // Downloads start at byte 0, so `received` has to pass `start` plus a reserve before playback
    // from `start` can run. This first reserve of 2 MiB holds until the speed is measured.
    qint64 target = start + 2097152;
    bool measured = false;
    while (stopwatch.elapsed() < settings().prebufferTimeoutMs) {
        if (download->failed)
            co_return MediaCacheDownloadPtr();
        const qint64 r = download->received;
        const qint64 t = download->total;
        // Measured once, after 1 MiB or the whole file if that is smaller. 1 MiB in 250 ms is 4
        // MiB/s, which selects a reserve of 8 MiB; from 8 MiB/s on 2 MiB are enough, and below 2
        // MiB/s it takes 16 MiB. With start 1000000 the target becomes 9388608.
        if (!measured && t > 0 && r >= qMin<qint64>(t, 1048576)) {
            const double seconds = qMax<qint64>(1, stopwatch.elapsed()) / 1000.0;
            const double speed = r / seconds;
            const qint64 prebuffer = speed >= 8388608 ? 2097152 : speed >= 2097152 ? 8388608 : 16777216;
            RunLog::writeDev(QStringLiteral("[CACHE] prebuffer speed=%1MB/s target=%2 start=%3")
                                 .arg(speed / 1048576.0, 0, 'f', 2)
                                 .arg(prebuffer)
                                 .arg(start));
            measured = true;
            target = start + prebuffer;
        }
        // A file shorter than the target is handed out once it is done. Without a known length the
        // condition is never met, so the caller gets null at the timeout while the download goes
        // on in the background.
        if (download->file && t >= 1 && (download->done || r >= target))
            co_return download;
        co_await QCoro::sleepFor(std::chrono::milliseconds(settings().prebufferPollMs));
    }
    RunLog::writeDev(QStringLiteral("[CACHE] prebuffer timeout ") + url);
    co_return MediaCacheDownloadPtr();
}

void MediaCache::_evictIfNeeded(const QString &keep)
{
    // Unsorted: only a cache over its limit needs the files' ages. (A listing sorted by time reads a
    // time in local time at every comparison, and each such reading looks at the time zone file.)
    const QFileInfoList files = QDir(dir()).entryInfoList(QDir::Files | QDir::Hidden, QDir::NoSort);
    struct Finished {
        qint64 modified;
        QFileInfo info;
    };
    std::vector<Finished> finished;
    qint64 sum = 0;
    for (const QFileInfo &f : files) {
        // Running downloads are neither counted nor deleted here; they enter the sum once they
        // have their final name.
        if (f.fileName().endsWith(QStringLiteral(".part")))
            continue;
        finished.push_back({0, f});
        sum += f.size();
    }
    const qint64 cap = settings().maxBytes;
    if (sum <= cap)
        return;
    // Oldest first; among files of the same time, the last name first.
    for (Finished &f : finished)
        f.modified = f.info.lastModified().toMSecsSinceEpoch();
    std::sort(finished.begin(), finished.end(), [](const Finished &a, const Finished &b) {
        return a.modified != b.modified ? a.modified < b.modified : a.info.fileName() > b.info.fileName();
    });
    const QString keepPath = QFileInfo(keep).absoluteFilePath();
    for (const Finished &entry : std::as_const(finished)) {
        // Stops as soon as the rest fits. With a limit of 100 and files of 60, 50 and 30 from old
        // to new, the sum is 140; deleting the 60 leaves 80 and the loop ends.
        if (sum <= cap)
            break;
        const QFileInfo &f = entry.info;
        // The file that was just written stays, even when it alone is above the limit.
        if (f.absoluteFilePath() == keepPath)
            continue;
        RunLog::writeDev(QStringLiteral("[CACHE] evict ") + f.absoluteFilePath());
        if (!QFile::remove(f.absoluteFilePath()))
            throw Failure(QStringLiteral("cannot delete ") + f.absoluteFilePath());
        // The size still comes from the values QFileInfo cached during the summing, so it is
        // available although the file is gone.
        sum -= f.size();
    }
}

std::optional<QString> MediaCache::cachedFile(const QString &url)
{
    if (!enabled)
        return std::nullopt;
    // Looks for the final name only, so a download that is still running counts as not cached.
    const QString path = dir() + QLatin1Char('/') + fileName(url);
    if (QFileInfo(path).isFile())
        return path;
    return std::nullopt;
}

std::optional<QString> MediaCache::cachedFileWithExt(const QString &urlOrKey, const QString &ext)
{
    // The extension comes from the caller because a page key has none of its own: store() saves
    // under ".html", which _ext() would not return.
    const QString path = dir() + QLatin1Char('/') + keyOf(urlOrKey) + ext;
    if (QFileInfo(path).isFile())
        return path;
    return std::nullopt;
}

QCoro::Task<QString> MediaCache::store(QString key, QByteArray bytes, DiskSync sync)
{
    const QString path = dir() + QLatin1Char('/') + keyOf(key) + QStringLiteral(".html");
    // Written beside and renamed over the old page: a reader never sees half a page, and a failed
    // write keeps the page that was there.
    if (const QString error = co_await writeFileAtomicallyOffLoop(path, bytes, 0600, sync); !error.isEmpty())
        throw Failure(error);
    _evictIfNeeded(path);
    co_return path;
}

void MediaCache::removeEntry(const QString &url, const QString &area, const QString &extension)
{
    const QString ext = !extension.isEmpty() ? extension : _ext(url);
    const QString path = dir() + QLatin1Char('/') + keyOf(url) + ext;
    if (QFileInfo::exists(path)) {
        if (!QFile::remove(path))
            throw Failure(QStringLiteral("cannot delete ") + path);
        RunLog::writeDev(QStringLiteral("[CACHE] remove ") + url);
    }
    // Reported even when there was no file, so listeners may hear "removed" for an entry that was
    // never cached.
    reportActivity(area, url, MediaCacheActivityStage::removed);
}

int MediaCache::clearOlderThan(int days)
{
    // The cast makes the product 64 bits wide: 25 days are 2160000000 ms, already more than a
    // 32-bit int holds.
    const QDateTime cutoff = QDateTime::fromMSecsSinceEpoch(Clock::current().nowMs() - qint64(days) * 24 * 3600 * 1000);
    int count = 0;
    for (const QFileInfo &f : QDir(dir()).entryInfoList(QDir::Files | QDir::Hidden)) {
        // A ".part" file is deleted whatever its age; other files only when last changed before
        // the cutoff. The count includes just the files whose deletion succeeded.
        if (f.fileName().endsWith(QStringLiteral(".part")) || f.lastModified() < cutoff)
            if (QFile::remove(f.absoluteFilePath()))
                ++count;
    }
    RunLog::writeDev(QStringLiteral("[CACHE] cleared %1 files older than %2d").arg(count).arg(days));
    return count;
}

int MediaCache::clearAll()
{
    int count = 0;
    for (const QFileInfo &f : QDir(dir()).entryInfoList(QDir::Files | QDir::Hidden))
        if (QFile::remove(f.absoluteFilePath()))
            ++count;
    RunLog::writeDev(QStringLiteral("[CACHE] cleared all (%1 files)").arg(count));
    return count;
}

QJsonObject MediaCache::info()
{
    qint64 count = 0;
    qint64 bytes = 0;
    for (const QFileInfo &f : QDir(dir()).entryInfoList(QDir::Files | QDir::Hidden)) {
        // Leaves out ".part" files as _evictIfNeeded() does, so "bytes" is the sum that is
        // compared with "max".
        if (f.fileName().endsWith(QStringLiteral(".part")))
            continue;
        ++count;
        bytes += f.size();
    }
    return QJsonObject{{"count", count}, {"bytes", bytes}, {"max", settings().maxBytes}};
}

MediaCacheEvents *MediaCache::events()
{
    static MediaCacheEvents *events = new MediaCacheEvents;
    return events;
}

void MediaCache::reportActivity(const QString &area, const QString &url, MediaCacheActivityStage stage)
{
    MediaCacheActivity activity{area, url, stage};
    // Queued, so no listener runs inside the reporting code, where it could call back into the
    // cache while its tables are changing. The lambda holds a copy because the arguments may be
    // gone by then.
    QMetaObject::invokeMethod(
        events(), [activity] { emit events()->activity(activity); }, Qt::QueuedConnection);
}

void MediaCache::attachTracker(ContentCacheTracker *tracker)
{
    tracker->setCacheFiles(
        {[](const QString &url) { return cacheExtension(url); },
         [](const QString &url, const QString &ext) { return cachedFileWithExt(url, ext).has_value(); }});
    // Call once per tracker: a second connection would record each event twice.
    QObject::connect(events(), &MediaCacheEvents::activity, tracker, &ContentCacheTracker::record);
}

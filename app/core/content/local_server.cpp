/*
 * Serves media, plugin pages, the remote package and bundled vendor assets over HTTP on 127.0.0.1.
 * Callers await instance() for the shared server and build addresses with its URL helpers;
 * _onRequest checks the Host header and then picks a route by path. Media comes from a finished
 * cache file, from a download still being written, or straight from the origin, tried in that
 * order. The two file routes share the byte range helpers, which settle status and headers before
 * any body byte goes out.
 */
#include "core/content/local_server.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <limits>

#include "base/failure.h"
#include "base/run_log.h"
#include "base/signal_wait.h"
#include "base/app_paths.h"

namespace {

// Set only once a port is bound, so after a failed start the next instance() call tries again.
LocalServer *g_instance = nullptr;
// First of the ten ports instance() tries; a change has no effect on a server already running.
quint16 g_basePort = 9754;

// Upper bound of one read from a proxied reply, so a large backlog is passed on in pieces.
constexpr qint64 kFileBlock = 1024 * 1024;
constexpr qint64 kGrowingBlock = 65536;
constexpr auto kGrowingPoll = std::chrono::milliseconds(50);

// Decimal digits to a number; anything beyond 64 bits saturates (it is past any real size).
qint64 saturatingNumber(QStringView digits)
{
    qint64 value = 0;
    for (QChar c : digits) {
        const int d = c.unicode() - '0';
        // Tested before multiplying, since signed overflow is undefined. With value
        // 922337203685477580, a next digit of 7 still fits and gives exactly the 64-bit maximum,
        // while 8 saturates.
        if (value > (std::numeric_limits<qint64>::max() - d) / 10)
            return std::numeric_limits<qint64>::max();
        value = value * 10 + d;
    }
    return value;
}

bool hasDotDot(const QString &s)
{
    return s.contains(QStringLiteral(".."));
}

// One poll interval of a reader waiting for the download to grow; a client that leaves ends it early.
QCoro::Task<> waitForGrowth(const HttpResponse &response)
{
    co_await SignalWait(int(kGrowingPoll.count())).on(response.socket(), &QAbstractSocket::disconnected, 0);
}

} // namespace

// Outside any namespace: Q_INIT_RESOURCE declares the resource's global init function.
static void initVendorAssets()
{
#ifdef GP_HAVE_VENDOR_ASSETS
    // The static's initializer runs the registration once, however often this is called.
    static const bool done = [] {
        Q_INIT_RESOURCE(gp_vendor_assets);
        return true;
    }();
    Q_UNUSED(done);
#endif
}

// ---- byte ranges ----

std::optional<ByteRangeNumbers> parseByteRange(const QByteArray &header)
{
    // The whole value is one range spec, or a list whose first spec is taken; "bytes=-" names none.
    static const QRegularExpression pattern(QStringLiteral("^bytes=(\\d*)-(\\d*)\\s*(?:,|$)"),
                                            QRegularExpression::CaseInsensitiveOption);
    const auto match = pattern.match(QString::fromLatin1(header.trimmed()));
    // "bytes=0-99,200-299" matches and yields 0 and 99; "bytes=-" matches the pattern too, so the
    // empty pair has to be turned away here.
    if (!match.hasMatch() || (match.capturedLength(1) == 0 && match.capturedLength(2) == 0))
        return std::nullopt;
    ByteRangeNumbers numbers;
    // An omitted side stays unset, which is not the same as zero: "bytes=-500" sets only last, and
    // resolveByteRange then reads it as the final 500 bytes.
    if (match.capturedLength(1) > 0)
        numbers.first = saturatingNumber(match.capturedView(1));
    if (match.capturedLength(2) > 0)
        numbers.last = saturatingNumber(match.capturedView(2));
    return numbers;
}

// Start and end are both inclusive in the result. The caller must look at status, because a 416
// answer still carries the unusable start and end.
ByteRangeAnswer resolveByteRange(qint64 size, const ByteRangeNumbers &range)
{
    ByteRangeAnswer a;
    a.size = size;
    if (range.first) {
        a.start = *range.first;
        // An end past the file is clamped: for size 1000, "bytes=900-2000" becomes 900-999.
        a.end = (range.last && *range.last < size) ? *range.last : size - 1;
    } else if (range.last) {
        // A suffix counts from the end: for size 1000, "bytes=-200" becomes 800-999. A suffix as
        // long as the file or longer starts at 0.
        a.start = *range.last < size ? size - *range.last : 0;
        a.end = size - 1;
    } else {
        a.start = 0;
        a.end = size - 1;
    }
    // For size 1000, "bytes=1000-" and "bytes=500-400" both give 416, and so does "bytes=-0",
    // whose start lands on 1000. An empty file gives 416 for every range.
    a.status = (a.start >= size || a.end < a.start) ? 416 : 206;
    return a;
}

ByteRangeAnswer wholeBody(qint64 size)
{
    // For an empty file the end is -1, so end - start + 1 still yields length 0; _serveFile tests
    // for this before it streams.
    return ByteRangeAnswer{200, 0, size - 1, size};
}

// ---- LocalServer ----

LocalServer::LocalServer(QObject *parent) : QObject(parent)
{
    // Every client is this machine's renderers on 127.0.0.1: no cap per address below the total.
    HttpServer::Limits limits;
    limits.maxConnectionsPerPeer = limits.maxConnections;
    _http.setLimits(limits);
    _http.setHandler(
        [this](const HttpRequest &request, HttpResponse &response) { return _onRequest(request, response); });
}

void LocalServer::setBasePort(quint16 port)
{
    g_basePort = port;
}
quint16 LocalServer::basePort()
{
    return g_basePort;
}

void LocalServer::resetInstance()
{
    // Pointers handed out by instance() dangle after this; callers have to await instance() again,
    // which binds a new server.
    delete g_instance;
    g_instance = nullptr;
}

QCoro::Task<LocalServer *> LocalServer::instance()
{
    if (g_instance)
        co_return g_instance;
    // Binding is synchronous, so callers that arrive together still share one server.
    auto *server = new LocalServer;
    const quint16 first = g_basePort;
    const quint16 last = quint16(first + 9);
    // The counter is an int because a 16-bit one would wrap to 0 after 65535 and never pass a last
    // port of 65535.
    for (int port = first; port <= last; ++port) {
        // QTcpServer binds without SO_REUSEPORT: no other process can share the port.
        if (server->_http.listen(QHostAddress(QHostAddress::LocalHost), quint16(port))) {
            server->_port = quint16(port);
            g_instance = server;
            RunLog::writeDev(QStringLiteral("[LOCAL] http server port=%1").arg(port));
            co_return g_instance;
        }
    }
    delete server;
    // Reached when every bind in the range failed; the unused server is already deleted and
    // g_instance is still null.
    throw StateError(QStringLiteral("no free port in %1..%2").arg(first).arg(last));
}

QString LocalServer::base() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(_port);
}

QString LocalServer::remoteUrl() const
{
    return base() + QStringLiteral("/remote/");
}

// The source address travels as one query item, so its own "?" and "&" must be encoded or they
// would split the query. _serveMedia reads url, cache and area back by these names.
QString LocalServer::mediaUrl(const QString &url, const QString &area, bool noCache) const
{
    // As a URI component: letters, digits and - _ . ! ~ * ' ( ) stay.
    QString out = base() + QStringLiteral("/media/?url=") + QString::fromLatin1(QUrl::toPercentEncoding(url, "!*'()"));
    if (noCache)
        out += QStringLiteral("&cache=0");
    if (!area.isEmpty())
        out += QStringLiteral("&area=") + QString::fromLatin1(QUrl::toPercentEncoding(area, "!*'()"));
    return out;
}

// The path has to fit the pattern in _onRequest, which accepts 32 lowercase hex digits and the
// closing slash.
QString LocalServer::pluginUrl(const QString &key) const
{
    return base() + QStringLiteral("/plugin/") + MediaCache::keyOf(key) + QLatin1Char('/');
}

// Stricter than parseByteRange: only a single range passes. "bytes=0-99,200-299" is refused here,
// so the proxy sends the origin no Range header and a growing file is answered whole.
bool LocalServer::isForwardableRange(const std::optional<QByteArray> &range)
{
    if (!range)
        return false;
    static const QRegularExpression pattern(QStringLiteral("^bytes=\\d+-\\d*$|^bytes=-\\d+$"),
                                            QRegularExpression::CaseInsensitiveOption);
    return pattern.match(QString::fromLatin1(range->trimmed())).hasMatch();
}

QString LocalServer::remotePackageDir()
{
    return AppPaths::appSupportDir() + QStringLiteral("/remote_pkg");
}

const QByteArray &LocalServer::unavailablePage()
{
    static const QByteArray page =
        QStringLiteral("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Content unavailable</title>"
                       "<style>html,body{margin:0;height:100%;background:#000;}"
                       "body{display:flex;align-items:center;justify-content:center;color:#888;"
                       "font-family:sans-serif;font-size:18px;}</style></head>"
                       "<body>\u5185\u5bb9\u4e0d\u53ef\u7528 / Content unavailable</body></html>")
            .toUtf8();
    return page;
}

QByteArray LocalServer::contentTypeOf(const QString &name)
{
    static const QHash<QString, QByteArray> table = {
        {".html", "text/html"},        {".js", "application/javascript"},
        {".mjs", "text/javascript"},   {".css", "text/css"},
        {".json", "application/json"}, {".png", "image/png"},
        {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},         {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},      {".woff", "font/woff"},
        {".woff2", "font/woff2"},      {".ttf", "font/ttf"},
        {".map", "application/json"},  {".mp3", "audio/mpeg"},
        {".mp4", "video/mp4"},
    };
    // Only the text from the last dot counts, in lower case: "app.min.JS" is looked up as ".js".
    // Names without a dot or with an unlisted ending get the generic binary type.
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return "application/octet-stream";
    return table.value(name.mid(dot).toLower(), "application/octet-stream");
}

static void sendUnavailable(HttpResponse &response, int status)
{
    response.send(status, "text/html; charset=utf-8", LocalServer::unavailablePage());
}

// Returns false when it has already ended the response with 416; the caller must then return
// without writing a body.
bool setRangeHead(HttpResponse &response, const ByteRangeAnswer &answer, const QByteArray &contentType)
{
    if (answer.status == 416) {
        response.setStatus(416);
        response.setHeader("Content-Range", "bytes */" + QByteArray::number(answer.size));
        response.setHeader("Content-Length", "0");
        response.end();
        return false;
    }
    response.setStatus(answer.status);
    response.setHeader("Content-Type", contentType);
    response.setHeader("Accept-Ranges", "bytes");
    // Both ends are inclusive, hence the + 1: 900-999 is 100 bytes.
    response.setHeader("Content-Length", QByteArray::number(answer.end - answer.start + 1));
    if (answer.status == 206)
        response.setHeader(
            "Content-Range",
            QStringLiteral("bytes %1-%2/%3").arg(answer.start).arg(answer.end).arg(answer.size).toLatin1());
    return true;
}

bool LocalServer::_isOwnHost(const QByteArray &host) const
{
    // Pages of other sites that a name resolving to 127.0.0.1 sends here carry that name.
    const QByteArray port = ':' + QByteArray::number(_port);
    const QByteArray name = host.trimmed().toLower();
    // The port is part of the comparison, so a bare "localhost" is refused as well.
    return name == "127.0.0.1" + port || name == "localhost" + port;
}

QCoro::Task<> LocalServer::_onRequest(const HttpRequest &request, HttpResponse &response)
{
    // Comes before routing, so no route answers a request made under a foreign host name.
    if (!_isOwnHost(request.header("Host"))) {
        RunLog::writeDev(QStringLiteral("[LOCAL] refused host ")
                         + QString::fromLatin1(request.header("Host").left(100)));
        response.send(403, "text/plain", {});
        co_return;
    }
    const QString path = QString::fromUtf8(request.path);
    if (path.startsWith(QStringLiteral("/vendor/")) && !hasDotDot(path)) {
        // Passes on the raw bytes after the 8 characters of "/vendor/", because _serveVendor does
        // the percent-decoding itself.
        _serveVendor(response, request.path.mid(8));
        co_return;
    }
    if (path.startsWith(QStringLiteral("/remote/"))) {
        co_await _serveRemote(request, response);
        co_return;
    }
    if (path == QStringLiteral("/media/")) {
        const QString url = request.queryItem(QStringLiteral("url"));
        // An address that isMediaUrl rejects falls through to the 404 page at the end.
        if (MediaCache::isMediaUrl(url)) {
            co_await _serveMedia(request, response, url);
            co_return;
        }
    }
    // The exact key form matters beyond routing: _fileByKey puts the key into a file path
    // unchecked, and hex digits can hold no separator or dot.
    static const QRegularExpression pageKey(QStringLiteral("^/plugin/([0-9a-f]{32})/$"));
    if (const auto m = pageKey.match(path); m.hasMatch() && !hasDotDot(path)) {
        if (const auto file = _fileByKey(m.captured(1))) {
            QFile f(*file);
            // A page that disappears between the lookup and this open also ends in the 404 below.
            if (f.open(QIODevice::ReadOnly)) {
                response.send(200, "text/html; charset=utf-8", f.readAll());
                co_return;
            }
        }
    }
    sendUnavailable(response, 404);
}

std::optional<QString> LocalServer::_fileByKey(const QString &key) const
{
    const QString path = MediaCache::dir() + QLatin1Char('/') + key + QStringLiteral(".html");
    if (QFileInfo(path).isFile())
        return path;
    return std::nullopt;
}

// Gives the position at which playback is going to read, as a hint for preparePlayback. A missing
// or malformed range and a suffix such as "bytes=-500" all give 0.
qint64 LocalServer::_rangeStart(const std::optional<QByteArray> &range)
{
    if (!range)
        return 0;
    const auto numbers = parseByteRange(*range);
    return numbers && numbers->first ? *numbers->first : 0;
}

// Accepts addresses whose path has at least two segments, the first being "f", and whose file name
// maps to a video or audio type: "/f/a/clip.mp4" passes if its type is video, "/clip.mp4" does
// not.
bool LocalServer::_canPrebuffer(const QString &url)
{
    const QUrl parsed(url);
    if (!parsed.isValid())
        return false;
    const QStringList segments = parsed.path().split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (segments.size() < 2 || segments.first() != QStringLiteral("f"))
        return false;
    const auto mime = MediaCache::mimeOf(MediaCache::fileName(url));
    return mime && (mime->startsWith(QStringLiteral("video/")) || mime->startsWith(QStringLiteral("audio/")));
}

QCoro::Task<> LocalServer::_serveMedia(const HttpRequest &request, HttpResponse &response, const QString &url)
{
    const QString area = request.queryItem(QStringLiteral("area"));
    // Reported before any lookup, since ContentCacheTracker::record creates a resource's entry on
    // this stage and ignores later stages for unknown resources.
    MediaCache::reportActivity(area, url, MediaCacheActivityStage::requested);
    // A bypass skips the cached file, the prebuffered download and the prefetch, leaving the plain
    // proxy.
    const bool bypass = request.queryItem(QStringLiteral("cache")) == QStringLiteral("0") || !MediaCache::enabled;
    if (!bypass) {
        if (const auto file = MediaCache::cachedFile(url)) {
            MediaCache::reportActivity(area, url, MediaCacheActivityStage::cached);
            co_await _serveFile(request, response, *file);
            co_return;
        }
    }
    std::optional<QByteArray> range;
    if (request.hasHeader("Range"))
        range = request.header("Range");
    if (!bypass && _canPrebuffer(url)) {
        MediaCacheDownloadPtr download = co_await MediaCache::preparePlayback(url, area, _rangeStart(range));
        // The total must be known because range answers and Content-Length are computed from it;
        // otherwise the request goes on to the proxy.
        if (download && download->total > 0) {
            co_await _serveGrowingFile(request, response, url, download, range);
            co_return;
        }
    }
    RunLog::writeDev(QStringLiteral("[MEDIA] proxy range=%1 src=%2")
                         .arg(range ? QString::fromLatin1(*range) : QStringLiteral("-"), url));
    MediaCache::Headers extra;
    // A range that is not forwarded is dropped, so the origin is asked for the whole resource.
    if (isForwardableRange(range))
        extra.append({"Range", range->trimmed()});
    QNetworkReply *reply = co_await MediaCache::openStream(url, extra);
    if (!reply) {
        MediaCache::reportActivity(area, url, MediaCacheActivityStage::failed);
        sendUnavailable(response, 502);
        co_return;
    }
    const QByteArray contentType =
        MediaCache::mimeOf(MediaCache::fileName(url)).value_or("application/octet-stream").toLatin1();
    // Requested only once the origin has answered with a stream, so a failed open starts no
    // prefetch.
    if (!bypass)
        MediaCache::prefetch(url, area);

    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    response.setStatus(status == 206 ? 206 : 200);
    response.setHeader("Content-Type", contentType);
    response.setHeader("Accept-Ranges", "bytes");
    // The origin chose the range of a partial answer, so its own Content-Range and Content-Length
    // are passed on as they are.
    if (status == 206) {
        if (reply->hasRawHeader("content-range"))
            response.setHeader("Content-Range", reply->rawHeader("content-range"));
        if (reply->hasRawHeader("content-length"))
            response.setHeader("Content-Length", reply->rawHeader("content-length"));
    } else {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        // An unknown or zero length is left out instead of being promised to the client.
        if (length.isValid() && length.toLongLong() > 0)
            response.setHeader("Content-Length", QByteArray::number(length.toLongLong()));
    }
    QTcpSocket *client = response.socket();
    co_await response.write({}); // the head now, the body as it comes
    for (;;) {
        bool clientOk = true;
        // Drains what has arrived before looking at the end of the reply. More can arrive while a
        // write is awaited, which is why the check below asks for bytesAvailable() again.
        while (reply->bytesAvailable() > 0 && clientOk)
            clientOk = co_await response.write(reply->read(kFileBlock));
        if (!clientOk || (reply->isFinished() && reply->bytesAvailable() == 0))
            break;
        // Data, the end of the reply and a client that leaves all wake the loop early; only the
        // timeout is told apart by its value, and the others are settled by the checks on the next
        // pass.
        const int woke = co_await SignalWait(MediaCache::settings().stallTimeoutMs)
                             .on(reply, &QNetworkReply::readyRead, 1)
                             .on(reply, &QNetworkReply::finished, 2)
                             .on(client, &QAbstractSocket::disconnected, 3);
        // Asked before the timeout, so a client that left is not logged as a stalled origin.
        if (response.clientGone())
            break;
        if (woke == SignalWait::TimedOut) {
            RunLog::writeDev(QStringLiteral("[MEDIA] proxy stalled src=") + url);
            break;
        }
    }
    // Must precede abort(), which would finish a running reply with a cancel error and make a
    // stall look like an origin failure.
    if (reply->isFinished() && reply->error() != QNetworkReply::NoError && !response.clientGone())
        RunLog::writeDev(QStringLiteral("[MEDIA] proxy stopped: %1 src=%2").arg(reply->errorString(), url));
    reply->abort();
    reply->deleteLater();
    // A body the origin broke off reaches the client cut short: end() closes after a short body.
    response.end();
}

// The end is inclusive. The QFile lives in the coroutine frame, which keeps its handle open until
// sendFile has completed.
QCoro::Task<bool> LocalServer::_streamFile(HttpResponse &response, const QString &path, qint64 start, qint64 end)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        co_return false;
    co_return co_await response.sendFile(file.handle(), start, end - start + 1);
}

QCoro::Task<> LocalServer::_serveFile(const HttpRequest &request, HttpResponse &response, const QString &file)
{
    const qint64 size = QFileInfo(file).size();
    const QByteArray contentType = MediaCache::mimeOf(file).value_or("application/octet-stream").toLatin1();
    ByteRangeAnswer answer = wholeBody(size);
    // A malformed Range header is ignored and the whole file goes out with 200; of a list, the
    // first range is served.
    if (request.hasHeader("Range"))
        if (const auto numbers = parseByteRange(request.header("Range")))
            answer = resolveByteRange(size, *numbers);
    if (!setRangeHead(response, answer, contentType))
        co_return;
    RunLog::writeDev(
        QStringLiteral("[MEDIA] file %1 %2-%3/%4").arg(answer.status).arg(answer.start).arg(answer.end).arg(size));
    // A file that cannot be read leaves the body short, and end() then closes the connection.
    if (answer.end >= answer.start)
        co_await _streamFile(response, file, answer.start, answer.end);
    response.end();
}

QCoro::Task<> LocalServer::_serveGrowingFile(const HttpRequest &request, HttpResponse &response, const QString &url,
                                             MediaCacheDownloadPtr download, const std::optional<QByteArray> &range)
{
    Q_UNUSED(request);
    // The final size, not what is on disk so far, so a range may point at bytes still to be
    // downloaded.
    const qint64 size = download->total;
    ByteRangeAnswer answer = wholeBody(size);
    if (isForwardableRange(range))
        answer = resolveByteRange(size, parseByteRange(*range).value_or(ByteRangeNumbers{}));
    const QByteArray contentType =
        MediaCache::mimeOf(MediaCache::fileName(url)).value_or("application/octet-stream").toLatin1();
    if (!setRangeHead(response, answer, contentType))
        co_return;
    RunLog::writeDev(
        QStringLiteral("[MEDIA] growing start=%1 end=%2 total=%3").arg(answer.start).arg(answer.end).arg(size));
    co_await response.write({}); // the head now; the body follows the download
    try {
        // answer.end is inclusive while _readGrowing takes an exclusive end, hence the + 1.
        co_await _readGrowing(response, download, answer.start, answer.end + 1);
    } catch (const Failure &failure) {
        // The head is out: all the client can learn is a short body.
        RunLog::writeDev(QStringLiteral("[MEDIA] growing stopped: ") + failure.text());
        response.abort();
        co_return;
    }
    response.end();
}

QCoro::Task<bool> LocalServer::_readGrowing(HttpResponse &response, MediaCacheDownloadPtr download, qint64 from,
                                            qint64 to)
{
    const auto readable = download->readableFile();
    // Thrown before acquireReader(), so this exit leaves no reader to release.
    if (!readable)
        throw StateError(QStringLiteral("media download failed"));
    download->acquireReader();
    QFile file(*readable);
    bool completed = false;
    // Any exception is parked here so that the close and releaseReader() below run on success and
    // failure alike; it is rethrown afterwards.
    std::exception_ptr failure;
    try {
        if (!file.open(QIODevice::ReadOnly))
            throw Failure(file.errorString());
        while (from < to && !response.clientGone()) {
            // The open handle's size: the same file before and after the download renames it.
            const qint64 len = file.size();
            // The download's state matters only once the reader has used up what is on disk, so
            // bytes already written are still delivered after a failure.
            if (from >= len) {
                if (download->failed)
                    throw StateError(QStringLiteral("media download failed"));
                if (download->done)
                    throw StateError(QStringLiteral("media download ended early"));
                co_await waitForGrowth(response);
                continue;
            }
            file.seek(from);
            // The smallest of what is on disk, one block and what is still wanted: with 100000
            // bytes on disk, from 0 and to 50000, it reads 50000.
            const QByteArray block = file.read(std::min({len - from, kGrowingBlock, to - from}));
            // The size promised data but the read gave none; waiting before the retry keeps the
            // loop from spinning.
            if (block.isEmpty()) {
                co_await waitForGrowth(response);
                continue;
            }
            from += block.size();
            if (!co_await response.write(block))
                break; // the client went away
        }
        // Stays false when the client left early, which is not treated as an error.
        completed = from >= to;
    } catch (...) {
        failure = std::current_exception();
    }
    // Closed before the release, so the reader count covers the whole time the file is open.
    file.close();
    download->releaseReader();
    if (failure)
        std::rethrow_exception(failure);
    co_return completed;
}

QCoro::Task<> LocalServer::_serveRemote(const HttpRequest &request, HttpResponse &response)
{
    QByteArray raw = request.path.mid(8);
    // A request for "/remote/" itself gets the package's index page.
    if (raw.isEmpty())
        raw = "index.html";
    const QString rel = QUrl::fromPercentEncoding(raw);
    // Refused before and after decoding, and the resolved file must stay inside the folder.
    if (raw.contains("..") || hasDotDot(rel)) {
        response.send(404, {}, {});
        co_return;
    }
    // canonicalFilePath() resolves symbolic links and is empty for a path that does not exist, so
    // both a missing folder and a link leading out of it are caught below.
    const QString root = QFileInfo(remotePackageDir()).canonicalFilePath();
    const QFileInfo info(remotePackageDir() + QLatin1Char('/') + rel);
    const QString resolved = info.canonicalFilePath();
    // The slash after the root is needed: without it, a sibling folder such as "remote_pkg2" would
    // pass the prefix test.
    if (root.isEmpty() || resolved.isEmpty() || !resolved.startsWith(root + QLatin1Char('/')) || !info.isFile()) {
        sendUnavailable(response, 404);
        co_return;
    }
    response.setStatus(200);
    response.setHeader("Content-Type", contentTypeOf(rel));
    // The client keeps no copy, so a file replaced in the package folder shows on the next load.
    response.setHeader("Cache-Control", "no-store");
    response.setHeader("Content-Length", QByteArray::number(info.size()));
    // An empty file has no last byte to name, so only its head is sent.
    if (info.size() > 0)
        co_await _streamFile(response, resolved, 0, info.size() - 1);
    response.end();
}

void LocalServer::_serveVendor(HttpResponse &response, const QByteArray &rest)
{
    // Has to run before the open below, which finds the assets only once they are registered.
    initVendorAssets();
    const QString name = QUrl::fromPercentEncoding(rest);
    QFile asset(QStringLiteral(":/assets/vendor/") + name);
    // Checked again on the decoded name, because "%2e%2e" turns into ".." only after _onRequest
    // has made its own check.
    if (hasDotDot(name) || name.isEmpty() || !asset.open(QIODevice::ReadOnly)) {
        response.send(404, {}, {});
        return;
    }
    // Clients may keep an asset for a year without asking again, so changed content needs a new
    // name to be noticed.
    response.send(200, contentTypeOf(name), asset.readAll(),
                  {{"Cache-Control", "public, max-age=31536000, immutable"}});
}

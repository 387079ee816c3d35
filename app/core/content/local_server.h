#pragma once
// The Console's HTTP server on 127.0.0.1: content pages and plugin pages from the media cache, media
// through the cache (cached, growing or proxied), the packaged script libraries and the
// remote-control application. It owns no content itself.
#include <QByteArray>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

#include "core/http/http_server.h"
#include "core/content/media_cache.h"

// The answer of the byte-range rule for a body of `size` bytes (shared with the LAN file host).
struct ByteRangeAnswer {
    int status = 200; // 200 (no range), 206 or 416
    qint64 start = 0;
    qint64 end = -1; // inclusive
    qint64 size = 0;
};

// First and last numbers of a range; empty when not given. Numbers too large for 64 bits saturate.
struct ByteRangeNumbers {
    std::optional<qint64> first;
    std::optional<qint64> last;
};

// The header value "bytes=<first>-<last>" (unit in any case; of a list, the first spec), if it
// names at least one number.
std::optional<ByteRangeNumbers> parseByteRange(const QByteArray &header);
// The range rule: 206 with start/end, or 416 when it cannot be satisfied.
ByteRangeAnswer resolveByteRange(qint64 size, const ByteRangeNumbers &range);
// A whole body: 200 from 0 to size - 1.
ByteRangeAnswer wholeBody(qint64 size);
// Sets the head of a byte-range answer (type, length, ranges). A 416 is complete with its head and
// returns false.
bool setRangeHead(HttpResponse &response, const ByteRangeAnswer &answer, const QByteArray &contentType);

class LocalServer : public QObject {
    Q_OBJECT
public:
    // The server, bound on first use to the first free port of the range.
    static QCoro::Task<LocalServer *> instance();
    // First port of the ten tried (9754 by default); tests pick free ones.
    static void setBasePort(quint16 port);
    static quint16 basePort();
    // Closes the server (tests only; the Console keeps it for its whole life).
    static void resetInstance();

    quint16 port() const { return _port; }
    QString remoteUrl() const;
    QString mediaUrl(const QString &url, const QString &area = {}, bool noCache = false) const;
    QString pluginUrl(const QString &key) const;

    static bool isForwardableRange(const std::optional<QByteArray> &range);
    // The folder of the remote-control application ("remote_pkg" in the application support folder).
    static QString remotePackageDir();
    static const QByteArray &unavailablePage();
    static QByteArray contentTypeOf(const QString &name);

private:
    explicit LocalServer(QObject *parent = nullptr);
    QString base() const;
    // The Host of a request for this server: "127.0.0.1:<port>" or "localhost:<port>".
    bool _isOwnHost(const QByteArray &host) const;

    QCoro::Task<> _onRequest(const HttpRequest &request, HttpResponse &response);
    QCoro::Task<> _serveMedia(const HttpRequest &request, HttpResponse &response, const QString &url);
    QCoro::Task<> _serveFile(const HttpRequest &request, HttpResponse &response, const QString &file);
    QCoro::Task<> _serveGrowingFile(const HttpRequest &request, HttpResponse &response, const QString &url,
                                    MediaCacheDownloadPtr download, const std::optional<QByteArray> &range);
    QCoro::Task<bool> _readGrowing(HttpResponse &response, MediaCacheDownloadPtr download, qint64 from, qint64 to);
    QCoro::Task<> _serveRemote(const HttpRequest &request, HttpResponse &response);
    void _serveVendor(HttpResponse &response, const QByteArray &rest);
    std::optional<QString> _fileByKey(const QString &key) const;
    static qint64 _rangeStart(const std::optional<QByteArray> &range);
    static bool _canPrebuffer(const QString &url);
    static QCoro::Task<bool> _streamFile(HttpResponse &response, const QString &path, qint64 start, qint64 end);

    quint16 _port = 0;
    HttpServer _http;
};

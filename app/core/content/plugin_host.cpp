/*
 * Turns a plugin page url into a local address, downloading only when the media cache has no .html
 * copy. On a miss, ensure() reports started, then either cached with the address or failed with no
 * value. A time-out, a network error, a status other than 200 and a Failure thrown while storing
 * all end in failed.
 */
#include "core/content/plugin_host.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include "core/content/cloud_hosts.h"
#include "base/failure.h"
#include "core/content/local_server.h"
#include "core/content/media_cache.h"
#include "base/run_log.h"
#include "base/signal_wait.h"

int PluginHost::downloadTimeoutMs = 15'000;

bool PluginHost::isPluginUrl(const QString &url)
{
    const QString host = cloudApplicationHost();
    if (!host.startsWith(QStringLiteral("https://")))
        return false;
    // The path begins with a slash right after the host, so a longer host name that merely starts
    // with the same text does not match.
    return url.startsWith(host + QStringLiteral("/screen/plugin/show/"));
}

// The strings are taken by value because the coroutine suspends, and references to a caller's
// temporaries could dangle by the time it resumes.
QCoro::Task<std::optional<QString>> PluginHost::ensure(QString url, QString clientText, QString area)
{
    LocalServer *server = co_await LocalServer::instance();
    const QString page = server->pluginUrl(url);
    if (MediaCache::cachedFileWithExt(url, QStringLiteral(".html"))) {
        MediaCache::reportActivity(area, url, MediaCacheActivityStage::cached);
        co_return page;
    }
    MediaCache::reportActivity(area, url, MediaCacheActivityStage::started);
    RunLog::writeDev(QStringLiteral("[PLUGIN] download ") + url);
    QNetworkRequest request{QUrl(url)};
    request.setRawHeader("User-Agent", (QStringLiteral("Glimmerpane/") + clientText).toUtf8());
    QNetworkReply *reply = MediaCache::network().get(request);
    QString failure;
    int status = 0;
    QByteArray body;
    const int woke = co_await SignalWait(downloadTimeoutMs).on(reply, &QNetworkReply::finished, 1);
    if (woke == SignalWait::TimedOut) {
        failure = QStringLiteral("timeout after %1 ms").arg(downloadTimeoutMs);
    } else {
        status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // A 200 whose connection broke mid-body carries an error: half a page must never be stored.
        if (status == 0 || (status == 200 && reply->error() != QNetworkReply::NoError))
            failure = reply->errorString();
        else
            body = reply->readAll();
    }
    reply->abort();
    reply->deleteLater();
    // Qt flags a 404 as an error too, but its status is known, so failure is still empty and the
    // code itself is logged.
    if (failure.isEmpty() && status != 200) {
        RunLog::writeDev(QStringLiteral("[PLUGIN] http %1").arg(status));
        MediaCache::reportActivity(area, url, MediaCacheActivityStage::failed);
        co_return std::nullopt;
    }
    if (failure.isEmpty()) {
        try {
            co_await MediaCache::store(url, body);
            MediaCache::reportActivity(area, url, MediaCacheActivityStage::cached);
            co_return page;
        } catch (const Failure &f) {
            failure = f.text();
        }
    }
    RunLog::writeDev(QStringLiteral("[PLUGIN] download failed: ") + failure);
    MediaCache::reportActivity(area, url, MediaCacheActivityStage::failed);
    co_return std::nullopt;
}

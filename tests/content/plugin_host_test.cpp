// Cloud plugin pages: downloaded once from a real HTTP server, then served from the cache even when
// the cloud is gone; failures and time-outs leave nothing behind.
#include <qcoro/qcorotimer.h>

#include <chrono>

#include "core/content/cloud_hosts.h"
#include "core/http/http_server.h"
#include "core/content/local_server.h"
#include "core/content/media_cache.h"
#include "core/content/plugin_host.h"
#include "port_blocks.h"
#include "raw_http.h"
#include "scripted_peer.h"

using namespace gp::test;

namespace {

// A loopback cloud that answers with a page naming the requested target, or with 404 for paths
// ending in /gone/. Its handler uses this object throughout, so a Cloud must outlive the requests
// still running in it.
struct Cloud {
    HttpServer http;
    int requests = 0;
    // Rises after the answer, while requests rises on arrival. The difference is the number of
    // handlers still at work.
    int answered = 0;
    QByteArray userAgent;
    // Read when a request arrives, so a change affects later requests and not one already waiting.
    int delayMs = 0;
    Cloud()
    {
        http.setHandler([this](const HttpRequest &request, HttpResponse &response) -> QCoro::Task<> {
            ++requests;
            userAgent = request.header("User-Agent");
            if (delayMs)
                co_await QCoro::sleepFor(std::chrono::milliseconds(delayMs));
            if (request.path.endsWith("/gone/"))
                response.send(404, "text/plain", "no");
            else
                response.send(200, "text/html", "<p>plugin " + request.target + "</p>");
            ++answered;
        });
        // An EXPECT, because the ASSERT macros return from the function and cannot be used in a
        // constructor.
        EXPECT_TRUE(http.listen(QHostAddress::LocalHost, 0));
    }
    QString show(const QString &rest) const
    {
        // The port is filled in first and the rest last, so a percent sign followed by a digit in
        // the rest is not taken for a place marker.
        return QStringLiteral("http://127.0.0.1:%1/screen/plugin/show/%2").arg(http.port()).arg(rest);
    }
};

class PluginHostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        MediaCache::reset();
        startLocalServer();
        QObject::connect(
            MediaCache::events(), &MediaCacheEvents::activity, &_context,
            [this](const MediaCacheActivity &a) { stages.append(mediaCacheStageName(a.stage) + ":" + a.area); });
    }
    // Runs after a failed test too, so a shortened time-out does not reach the next one.
    void TearDown() override
    {
        PluginHost::downloadTimeoutMs = 15'000;
        LocalServer::resetInstance();
    }
    // The stages so far, once the stream delivered the one that ends a request (cached or failed).
    QStringList takeStages()
    {
        // Looks at the last stage only. If none arrives in time, the list so far is returned and
        // the caller's comparison shows it.
        waitUntil([&] {
            return !stages.isEmpty()
                   && (stages.last().startsWith(QStringLiteral("cached:"))
                       || stages.last().startsWith(QStringLiteral("failed:")));
        });
        // Empties the list while handing it over, so the next call sees only the stages of the
        // next request.
        return std::exchange(stages, {});
    }

    TempHome home;
    QObject _context;
    QStringList stages;
};

} // namespace

TEST_F(PluginHostTest, RecognisesShowPagesOfTheCloudHost)
{
    const QString host = cloudApplicationHost();
    ASSERT_TRUE(host.startsWith(QStringLiteral("https://")));
    struct Case {
        QString url;
        bool show;
    };
    // A show page needs https, the host in its exact case and the /screen/plugin/show/ path. The
    // name after it may be empty, and a query does not matter.
    for (const Case &c :
         {Case{host + "/screen/plugin/show/clock/?v=3&lang=en", true}, Case{host + "/screen/plugin/show/", true},
          Case{QString(host).replace("https://", "http://") + "/screen/plugin/show/clock/", false},
          Case{host + "/screen/plugin/list/", false}, Case{"https://other.example/screen/plugin/show/x/", false},
          Case{host.toUpper() + "/screen/plugin/show/x/", false}})
        EXPECT_EQ(PluginHost::isPluginUrl(c.url), c.show) << c.url.toStdString();
}

TEST_F(PluginHostTest, DownloadsOnceAndServesFromTheCache)
{
    // Held by pointer so that the test can take the server away half-way through.
    auto cloud = std::make_unique<Cloud>();
    const QString url = cloud->show(QStringLiteral("clock/?v=7&lang=en"));
    const auto page = runTask(PluginHost::ensure(url, QStringLiteral("dev42"), QStringLiteral("a1")));
    ASSERT_TRUE(page);
    LocalServer *server = runTask(LocalServer::instance());
    // The result is an address on the local server, not the cloud's url or a file path.
    EXPECT_EQ(*page, server->pluginUrl(url));
    EXPECT_EQ(cloud->userAgent, "Glimmerpane/dev42");
    EXPECT_EQ(takeStages(), QStringList({"started:a1", "cached:a1"}));
    const QByteArray target = QUrl(*page).path().toUtf8();
    // The body repeats the target the cloud was asked for, which proves that the query was sent
    // along.
    EXPECT_EQ(get(server->port(), target).body, "<p>plugin /screen/plugin/show/clock/?v=7&lang=en</p>");

    // The cloud goes away: the same version still shows, without a request.
    cloud.reset();
    EXPECT_EQ(runTask(PluginHost::ensure(url, QStringLiteral("dev42"), QStringLiteral("a2"))), page);
    // There is no "started" stage, so the page came from the cache without a download.
    EXPECT_EQ(takeStages(), QStringList({"cached:a2"}));

    // After the cache is cleared the page is fetched again (and now fails: no cloud).
    MediaCache::clearAll();
    EXPECT_FALSE(runTask(PluginHost::ensure(url, QStringLiteral("dev42"), QStringLiteral("a1"))));
    EXPECT_EQ(takeStages(), QStringList({"started:a1", "failed:a1"}));
}

TEST_F(PluginHostTest, FailuresAndTimeOutsStoreNothing)
{
    Cloud cloud;
    const QString gone = cloud.show(QStringLiteral("gone/"));
    EXPECT_FALSE(runTask(PluginHost::ensure(gone, QStringLiteral("0"), QString())));
    // The extension is given by hand because a plugin url has none of its own to derive it from.
    EXPECT_FALSE(MediaCache::cachedFileWithExt(gone, QStringLiteral(".html")));
    // The order had an empty area, so nothing follows the colon.
    EXPECT_EQ(takeStages(), QStringList({"started:", "failed:"}));

    // The answer takes 1000 ms against a limit of 200, so the download gives up while the cloud's
    // handler is still sleeping.
    PluginHost::downloadTimeoutMs = 200;
    cloud.delayMs = 1000;
    const QString slow = cloud.show(QStringLiteral("slow/"));
    EXPECT_FALSE(runTask(PluginHost::ensure(slow, QStringLiteral("0"), QString())));
    EXPECT_FALSE(MediaCache::cachedFileWithExt(slow, QStringLiteral(".html")));
    cloud.delayMs = 0;
    // The short limit was for the slow answer; a loaded machine may take longer than it for a quick one.
    PluginHost::downloadTimeoutMs = 15'000;
    EXPECT_TRUE(runTask(PluginHost::ensure(slow, QStringLiteral("0"), QString())))
        << "a later order downloads it again";
    // One request for the missing page and two for the slow one.
    EXPECT_EQ(cloud.requests, 3);
    // The handler of the timed-out request may still be asleep. It must finish before cloud is
    // destroyed, as it goes on to use its counters.
    EXPECT_TRUE(waitUntil([&] { return cloud.answered == cloud.requests; }));
}

TEST_F(PluginHostTest, ABodyCutMidWayIsAFailureAndStoresNothing)
{
    // The cloud answers 200 with a length, then the connection breaks half-way through the page.
    struct Case {
        const char *name;
        gptest::Step cut;
    };
    // An orderly close and a reset reach the client differently, one as an end of data and the
    // other as a socket error. Both must count as a failure.
    for (const Case &c : {Case{"orderly close", gptest::steps::close()}, Case{"reset", gptest::steps::reset()}}) {
        // Only 7 of the announced 100 body bytes are sent. Each round has its own peer and port,
        // so its url shares no cache entry with the other.
        gptest::ScriptedPeer cloud(
            {gptest::steps::read_http(),
             gptest::steps::send("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 100\r\n\r\n<p>half"),
             c.cut});
        const QString url = QStringLiteral("http://127.0.0.1:%1/screen/plugin/show/cut/").arg(cloud.port());
        EXPECT_FALSE(runTask(PluginHost::ensure(url, QStringLiteral("0"), QStringLiteral("a1")))) << c.name;
        EXPECT_FALSE(MediaCache::cachedFileWithExt(url, QStringLiteral(".html")))
            << c.name << ": half a page was stored";
        EXPECT_EQ(takeStages(), QStringList({"started:a1", "failed:a1"})) << c.name;
    }
}

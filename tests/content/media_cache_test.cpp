// The media cache against a real origin (nginx) and a scripted one: naming, downloads, failures,
// eviction and clearing.
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "base/clock.h"
#include "base/failure.h"
#include "core/http/http_server.h"
#include "core/content/media_cache.h"
#include "nginx_origin.h"
#include "qt_test_support.h"

using namespace gp::test;

namespace {

class MediaCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        MediaCache::reset();
        QObject::connect(
            MediaCache::events(), &MediaCacheEvents::activity, &_context,
            [this](const MediaCacheActivity &a) { stages.append(mediaCacheStageName(a.stage) + ":" + a.area); });
    }
    void TearDown() override { MediaCache::reset(); }

    QString cacheFile(const QString &name) const { return MediaCache::dir() + "/" + name; }
    void writeFile(const QString &name, qint64 size, int ageSeconds) const
    {
        QFile f(cacheFile(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(size, 'x'));
        f.flush();
        f.setFileTime(QDateTime::currentDateTime().addSecs(-ageSeconds), QFileDevice::FileModificationTime);
    }
    // Waits until the download has ended either way and the stream has delivered its last stage.
    void finish(const MediaCacheDownloadPtr &d)
    {
        ASSERT_TRUE(d);
        ASSERT_TRUE(waitUntil([&] { return d->done || d->failed; }, 10000));
        processEventsFor(20);
    }

    TempHome home;
    QObject _context;
    QStringList stages;
};

} // namespace

TEST_F(MediaCacheTest, NamesEntriesByTheirWholeUrlAndPathExtension)
{
    EXPECT_EQ(MediaCache::keyOf(""), "d41d8cd98f00b204e9800998ecf8427e");
    struct Case {
        QString url;
        QString ext;
    };
    const QList<Case> cases = {
        {"http://h/v/Clip.MP4?token=1", ".mp4"},
        {"http://h/a.jpeg#x", ".jpeg"},
        {"http://h/notes.txt", ""},
        {"http://h/noext", ""},
        {"http://h/x.pdf?y=.png", ".pdf"},
        {"not a url at all", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(MediaCache::cacheExtension(c.url), c.ext) << c.url.toStdString();
        EXPECT_EQ(MediaCache::isMediaUrl(c.url), !c.ext.isEmpty()) << c.url.toStdString();
        EXPECT_EQ(MediaCache::fileName(c.url), MediaCache::keyOf(c.url) + c.ext);
    }
    EXPECT_NE(MediaCache::keyOf("http://h/a.mp4?x=1"), MediaCache::keyOf("http://h/a.mp4?x=2"));
    EXPECT_EQ(MediaCache::mimeOf("abc.WAV").value_or(""), "audio/wav");
    EXPECT_FALSE(MediaCache::mimeOf("abc.html"));

    const auto headers = MediaCache::headersFor("https://media.example:8443/a/b.mp4");
    EXPECT_TRUE(headers.contains(qMakePair(QByteArray("Referer"), QByteArray("https://media.example/"))));
    EXPECT_TRUE(headers.value(0).second.startsWith("Mozilla/5.0 (Windows NT 10.0"));
}

TEST_F(MediaCacheTest, DownloadsWholeFilesAndReportsEachStep)
{
    NginxOrigin origin;
    const std::string body(300000, 'm');
    origin.put("clip.mp4", body);
    const QString url = QString::fromStdString(origin.url("/clip.mp4"));

    MediaCacheDownloadPtr d = MediaCache::prefetch(url, "a1");
    EXPECT_EQ(MediaCache::prefetch(url, "a2"), d) << "a second prefetch joins the running download";
    finish(d);
    ASSERT_TRUE(d->done);
    EXPECT_EQ(d->total, qint64(body.size()));
    const auto file = MediaCache::cachedFile(url);
    ASSERT_TRUE(file);
    EXPECT_EQ(QFileInfo(*file).size(), qint64(body.size()));
    EXPECT_FALSE(QFile::exists(*file + ".part"));
    EXPECT_EQ(stages, QStringList({"started:a1", "cached:a1"}));
    EXPECT_EQ(MediaCache::info().value("count").toInt(), 1);

    MediaCache::enabled = false;
    EXPECT_FALSE(MediaCache::cachedFile(url)) << "the switch hides cached media";
    EXPECT_FALSE(MediaCache::prefetch(url, "a1"));
}

TEST_F(MediaCacheTest, FailedDownloadsLeaveNoFile)
{
    NginxOrigin origin;
    // A scripted origin that promises 1000 bytes, sends 400 and closes.
    HttpServer shortOrigin;
    shortOrigin.setHandler([](const HttpRequest &, HttpResponse &response) -> QCoro::Task<> {
        response.setHeader("Content-Length", "1000");
        co_await response.write(QByteArray(400, 's'));
        response.abort();
    });
    ASSERT_TRUE(shortOrigin.listen(QHostAddress::LocalHost, 0));

    const QStringList urls = {QString::fromStdString(origin.url("/status/500/x.mp4")),
                              QString::fromStdString(origin.url("/status/206/x.mp4")),
                              QString::fromStdString(origin.url("/missing.png")),
                              QStringLiteral("http://127.0.0.1:%1/short.mp4").arg(shortOrigin.port())};
    for (const QString &url : urls) {
        stages.clear();
        MediaCacheDownloadPtr d = MediaCache::prefetch(url, "a1");
        finish(d);
        EXPECT_TRUE(d->failed) << url.toStdString();
        EXPECT_FALSE(d->done);
        EXPECT_FALSE(MediaCache::cachedFile(url)) << url.toStdString();
        EXPECT_FALSE(QFile::exists(MediaCache::dir() + "/" + MediaCache::fileName(url) + ".part"));
        EXPECT_EQ(stages, QStringList({"started:a1", "failed:a1"})) << url.toStdString();
    }
    // A failed download leaves the table: the next prefetch starts afresh.
    MediaCacheDownloadPtr again = MediaCache::prefetch(urls.last(), "");
    ASSERT_TRUE(again);
    finish(again);
}

TEST_F(MediaCacheTest, EvictsOldestFilesButNeverTheOneJustWritten)
{
    MediaCache::settings().maxBytes = 1000;
    writeFile("old.png", 400, 300);
    writeFile("mid.png", 400, 200);
    writeFile("new.png", 100, 100);
    writeFile("busy.mp4.part", 5000, 400); // downloads in progress are neither counted nor evicted
    MediaCache::store("tpl://text/{}", QByteArray(300, 'p'));
    EXPECT_FALSE(QFile::exists(cacheFile("old.png")));
    EXPECT_TRUE(QFile::exists(cacheFile("mid.png")));
    EXPECT_TRUE(QFile::exists(cacheFile("new.png")));
    EXPECT_TRUE(QFile::exists(cacheFile("busy.mp4.part")));

    // A page larger than the whole limit clears the others and stays itself.
    const QString big = MediaCache::store("tpl://text/{\"big\":1}", QByteArray(1500, 'b'));
    EXPECT_TRUE(QFile::exists(big));
    EXPECT_EQ(MediaCache::info().value("count").toInt(), 1);
    EXPECT_TRUE(QFile::exists(cacheFile("busy.mp4.part")));
}

TEST_F(MediaCacheTest, StoreReplacesAPageWholeAndKeepsItWhenAWriteFails)
{
    const QString key = QStringLiteral("tpl://text/{\"v\":1}");
    const QString page = MediaCache::store(key, "first");
    EXPECT_EQ(MediaCache::store(key, "second"), page);
    QFile read(page);
    ASSERT_TRUE(read.open(QIODevice::ReadOnly));
    EXPECT_EQ(read.readAll(), "second");
    read.close();
    EXPECT_FALSE(QFile::exists(page + ".tmp"));

    // The side file cannot be written (its name is taken by a folder): the store fails, the page stays.
    ASSERT_TRUE(QDir().mkpath(page + ".tmp/blocker"));
    EXPECT_THROW(MediaCache::store(key, "third"), Failure);
    ASSERT_TRUE(read.open(QIODevice::ReadOnly));
    EXPECT_EQ(read.readAll(), "second");
}

TEST_F(MediaCacheTest, ClearsByAgeAndEntirely)
{
    ManualClock clock(QDateTime::currentMSecsSinceEpoch());
    ScopedClock scoped(clock);
    writeFile("a.png", 10, 4 * 86400);
    writeFile("b.png", 10, 2 * 86400);
    writeFile("c.mp4.part", 10, 0);
    EXPECT_EQ(MediaCache::clearOlderThan(3), 2) << "the four-day-old file and every .part";
    EXPECT_TRUE(QFile::exists(cacheFile("b.png")));
    clock.advanceMs(1000);
    EXPECT_EQ(MediaCache::clearOlderThan(0), 1);

    writeFile("d.png", 10, 0);
    writeFile("e.part", 10, 0);
    EXPECT_EQ(MediaCache::clearAll(), 2);
    EXPECT_EQ(MediaCache::info(), QJsonObject({{"count", 0}, {"bytes", 0}, {"max", 2147483648LL}}));

    MediaCache::removeEntry("http://h/never.mp4", "a9");
    processEventsFor(20);
    EXPECT_EQ(stages, QStringList({"removed:a9"}));
}

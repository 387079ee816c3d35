// The media cache against a real origin (nginx) and a scripted one: naming, downloads, failures,
// eviction and clearing.
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

#include <algorithm>

#include "base/app_paths.h"
#include "base/clock.h"
#include "base/failure.h"
#include "core/http/http_server.h"
#include "core/content/media_cache.h"
#include "nginx_origin.h"
#include "qt_test_support.h"
#include "stalled_origin.h"

using namespace gp::test;

namespace {

// Gives the nine permission bits of a file or folder, or -1 when stat fails. A missing path
// therefore never equals an expected mode such as 0700.
int modeOf(const QString &path)
{
    // The keyword struct is needed because the function stat hides the type of the same name.
    struct stat st {};
    // The mask drops the file type bits: a private folder has the raw mode 040700 and is returned
    // as 0700.
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

// Resets the cache around each test and records its activity as "stage:area" strings, such as
// "started:a1". The tests compare that list exactly, so the order and the number of events count
// as much as their content.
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
    // Puts a file straight into the cache folder without going through the cache, so no stage is
    // reported. A failed ASSERT here leaves only this helper, and the test goes on.
    void writeFile(const QString &name, qint64 size, int ageSeconds) const
    {
        QFile f(cacheFile(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(size, 'x'));
        // The bytes must reach the file before its time is set. Otherwise the write made on
        // closing would move the modification time back to now.
        f.flush();
        f.setFileTime(QDateTime::currentDateTime().addSecs(-ageSeconds), QFileDevice::FileModificationTime);
    }
    // Waits until the download has ended either way and the stream has delivered its last stage.
    void finish(const MediaCacheDownloadPtr &d)
    {
        // Prefetch can hand back null, as it does while the cache is switched off, and the lines
        // below read through the pointer.
        ASSERT_TRUE(d);
        // Counts the end stages already seen, so that one left from an earlier download in the
        // same test cannot satisfy the wait. Call finish before the event loop has delivered this
        // download's last stage, or the wait runs out.
        const qsizetype ends = endStages();
        ASSERT_TRUE(waitUntil([&] { return (d->done || d->failed) && endStages() > ends; }, 10000));
    }
    // Counts "cached:" and "failed:" entries of whatever area; "started:" and "removed:" do not
    // end a download.
    qsizetype endStages() const
    {
        return std::count_if(stages.begin(), stages.end(), [](const QString &stage) {
            return stage.startsWith(QStringLiteral("cached:")) || stage.startsWith(QStringLiteral("failed:"));
        });
    }

    TempHome home;
    // Receiver of the activity connection. Qt drops the connection when this object is destroyed,
    // so the lambda is not called for a fixture that is gone.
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
    // The extension comes from the path alone and is put in lower case: "x.pdf?y=.png" gives
    // ".pdf". A type the cache does not take, such as .txt, gives an empty extension, and the url
    // is then no media url.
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
    // The query belongs to the key, so two urls that differ only there get separate entries.
    EXPECT_NE(MediaCache::keyOf("http://h/a.mp4?x=1"), MediaCache::keyOf("http://h/a.mp4?x=2"));
    // A missing type becomes an empty string here and fails the comparison, instead of an empty
    // optional being read.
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
    // The second prefetch shared the first one's download, so area a2 has no stages of its own.
    EXPECT_EQ(stages, QStringList({"started:a1", "cached:a1"}));
    EXPECT_EQ(MediaCache::info().value("count").toInt(), 1);

    // The same url was found and downloaded above, so the switch alone makes both calls come back
    // empty.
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
        // The connection ends 600 bytes short of the announced 1000, so success cannot be judged
        // by the 200 status alone.
        response.abort();
    });
    // Port 0 lets the system pick a free port, which the url below reads back.
    ASSERT_TRUE(shortOrigin.listen(QHostAddress::LocalHost, 0));

    // A 206 is a success code in HTTP, but it stands for part of a file and must fail here like
    // the 500, the missing file and the short body.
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
    // The stages still hold one "failed:" from the last url, so finish waits for a second end
    // stage.
    ASSERT_TRUE(again);
    finish(again);
}

TEST_F(MediaCacheTest, AStalledOrEndlessOriginEndsTheDownloadAndItsPartFile)
{
    MediaCache::settings().stallTimeoutMs = 300;
    MediaCache::settings().maxDownloadBytes = 1 << 20;
    StalledOrigin stalled;
    // Never ends, with or without announcing a size above the cap.
    HttpServer endless;
    endless.setHandler([](const HttpRequest &request, HttpResponse &response) -> QCoro::Task<> {
        // The announced size is 2 to the power 40, far above the cap. The cast comes first because
        // a plain int cannot hold that shift.
        if (request.path.contains("announced"))
            response.setHeader("Content-Length", QByteArray::number(qint64(1) << 40));
        // The loop ends when write reports that the client has gone; until then the origin keeps
        // sending.
        while (co_await response.write(QByteArray(65536, 'e'))) {
        }
    });
    ASSERT_TRUE(stalled.listening);
    ASSERT_TRUE(endless.listen(QHostAddress::LocalHost, 0));

    struct Case {
        QString url;
        qint64 maxReceived;
    };
    // The third value is the most that may be received: the 1,000 bytes the stalled origin sends,
    // the cap of 1,048,576 for the endless stream, and nothing when the announced size is already
    // too large.
    const QList<Case> cases = {
        {stalled.url(QStringLiteral("stall.mp4")), StalledOrigin::sent},
        {QStringLiteral("http://127.0.0.1:%1/stream.mp4").arg(endless.port()), 1 << 20},
        {QStringLiteral("http://127.0.0.1:%1/announced.mp4").arg(endless.port()), 0},
    };
    for (const Case &c : cases) {
        const std::string name = c.url.toStdString();
        stages.clear();
        MediaCacheDownloadPtr d = MediaCache::prefetch(c.url, "a1");
        finish(d);
        EXPECT_TRUE(d->failed) << name;
        EXPECT_LE(d->received, c.maxReceived) << name;
        EXPECT_FALSE(QFile::exists(MediaCache::dir() + "/" + MediaCache::fileName(c.url) + ".part")) << name;
        EXPECT_FALSE(MediaCache::cachedFile(c.url)) << name;
        EXPECT_EQ(stages, QStringList({"started:a1", "failed:a1"})) << name;
    }
}

TEST_F(MediaCacheTest, TheFolderIsPrivateAndLeftoverPartFilesGoWhenItIsChosen)
{
    // With this mask a new folder gets mode 0755, so the 0700 seen below must come from the cache.
    // A stricter mask inherited from the shell could make the check pass by itself.
    const mode_t saved = ::umask(022);
    const QString folder = AppPaths::programDir() + "/media_cache";
    ASSERT_TRUE(QDir().mkpath(folder));
    for (const char *name : {"left.mp4.part", "kept.png"}) {
        QFile f(folder + "/" + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    // Makes the cache choose its folder again, now that the two files lie in it.
    MediaCache::reset();
    EXPECT_EQ(MediaCache::dir(), QDir(folder).absolutePath());
    ::umask(saved);
    EXPECT_EQ(modeOf(folder), 0700);
    EXPECT_FALSE(QFile::exists(folder + "/left.mp4.part"));
    EXPECT_TRUE(QFile::exists(folder + "/kept.png"));
}

TEST_F(MediaCacheTest, EvictsOldestFilesButNeverTheOneJustWritten)
{
    MediaCache::settings().maxBytes = 1000;
    writeFile("old.png", 400, 300);
    writeFile("mid.png", 400, 200);
    writeFile("new.png", 100, 100);
    writeFile("busy.mp4.part", 5000, 400); // downloads in progress are neither counted nor evicted
    // The three pictures hold 900 bytes and the page adds 300, which is 1200 against a limit of
    // 1000. Dropping old.png leaves 800, so mid.png may stay.
    runTask(MediaCache::store("tpl://text/{}", QByteArray(300, 'p')));
    EXPECT_FALSE(QFile::exists(cacheFile("old.png")));
    EXPECT_TRUE(QFile::exists(cacheFile("mid.png")));
    EXPECT_TRUE(QFile::exists(cacheFile("new.png")));
    EXPECT_TRUE(QFile::exists(cacheFile("busy.mp4.part")));

    // A page larger than the whole limit clears the others and stays itself.
    const QString big = runTask(MediaCache::store("tpl://text/{\"big\":1}", QByteArray(1500, 'b')));
    EXPECT_TRUE(QFile::exists(big));
    // Only the page is counted, although the .part file is still in the folder.
    EXPECT_EQ(MediaCache::info().value("count").toInt(), 1);
    EXPECT_TRUE(QFile::exists(cacheFile("busy.mp4.part")));
}

TEST_F(MediaCacheTest, StoreReplacesAPageWholeAndKeepsItWhenAWriteFails)
{
    const QString key = QStringLiteral("tpl://text/{\"v\":1}");
    // Both writes are asked before either ran: they still land one after the other, in order.
    QCoro::Task<QString> first = MediaCache::store(key, "first");
    // The same key names the same file, so the two writes compete for one page and their order
    // decides its content.
    QCoro::Task<QString> second = MediaCache::store(key, "second");
    EXPECT_FALSE(first.isReady()) << "the disk work runs off the event loop";
    const QString page = runTask(std::move(first));
    EXPECT_EQ(runTask(std::move(second)), page);
    QFile read(page);
    ASSERT_TRUE(read.open(QIODevice::ReadOnly));
    EXPECT_EQ(read.readAll(), "second");
    // Closed so that the same object can open the page again below and read it from the start.
    read.close();
    EXPECT_FALSE(QFile::exists(page + ".tmp"));
    EXPECT_EQ(modeOf(page), 0600) << "pages are for the user alone";

    // The side file cannot be written (its name is taken by a folder): the store fails, the page stays.
    ASSERT_TRUE(QDir().mkpath(page + ".tmp/blocker"));
    // The folder made above has a folder inside it, so it can be neither opened as a file nor
    // removed as an empty directory.
    EXPECT_THROW(runTask(MediaCache::store(key, "third")), Failure);
    ASSERT_TRUE(read.open(QIODevice::ReadOnly));
    EXPECT_EQ(read.readAll(), "second");
}

TEST_F(MediaCacheTest, ClearsByAgeAndEntirely)
{
    // Starts at the real time because writeFile dates its files by the system clock.
    ManualClock clock(QDateTime::currentMSecsSinceEpoch());
    ScopedClock scoped(clock);
    writeFile("a.png", 10, 4 * 86400);
    writeFile("b.png", 10, 2 * 86400);
    writeFile("c.mp4.part", 10, 0);
    EXPECT_EQ(MediaCache::clearOlderThan(3), 2) << "the four-day-old file and every .part";
    EXPECT_TRUE(QFile::exists(cacheFile("b.png")));
    clock.advanceMs(1000);
    // With a limit of 0 days b.png, two days old, goes as well; it was the one file left.
    EXPECT_EQ(MediaCache::clearOlderThan(0), 1);

    writeFile("d.png", 10, 0);
    writeFile("e.part", 10, 0);
    // The number returned includes the .part file.
    EXPECT_EQ(MediaCache::clearAll(), 2);
    EXPECT_EQ(MediaCache::info(), QJsonObject({{"count", 0}, {"bytes", 0}, {"max", 2147483648LL}}));

    MediaCache::removeEntry("http://h/never.mp4", "a9");
    // Nothing was recorded before this, so the first stage to arrive is the removal, which is
    // reported even for a url that was never cached.
    waitUntil([&] { return !stages.isEmpty(); });
    EXPECT_EQ(stages, QStringList({"removed:a9"}));
}

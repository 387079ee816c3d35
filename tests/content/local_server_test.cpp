// The loopback content server over real sockets: its routes, the byte-range rule on cached and on
// growing files, the media proxy against nginx, and downloads that readers cannot hold up.
#include <QDir>
#include <QFile>
#include <QUrl>

#include <qcoro/qcorotimer.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "core/content/local_server.h"
#include "core/content/media_cache.h"
#include "nginx_origin.h"
#include "port_blocks.h"
#include "raw_http.h"
#include "scripted_peer.h"
#include "stalled_origin.h"

using namespace gp::test;

namespace {

// Checks a LocalServer end to end: its static and stored pages, and media that comes from the
// cache, from a download still in progress or straight from an origin. The fixture clears the
// cache and starts the server for each test, then undoes both, since both are shared by the whole
// process. Requests go to the server as raw HTTP, and local origins stand behind it, some of which
// hold back, stall or cut their bodies. One table type and one checker serve the range tests on
// finished and on growing files.
QByteArray pattern(qint64 size)
{
    QByteArray b(size, Qt::Uninitialized);
    // Letters advance by 7, which alone would repeat after 26 bytes; i / 251 shifts each 251-byte
    // run by one more. Byte 0 is 'a', byte 1 'h' and byte 251 'q' instead of 'p', so a body cut at
    // the wrong offset is likely to show.
    for (qint64 i = 0; i < size; ++i)
        b[i] = char('a' + (i * 7 + i / 251) % 26);
    return b;
}

// A LAN-file-host-like origin ("/f/..." addresses) whose body the test releases in two steps.
struct TrickleOrigin {
    HttpServer http;
    QByteArray body;
    qint64 firstPart = 0;
    // The handler keeps polling until the test sets this, so a test that wants the download to
    // finish has to set it.
    bool released = false;
    int requests = 0;
    explicit TrickleOrigin(QByteArray b, qint64 first) : body(std::move(b)), firstPart(first)
    {
        // The handler captures this, so the origin must stay in place while its server can call
        // it.
        http.setHandler([this](const HttpRequest &, HttpResponse &response) -> QCoro::Task<> {
            ++requests;
            // The full length is announced before the first part, so a reader can know the total,
            // and work out a range from the end, while bytes are still missing.
            response.setHeader("Content-Length", QByteArray::number(body.size()));
            if (!co_await response.write(body.left(firstPart)))
                co_return;
            // The awaited sleep gives the thread back to the event loop, where the server under
            // test and the test itself run; a blocking sleep would stop them all.
            while (!released)
                co_await QCoro::sleepFor(std::chrono::milliseconds(10));
            co_await response.write(body.mid(firstPart));
            response.end();
        });
        EXPECT_TRUE(http.listen(QHostAddress::LocalHost, 0));
    }
    QString url(const QString &name) const
    {
        return QStringLiteral("http://127.0.0.1:%1/f/%2").arg(http.port()).arg(name);
    }
};

class LocalServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The cache is emptied before the server starts, so no file of an earlier test can turn a
        // miss into a hit.
        MediaCache::reset();
        server = startLocalServer();
        port = server->port();
        // The connection ends with _context, so events of a later test cannot reach this fixture's
        // stages.
        QObject::connect(MediaCache::events(), &MediaCacheEvents::activity, &_context,
                         [this](const MediaCacheActivity &a) { stages.append(mediaCacheStageName(a.stage)); });
    }
    void TearDown() override
    {
        LocalServer::resetInstance();
        MediaCache::reset();
    }
    // Takes the server's own address and cuts off scheme, host and port. The origin's slashes are
    // percent-encoded in it, so the first "/media/" is the route. The extra text is added as it is
    // and must be encoded already, with its leading &.
    QByteArray mediaTarget(const QString &url, const QString &extra = {}) const
    {
        const QString full = server->mediaUrl(url) + extra;
        return full.mid(full.indexOf(QStringLiteral("/media/"))).toUtf8();
    }
    // Writes under the name the cache itself derives from the address, so the server finds a hit
    // without a download. It returns void because ASSERT_TRUE can be used in void functions alone,
    // and the file is flushed when f goes out of scope.
    void putCached(const QString &url, const QByteArray &bytes) const
    {
        QFile f(MediaCache::dir() + "/" + MediaCache::fileName(url));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }

    TempHome home;
    LocalServer *server = nullptr;
    quint16 port = 0;
    QObject _context;
    QStringList stages;
};

// Both ends are inclusive, so an empty body is written as first 0, last -1. For a 416 they are not
// looked at.
struct RangeCase {
    const char *range; // nullptr: no Range header
    int status;
    const char *contentRange; // nullptr: none expected
    qint64 first;             // expected body bytes [first, last]
    qint64 last;
};

void expectRangeAnswer(const RawAnswer &a, const RangeCase &c, const QByteArray &body, const char *route)
{
    const std::string name = std::string(route) + " range=" + (c.range ? c.range : "(none)");
    EXPECT_EQ(a.status, c.status) << name;
    if (c.contentRange)
        EXPECT_EQ(a.header("Content-Range"), QByteArray(c.contentRange)) << name;
    else
        EXPECT_FALSE(a.has("Content-Range")) << name;
    // A range that cannot be met is answered with the total size in Content-Range and no bytes, so
    // the length and body checks do not apply.
    if (c.status == 416) {
        EXPECT_TRUE(a.body.isEmpty()) << name;
        return;
    }
    // The ends are inclusive, hence the + 1: 990 to 999 is 10 bytes.
    const QByteArray expected = body.mid(c.first, c.last - c.first + 1);
    EXPECT_EQ(a.header("Content-Length"), QByteArray::number(expected.size())) << name;
    EXPECT_EQ(a.header("Accept-Ranges"), "bytes") << name;
    EXPECT_TRUE(a.body == expected) << name << " body of " << a.body.size() << " bytes";
}

} // namespace

TEST_F(LocalServerTest, RoutesByPathAndRefusesEscapes)
{
    const QString pkg = LocalServer::remotePackageDir();
    ASSERT_TRUE(QDir().mkpath(pkg + "/js"));
    {
        // The inner scope closes both files, so their contents are on disk before the server reads
        // them.
        QFile f(pkg + "/index.html");
        f.open(QIODevice::WriteOnly);
        f.write("<p>remote</p>");
        QFile js(pkg + "/js/app.js");
        js.open(QIODevice::WriteOnly);
        js.write("1;");
    }
    // A link inside the package that leads out of it: /remote/outside/hostname has no dots to
    // catch, so the refusal must come from where the path really ends.
    ASSERT_TRUE(QFile::link(QStringLiteral("/etc"), pkg + "/outside"));
    const QString pageKey = QStringLiteral("tpl://text/{\"content\":\"Hi\"}");
    runTask(MediaCache::store(pageKey, "<p>page</p>"));
    const QString hex = MediaCache::keyOf(pageKey);
    EXPECT_EQ(server->pluginUrl(pageKey), QStringLiteral("http://127.0.0.1:%1/plugin/%2/").arg(port).arg(hex));

    // Two kinds of 404 are told apart: one carries the unavailable page, the other has no body at
    // all.
    enum Body { Unavailable, Empty, Some };
    struct Case {
        QByteArray target;
        int status;
        Body body;
        QByteArray contentType;
        QByteArray cacheControl;
    };
    const QByteArray page = "/plugin/" + hex.toLatin1() + "/";
    // An empty content type or cache rule means it is not checked. The %2e%2e address under
    // /vendor would lead back to a file that exists and is still refused, so dots are rejected as
    // such. A plugin address has to match exactly: upper-case hex, a missing last slash or
    // anything after it gives 404.
    const QList<Case> cases = {
        {"/vendor/pdfjs/pdf.min.mjs", 200, Some, "text/javascript", "public, max-age=31536000, immutable"},
        {"/vendor/pdfjs/pdf.worker.min.mjs", 200, Some, "text/javascript", "public, max-age=31536000, immutable"},
        {"/vendor/nothing.js", 404, Empty, {}, {}},
        {"/vendor/../remote/index.html", 404, Unavailable, {}, {}},
        {"/vendor/pdfjs/%2e%2e/pdfjs/pdf.min.mjs", 404, Empty, {}, {}},
        {"/remote/", 200, Some, "text/html", "no-store"},
        {"/remote/js/app.js", 200, Some, "application/javascript", "no-store"},
        {"/remote/../media_cache/x", 404, Empty, {}, {}},
        {"/remote/%2e%2e/%2e%2e/secret", 404, Empty, {}, {}},
        {"/remote/outside/hostname", 404, Unavailable, {}, {}},
        {"/remote/missing.html", 404, Unavailable, {}, {}},
        {page, 200, Some, "text/html; charset=utf-8", {}},
        {page.toUpper().replace("/PLUGIN/", "/plugin/"), 404, Unavailable, {}, {}},
        {page.chopped(1), 404, Unavailable, {}, {}},
        {page + "x", 404, Unavailable, {}, {}},
        {"/plugin/" + QByteArray(32, '0') + "/", 404, Unavailable, {}, {}},
        {"/media/?url=http%3A%2F%2Fh%2Fnotes.txt", 404, Unavailable, {}, {}},
        {"/media/?other=1", 404, Unavailable, {}, {}},
        {"/", 404, Unavailable, {}, {}},
    };
    for (const Case &c : cases) {
        const RawAnswer a = get(port, c.target);
        const std::string name = c.target.toStdString();
        EXPECT_EQ(a.status, c.status) << name;
        if (c.body == Unavailable) {
            EXPECT_EQ(a.body, LocalServer::unavailablePage()) << name;
            EXPECT_EQ(a.header("Content-Type"), "text/html; charset=utf-8") << name;
        }
        if (c.body == Empty)
            EXPECT_TRUE(a.body.isEmpty()) << name;
        if (c.body == Some)
            EXPECT_FALSE(a.body.isEmpty()) << name;
        if (!c.contentType.isEmpty())
            EXPECT_EQ(a.header("Content-Type"), c.contentType) << name;
        if (!c.cacheControl.isEmpty())
            EXPECT_EQ(a.header("Cache-Control"), c.cacheControl) << name;
    }
    EXPECT_TRUE(
        QString::fromUtf8(LocalServer::unavailablePage()).contains(QStringLiteral("内容不可用 / Content unavailable")));
}

TEST_F(LocalServerTest, AnswersOnlyRequestsThatNameItsOwnHostAndPort)
{
    // A page of another site reaches 127.0.0.1 through a name of its own (DNS rebinding) and says so.
    const QString url = QStringLiteral("http://origin.invalid/clip.mp4");
    // The .invalid domain is reserved and does not resolve, so a 200 has to come from this cached
    // file.
    putCached(url, "clip");
    const QByteArray own = QByteArray::number(port);
    // Steps down at 65535, since 65536 is not a port.
    const QByteArray other = QByteArray::number(port == 65535 ? port - 1 : port + 1);
    struct Case {
        QByteArray host; // empty: no Host header
        int status;
    };
    // The name is matched without regard to case, but the port is required. The entry ending in
    // .evil.example begins with the right host and port, so comparing just the start would let it
    // in.
    for (const Case &c : {Case{"127.0.0.1:" + own, 200}, Case{"LOCALHOST:" + own, 200}, Case{"127.0.0.1", 403},
                          Case{"127.0.0.1:" + other, 403}, Case{"rebound.example:" + own, 403},
                          Case{"127.0.0.1:" + own + ".evil.example", 403}, Case{{}, 403}}) {
        // Written out by hand so that Host can be wrong or absent.
        QByteArray request = "GET " + mediaTarget(url) + " HTTP/1.1\r\nConnection: close\r\n";
        if (!c.host.isEmpty())
            request += "Host: " + c.host + "\r\n";
        const RawAnswer a = fetch(port, request + "\r\n");
        EXPECT_EQ(a.status, c.status) << c.host.constData();
        if (c.status == 403)
            EXPECT_TRUE(a.body.isEmpty()) << c.host.constData();
    }
}

TEST_F(LocalServerTest, AStalledOriginEndsTheProxiedStream)
{
    MediaCache::settings().stallTimeoutMs = 300;
    StalledOrigin origin;
    ASSERT_TRUE(origin.listening);
    const QString url = origin.url(QStringLiteral("stall.mp3"));
    // With cache=0 the answer is proxied straight from the origin, so the proxy's own stall limit
    // is what has to end it.
    RawRequest client(port, RawRequest::get(mediaTarget(url, "&cache=0"), {}, port));
    ASSERT_TRUE(waitUntil([&] { return client.closed(); }, 5000)) << "the client waits as long as the origin does";
    const RawAnswer a = client.answer();
    // The head had gone out before the stall, so the status stays 200 and the early close is the
    // sign of failure.
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, QByteArray(StalledOrigin::sent, 's')) << "what came before the stall, then a cut";
}

TEST_F(LocalServerTest, BuildsAddressesAndRecognisesForwardableRanges)
{
    // The origin's address becomes a single query value: its own ? and & are encoded so they
    // cannot start new parameters, ü becomes the UTF-8 bytes %C3%BC, and ~*'()! stay as they are.
    // The last argument adds cache=0.
    EXPECT_EQ(server->mediaUrl(QStringLiteral("http://h/a b.mp4?x=1&y=ü~*'()!"), QStringLiteral("a 1"), true),
              QStringLiteral("http://127.0.0.1:%1/media/?url=http%3A%2F%2Fh%2Fa%20b.mp4%3Fx%3D1%26y%3D%C3%BC~*'()!"
                             "&cache=0&area=a%201")
                  .arg(port));
    EXPECT_EQ(server->mediaUrl(QStringLiteral("http://h/a.png")),
              QStringLiteral("http://127.0.0.1:%1/media/?url=http%3A%2F%2Fh%2Fa.png").arg(port));
    EXPECT_EQ(server->remoteUrl(), QStringLiteral("http://127.0.0.1:%1/remote/").arg(port));
    struct Case {
        std::optional<QByteArray> range;
        bool forwardable;
    };
    // One range passes, in any letter case and with spaces around it. A list, a range without
    // numbers and an absent header do not.
    for (const Case &c : {Case{"bytes=0-", true}, Case{" bytes=10-20 ", true}, Case{"BYTES=-5", true},
                          Case{"bytes=0-99,200-299", false}, Case{"bytes=-", false}, Case{"bytes=a-", false},
                          Case{std::nullopt, false}})
        EXPECT_EQ(LocalServer::isForwardableRange(c.range), c.forwardable) << c.range.value_or("(none)").constData();
}

TEST_F(LocalServerTest, ServesCachedFilesByTheByteRangeRule)
{
    const QString url = QStringLiteral("http://origin.invalid/clip.mp4");
    const QByteArray body = pattern(1000);
    putCached(url, body);
    // On 1000 bytes, -100 means 900-999, -5000 is cut to the whole file and an end of 2000 to 999.
    // A start at or past 1000 gives 416, and of a list the first range is served. Numbers too long
    // for an integer follow the same rule: as a start they lie past the end, as an end they are
    // cut to 999.
    const QList<RangeCase> cases = {
        {nullptr, 200, nullptr, 0, 999},
        {"bytes=0-", 206, "bytes 0-999/1000", 0, 999},
        {"bytes=990-2000", 206, "bytes 990-999/1000", 990, 999},
        {"bytes=-100", 206, "bytes 900-999/1000", 900, 999},
        {"bytes=-5000", 206, "bytes 0-999/1000", 0, 999},
        {"bytes=5-2", 416, "bytes */1000", 0, 0},
        {"bytes=1000-", 416, "bytes */1000", 0, 0},
        {"bytes=0-99,200-299", 206, "bytes 0-99/1000", 0, 99},
        {"Bytes=10-19", 206, "bytes 10-19/1000", 10, 19},
        // Not a range: the whole body.
        {"bytes=-", 200, nullptr, 0, 999},
        {"items=1-2", 200, nullptr, 0, 999},
        {"xbytes=10-20", 200, nullptr, 0, 999},
        {"bytes=10-20x", 200, nullptr, 0, 999},
        {"bytes=99999999999999999999999999-", 416, "bytes */1000", 0, 0},
        {"bytes=10-99999999999999999999999999", 206, "bytes 10-999/1000", 10, 999},
    };
    for (const RangeCase &c : cases) {
        QList<QByteArray> headers;
        if (c.range)
            headers.append(QByteArray("Range: ") + c.range);
        expectRangeAnswer(get(port, mediaTarget(url), headers), c, body, "cached");
    }
    // Lets pending activity events arrive before they are counted.
    processEventsFor(20);
    EXPECT_EQ(stages.count("cached"), cases.size()) << "each hit is reported";
    EXPECT_EQ(stages.count("started"), 0) << "nothing is downloaded for a hit";

    const QString empty = QStringLiteral("http://origin.invalid/empty.mp3");
    // In an empty file even offset 0 lies past the end, so bytes=0- gives 416 with a size of 0,
    // while a plain request gets 200 and no bytes.
    putCached(empty, {});
    expectRangeAnswer(get(port, mediaTarget(empty)), {nullptr, 200, nullptr, 0, -1}, {}, "empty");
    expectRangeAnswer(get(port, mediaTarget(empty), {"Range: bytes=0-"}), {"bytes=0-", 416, "bytes */0", 0, 0}, {},
                      "empty");
}

TEST_F(LocalServerTest, StreamsAGrowingDownloadBehindItsWriter)
{
    const qint64 size = 3 * 1024 * 1024;
    // The origin holds back the last 512 KiB, so the -100 range lies wholly in what has not
    // arrived and its reader has to wait.
    TrickleOrigin origin(pattern(size), size - 512 * 1024);
    const QString url = origin.url(QStringLiteral("movie.mp4"));

    // The order matters: entries 5 and 6 are the ones awaited before the release, since 10-19 has
    // arrived and 5-2 needs no bytes. Unlike on a cached file, a list of ranges gets the whole
    // body with 200.
    const QList<RangeCase> cases = {
        {nullptr, 200, nullptr, 0, size - 1},
        {"bytes=0-", 206, "bytes 0-3145727/3145728", 0, size - 1},
        {"BYTES=0-99", 206, "bytes 0-99/3145728", 0, 99},
        {"bytes=0-99,200-299", 200, nullptr, 0, size - 1},
        {"bytes=-100", 206, "bytes 3145628-3145727/3145728", size - 100, size - 1},
        {"bytes=10-19", 206, "bytes 10-19/3145728", 10, 19},
        {"bytes=5-2", 416, "bytes */3145728", 0, 0},
    };
    std::vector<std::unique_ptr<RawRequest>> requests;
    for (const RangeCase &c : cases) {
        QList<QByteArray> headers;
        if (c.range)
            headers.append(QByteArray("Range: ") + c.range);
        requests.push_back(std::make_unique<RawRequest>(port, RawRequest::get(mediaTarget(url), headers, port)));
    }
    // Every head goes out at once, before the bytes it announces have arrived. The origin holds
    // the rest until released, so the long deadlines only allow for a loaded machine.
    const bool heads = waitUntil(
        [&] {
            for (auto &r : requests)
                if (!r->headArrived())
                    return false;
            return true;
        },
        20000);
    ASSERT_TRUE(heads);
    // Answers that lie inside what has arrived end while the download is still running.
    ASSERT_TRUE(waitUntil([&] { return requests[5]->closed() && requests[6]->closed(); }, 20000));
    EXPECT_FALSE(requests[0]->closed()) << "the whole body cannot be complete before the origin sends it";
    // The file counts as cached once complete, so a partial download is not served as a finished
    // one.
    EXPECT_FALSE(MediaCache::cachedFile(url));
    EXPECT_EQ(origin.requests, 1) << "all readers share one download";

    origin.released = true;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (auto &r : requests)
                if (!r->closed())
                    return false;
            return true;
        },
        20000));
    // Answers are matched to their cases by index, so requests must be filled in the order of
    // cases.
    for (qsizetype i = 0; i < cases.size(); ++i)
        expectRangeAnswer(requests[i]->answer(), cases[i], origin.body, "growing");
    ASSERT_TRUE(waitUntil([&] { return MediaCache::cachedFile(url).has_value(); }));
}

TEST_F(LocalServerTest, AReaderThatStopsReadingDoesNotHoldTheDownload)
{
    // Short against the 10 s allowed below, so a download held up by its reader would fail the
    // test.
    MediaCache::settings().readerWaitMs = 300;
    const qint64 size = 24 * 1024 * 1024;
    // The 20 MiB still to come are more than the sockets between server and client are expected to
    // buffer, so the reader gets stuck for real.
    TrickleOrigin origin(pattern(size), 4 * 1024 * 1024);
    const QString url = origin.url(QStringLiteral("big.mp4"));
    RawRequest stalled(port, RawRequest::get(mediaTarget(url), {}, port), /*read=*/false);
    // Bytes at the client prove that its reader is attached before the download is joined.
    ASSERT_TRUE(waitUntil([&] { return stalled.socket().bytesAvailable() > 0; }));
    MediaCacheDownloadPtr download = MediaCache::prefetch(url, {}); // joins the running download
    ASSERT_TRUE(download);
    // The prefetch handle does not count as a reader; the one counted is the stalled client's.
    ASSERT_EQ(download->readers, 1);
    origin.released = true;
    ASSERT_TRUE(waitUntil([&] { return MediaCache::cachedFile(url).has_value(); }, 10000))
        << "the finished download never got its name";
    EXPECT_TRUE(download->done);
    EXPECT_EQ(download->readers, 1) << "the reader is still stuck, yet the download finished";
}

TEST_F(LocalServerTest, AReaderWaitingForTheDownloadStopsWhenItsClientLeaves)
{
    const qint64 size = 4 * 1024 * 1024;
    const qint64 firstPart = size - 512 * 1024;
    TrickleOrigin origin(pattern(size), firstPart);
    const QString url = origin.url(QStringLiteral("leave.mp4"));
    auto client = std::make_unique<RawRequest>(port, RawRequest::get(mediaTarget(url), {}, port));
    // The client has all the origin sent so far; its reader now waits for the rest.
    ASSERT_TRUE(waitUntil([&] { return client->rawSize() > firstPart; }, 20000));
    MediaCacheDownloadPtr download = MediaCache::prefetch(url, {});
    ASSERT_TRUE(download);
    ASSERT_EQ(download->readers, 1);
    // Destroying the client closes its socket. The origin has not been released, so the reader has
    // no new bytes whose failed write could tell it; it must notice the disconnect while waiting.
    client.reset();
    EXPECT_TRUE(waitUntil([&] { return download->readers == 0; }, 5000))
        << "the reader kept polling for a client that left";
    // The download does not depend on its reader: it must still finish and enter the cache after
    // the client has gone.
    origin.released = true;
    ASSERT_TRUE(waitUntil([&] { return MediaCache::cachedFile(url).has_value(); }, 10000));
}

TEST_F(LocalServerTest, ABodyTheOriginBreaksOffReachesTheClientCutShort)
{
    // The client keeps its connection alive, so only a close tells it that the rest will not come.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: 1000\r\n\r\n";
    for (const bool reset : {false, true}) {
        const char *name = reset ? "origin resets" : "origin closes";
        // Atomic because the test sets it while the origin's callback waits on it, and declared
        // before the origin so that it outlives it.
        std::atomic<bool> cut{false};
        gptest::ScriptedPeer origin([&](gptest::PeerConnection &c) {
            if (!c.read_http_request() || !c.send(head + std::string(300, 'x')))
                return;
            if (!reset)
                return c.close();
            gptest::wait_until([&] { return cut.load(); }); // the reset must not overtake the bytes sent
            c.reset();
        });
        const QString url = QStringLiteral("http://127.0.0.1:%1/cut.mp3").arg(origin.port());
        // Written by hand to leave out Connection: close.
        RawRequest client(port, "GET " + mediaTarget(url, "&cache=0")
                                    + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n\r\n");
        // The 300 bytes must have reached the client before the reset is allowed, since a TCP
        // reset can discard data that was not read yet. When the origin closes by itself, the
        // client's connection may already be closed here.
        ASSERT_TRUE(waitUntil([&] { return client.answer().body.size() == 300 || client.closed(); })) << name;
        cut = true;
        ASSERT_TRUE(waitUntil([&] { return client.closed(); })) << name << ": the client was left waiting";
        const RawAnswer a = client.answer();
        EXPECT_EQ(a.status, 200) << name;
        // The announced length was passed on before the cut, so 300 bytes of 1000 tell the client
        // that the body is incomplete.
        EXPECT_EQ(a.header("Content-Length"), "1000") << name;
        EXPECT_EQ(a.body, QByteArray(300, 'x')) << name;
    }
}

TEST_F(LocalServerTest, ProxiesRemoteMediaAndCachesACopy)
{
    NginxOrigin origin;
    const QByteArray body = pattern(200000);
    origin.put("clip.mp4", body.toStdString());
    origin.put("song.mp3", body.toStdString());
    QStringList errors;
    MediaCache::onError = [&](const QString &url, const QString &reason) { errors.append(url + " " + reason); };

    // A range goes to the origin as asked; meanwhile the cache fetches the whole file.
    const QString clip = QString::fromStdString(origin.url("/clip.mp4"));
    // Causes two requests at the origin: this range, passed on unchanged, and a fetch of the whole
    // file for the cache.
    RawAnswer a = get(port, mediaTarget(clip, "&area=a1"), {"Range: bytes=100-199"});
    EXPECT_EQ(a.status, 206);
    EXPECT_EQ(a.header("Content-Range"), "bytes 100-199/200000");
    EXPECT_EQ(a.header("Content-Type"), "video/mp4");
    EXPECT_TRUE(a.body == body.mid(100, 100));
    EXPECT_EQ(origin.requestsFor("range=bytes=100-199"), 1);
    // Wait for the copy, or the next request could join the running download instead of reading
    // the cache.
    ASSERT_TRUE(waitUntil([&] { return MediaCache::cachedFile(clip).has_value(); }));
    a = get(port, mediaTarget(clip));
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(a.body == body);
    // Still two, the range and the background fetch; the full request added none.
    EXPECT_EQ(origin.requestsFor("/clip.mp4"), 2) << "the second request came from the cache";

    // No Content-Length from the origin: none in the answer, the body ends with the connection.
    const QString chunked = QString::fromStdString(origin.url("/nolength/song.mp3"));
    a = get(port, mediaTarget(chunked, "&cache=0"));
    EXPECT_EQ(a.status, 200);
    EXPECT_FALSE(a.has("Content-Length"));
    EXPECT_TRUE(a.body == body);

    // cache=0: proxied only, nothing fetched in the background.
    const QString song = QString::fromStdString(origin.url("/song.mp3"));
    a = get(port, mediaTarget(song, "&cache=0"));
    EXPECT_EQ(a.status, 200);
    // Gives a background fetch time to show itself before its absence is checked.
    processEventsFor(200);
    EXPECT_FALSE(MediaCache::cachedFile(song));
    // The leading GET keeps /nolength/song.mp3 out of the count.
    EXPECT_EQ(origin.requestsFor("GET /song.mp3 "), 1);

    // An origin that answers 404 gives 502 with the unavailable page and one failure callback.
    stages.clear();
    const QString missing = QString::fromStdString(origin.url("/missing.mp4"));
    a = get(port, mediaTarget(missing, "&area=a2"));
    EXPECT_EQ(a.status, 502);
    EXPECT_EQ(a.body, LocalServer::unavailablePage());
    // Leaves time for a second failure report, which would make the lists below too long.
    processEventsFor(50);
    EXPECT_EQ(stages, QStringList({"requested", "failed"}));
    EXPECT_EQ(errors, QStringList({missing + " HTTP 404"}));
}

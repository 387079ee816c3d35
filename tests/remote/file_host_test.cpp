// The LAN file host with curl and raw sockets as the screens that fetch: registration and ids, the
// paths it serves and refuses, byte ranges, links that leave the host folder, expiry, stalled
// readers, kept copies and the choice of the address other screens reach.
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTcpSocket>

#include <filesystem>

#include "base/clock.h"
#include "base/failure.h"
#include "core/remote/file_host.h"
#include "curl_client.h"
#include "port_blocks.h"

using namespace gp::test;

namespace {

// A file that cannot be opened reads as empty, so a missing copy fails a comparison with non-empty
// content instead of stopping the test.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Runs the shared file host on a port and in a temporary folder of the test's own, with a
// 1000-byte `source` file ready to register. A test usually calls add(), which registers the
// current content of `source`, then fetches it with curl through url() or looks at the copy under
// host().folder(). The host is one instance for the whole process, so SetUp and TearDown both
// reset it; otherwise entries, port and limits would carry over into the next test. TMPDIR is
// changed for the whole process too and has to be put back.
class FileHostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The host folder lies in the system temporary folder: one of this test's own.
        savedTmp = qgetenv("TMPDIR");
        // The folder is created before TMPDIR names it, and both steps come before the new host
        // instance is started.
        QDir().mkpath(home.path(QStringLiteral("tmp")));
        qputenv("TMPDIR", home.path(QStringLiteral("tmp")).toLocal8Bit());
        RunLog::reset();
        RunLog::init();
        FileHost::resetInstance();
        // The base port is set on the instance before start(), which binds the first free port
        // from there.
        port = startInPortBlocks(46000, 800, FileHost::portCount, [](int base) {
            FileHost::instance().basePort = base;
            return runTask(FileHost::instance().start());
        });
        ASSERT_NE(port, 0);
        source = home.path(QStringLiteral("picked/clip.mp4"));
        ASSERT_TRUE(write(source, QByteArray(1000, 'v')));
    }
    void TearDown() override
    {
        FileHost::resetInstance();
        RunLog::reset();
        // A null value means TMPDIR was not set before; it is removed again, since an empty value
        // would not be the same state.
        if (savedTmp.isNull())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", savedTmp);
    }
    // Creates missing parent folders and replaces any old content; true only if every byte was
    // accepted. Tests also use it to overwrite `source` between two registrations or to change a
    // hosted copy in place.
    static bool write(const QString &path, const QByteArray &bytes)
    {
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
    }
    FileHost &host() { return FileHost::instance(); }
    // The name under which the file is served need not match that of `source`. Without an id the
    // host makes one up.
    HostedFile add(const QString &name = QStringLiteral("clip.mp4"), std::optional<QString> id = {})
    {
        return runTask(host().registerFile(source, name, id));
    }
    QString url(const QString &path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path); }

    TempHome home;
    QByteArray savedTmp;
    int port = 0;
    QString source;
};

TEST_F(FileHostTest, ARegisteredFileIsServedUnderItsIdWhateverTheLastSegment)
{
    const HostedFile file = add(QStringLiteral("holiday clip.mp4"), QStringLiteral("ABCDEF"));
    EXPECT_EQ(file.id, "abcdef");
    EXPECT_EQ(file.mime, "video/mp4");
    EXPECT_EQ(file.path, host().folder() + QStringLiteral("/abcdef/holiday clip.mp4"));
    // The space is percent-encoded in the address only; the copy on disk keeps it.
    EXPECT_EQ(host().urlOf(file, QStringLiteral("127.0.0.2")),
              QStringLiteral("http://127.0.0.2:%1/f/abcdef/holiday%20clip.mp4").arg(port));
    EXPECT_TRUE(devLogHas(QStringLiteral("[FILEHOST] server port=%1").arg(port)));
    EXPECT_TRUE(devLogHas(QStringLiteral("[FILEHOST] register holiday clip.mp4 (abcdef)")));

    // The three paths share the id and differ in what follows it. The media type comes from the
    // registered name, so even "other.txt" is answered as video/mp4.
    for (const QString &path : {QStringLiteral("/f/abcdef/holiday%20clip.mp4"), QStringLiteral("/f/abcdef"),
                                QStringLiteral("/f/abcdef/other.txt")}) {
        // From the other loopback address: every IPv4 address is served.
        const CurlAnswer a = curl(QStringLiteral("http://127.0.0.2:%1%2").arg(port).arg(path));
        SCOPED_TRACE(path.toStdString());
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.header("Content-Type"), "video/mp4");
        EXPECT_EQ(a.header("Accept-Ranges"), "bytes");
        EXPECT_EQ(a.header("Content-Length"), "1000");
        EXPECT_EQ(a.body, QByteArray(1000, 'v'));
    }

    // The same page id again replaces copy and entry; the address stays.
    ASSERT_TRUE(write(source, "second"));
    // The first registration passed "ABCDEF", which was stored in lower case, so this id meets the
    // same entry and the count stays at one.
    const HostedFile again = add(QStringLiteral("holiday clip.mp4"), QStringLiteral("abcdef"));
    EXPECT_EQ(host().urlOf(again, QStringLiteral("127.0.0.2")), host().urlOf(file, QStringLiteral("127.0.0.2")));
    EXPECT_EQ(host().files().size(), 1);
    EXPECT_EQ(curl(url(QStringLiteral("/f/abcdef"))).body, "second");
}

TEST_F(FileHostTest, PageIdsAreKeptOnlyWhenHexOfSixToThirtyTwoDigits)
{
    // The form of an id the host makes itself: always 32 lower-case digits.
    static const QRegularExpression fresh(QStringLiteral("^[0-9a-f]{32}$"));
    struct Case {
        std::optional<QString> given;
        QString kept; // empty: a fresh id
    };
    // Both limits from each side: 6 and 32 digits are kept, 5 and 33 are not. An unusable id is no
    // error; the file is registered under a fresh one, and the caller has to use the id in the
    // result.
    const Case cases[] = {
        {QStringLiteral("ABCDEF"), QStringLiteral("abcdef")},
        {QStringLiteral("0123456789abcdef0123456789ABCDEF"), QStringLiteral("0123456789abcdef0123456789abcdef")},
        {QStringLiteral("abcde"), {}},
        {QStringLiteral("abcdeg"), {}},
        {QStringLiteral("../abcdef"), {}},
        {QStringLiteral("0123456789abcdef0123456789abcdef0"), {}},
        {std::nullopt, {}},
    };
    QSet<QString> freshIds;
    for (const Case &c : cases) {
        const HostedFile file = add(QStringLiteral("clip.mp4"), c.given);
        SCOPED_TRACE(c.given.value_or(QStringLiteral("<none>")).toStdString());
        if (c.kept.isEmpty()) {
            EXPECT_TRUE(fresh.match(file.id).hasMatch()) << file.id.toStdString();
            freshIds.insert(file.id);
        } else {
            EXPECT_EQ(file.id, c.kept);
        }
        EXPECT_TRUE(QFileInfo(file.path).isFile());
    }
    // Five of the seven cases get a fresh id; a repeated one would make the set smaller.
    EXPECT_EQ(freshIds.size(), 5) << "fresh ids never repeat";
}

TEST_F(FileHostTest, NamesThatAreNotPlainFileNamesAreRefusedAndNothingIsCopied)
{
    // Backslash and colon are refused as well, although Linux allows them in file names. The id
    // passed with each name is valid, so the throw can come only from the name.
    for (const QString &name : {QStringLiteral("a/b.mp4"), QStringLiteral("..\\b.mp4"), QStringLiteral("c:b.mp4"),
                                QStringLiteral(".."), QStringLiteral("."), QString()}) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_THROW(add(name, QStringLiteral("abcdef")), ArgumentError);
    }
    EXPECT_TRUE(host().files().isEmpty());
    // No folder for the id either: the name is checked before anything is created on disk.
    EXPECT_FALSE(QFileInfo::exists(host().folder() + QStringLiteral("/abcdef")));
    // A source that cannot be read fails with the system's error and changes nothing.
    EXPECT_THROW(runTask(host().registerFile(home.path(QStringLiteral("missing.mp4")), QStringLiteral("m.mp4"))),
                 Failure);
    EXPECT_TRUE(host().files().isEmpty());
}

TEST_F(FileHostTest, BadRequestsGetA404WithoutBody)
{
    add(QStringLiteral("clip.mp4"), QStringLiteral("abcdef"));
    struct Case {
        const char *path;
        QStringList args;
    };
    // curl normally resolves dot segments itself, and the host would then see a different path
    // from the one in the table.
    const QStringList asIs{QStringLiteral("--path-as-is")};
    const Case cases[] = {
        {"/f/abcde/clip.mp4", {}},               // id too short
        {"/f/ABCDEF/clip.mp4", {}},              // ids are lower case
        {"/f/abcdeg/clip.mp4", {}},              // not hex
        {"/f/../abcdef/clip.mp4", asIs},         // parent segment
        {"/f/%2e%2e/abcdef/clip.mp4", asIs},     // the same, encoded
        {"/f/abcdef/../../../etc/passwd", asIs}, // served by id alone: the rest is never a path
        {"/f/0123456789abcdef", {}},             // not registered
        {"/f/", {}},                             // no id
        {"/g/abcdef/clip.mp4", {}},              // another first segment
        {"/abcdef/clip.mp4", {}},                // one segment only
        {"/f/abcdef/clip.mp4", {"-X", "POST"}},  // another method
        {"/f/abcdef/clip.mp4", {"-I"}},          // HEAD
    };
    for (const Case &c : cases) {
        const CurlAnswer a = curl(url(QString::fromLatin1(c.path)), c.args);
        SCOPED_TRACE(std::string(c.path) + " " + c.args.join(u' ').toStdString());
        // Matches a single row, the one ending in /etc/passwd. It is the exception in this table:
        // the id is valid and registered, so its file is served and the rest of the path has no
        // effect.
        if (QByteArray(c.path).startsWith("/f/abcdef/..")) {
            EXPECT_EQ(a.status, 200) << "the id names the file, whatever follows it";
            EXPECT_EQ(a.body, QByteArray(1000, 'v'));
            continue;
        }
        EXPECT_EQ(a.status, 404);
        EXPECT_TRUE(a.body.isEmpty());
    }
}

TEST_F(FileHostTest, ByteRanges)
{
    add(QStringLiteral("clip.mp4"), QStringLiteral("abcdef"));
    // Overwrites the hosted copy after registration, keeping its 1000 bytes. Neighbouring offsets
    // now hold different letters (offset 10 is 'k', 11 is 'l'), so a slice that is one byte off
    // shows, which a run of equal bytes would hide.
    ASSERT_TRUE(write(host().folder() + QStringLiteral("/abcdef/clip.mp4"), [] {
        QByteArray bytes;
        for (int i = 0; i < 1000; ++i)
            bytes.append(char('a' + i % 26));
        return bytes;
    }()));
    const QByteArray all = readAll(host().folder() + QStringLiteral("/abcdef/clip.mp4"));
    struct Case {
        const char *range;
        int status;
        const char *contentRange;
        qint64 start;
        // Inclusive, as in the Content-Range header.
        qint64 end;
    };
    // "-100" asks for the last 100 bytes: 1000 - 100 = 900, up to 999. An end past the file is cut
    // to 999. A reversed range, or a start at 1000, one past the last byte, gets 416 with just the
    // size.
    const Case cases[] = {
        {"bytes=-100", 206, "bytes 900-999/1000", 900, 999},
        {"bytes=10-19", 206, "bytes 10-19/1000", 10, 19},
        {"bytes=990-5000", 206, "bytes 990-999/1000", 990, 999},
        {"bytes=0-", 206, "bytes 0-999/1000", 0, 999},
        {"bytes=5-2", 416, "bytes */1000", 0, -1},
        {"bytes=1000-", 416, "bytes */1000", 0, -1},
    };
    for (const Case &c : cases) {
        const CurlAnswer a = curl(url(QStringLiteral("/f/abcdef/clip.mp4")),
                                  {QStringLiteral("-H"), QStringLiteral("Range: ") + QLatin1String(c.range)});
        SCOPED_TRACE(c.range);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.header("Content-Range"), c.contentRange);
        // Both ends count, hence the +1: 10-19 is 10 bytes. The bounds in the 416 rows are never
        // used, since those answers must be empty.
        EXPECT_EQ(a.body, c.status == 206 ? all.mid(c.start, c.end - c.start + 1) : QByteArray());
    }
}

TEST_F(FileHostTest, LinksLeavingTheHostFolderAreNotServed)
{
    // Lies directly in the test's home folder, outside the host folder, and is the target of the
    // first two links.
    const QString outside = home.path(QStringLiteral("secret.txt"));
    ASSERT_TRUE(write(outside, "secret"));
    namespace fs = std::filesystem;
    // The copy replaced by a link to a file outside.
    const HostedFile copyLink = add(QStringLiteral("a.mp4"), QStringLiteral("aaaaaa"));
    // The file is registered normally and swapped on disk afterwards, so the refusal has to come
    // from a check made when the file is served. The copy is removed first because create_symlink
    // fails on an existing path.
    fs::remove(copyLink.path.toStdString());
    fs::create_symlink(outside.toStdString(), copyLink.path.toStdString());
    // The id's folder replaced by a link to a folder outside holding a file of that name.
    const HostedFile folderLink = add(QStringLiteral("secret.txt"), QStringLiteral("bbbbbb"));
    fs::remove_all((host().folder() + QStringLiteral("/bbbbbb")).toStdString());
    // The entry was registered as "secret.txt", so its path through this link, bbbbbb/secret.txt,
    // ends at the file outside.
    fs::create_directory_symlink(home.path().toStdString(),
                                 (host().folder() + QStringLiteral("/bbbbbb")).toStdString());
    // A sibling folder whose name only begins like the host folder's.
    const HostedFile sibling = add(QStringLiteral("c.mp4"), QStringLiteral("cccccc"));
    // The path "<folder>_x/c.mp4" begins with the text of the host folder's path, so a plain
    // prefix comparison without the separator would take it for a file inside.
    const QString look = host().folder() + QStringLiteral("_x");
    QDir().mkpath(look);
    ASSERT_TRUE(write(look + QStringLiteral("/c.mp4"), "secret"));
    fs::remove(sibling.path.toStdString());
    fs::create_symlink((look + QStringLiteral("/c.mp4")).toStdString(), sibling.path.toStdString());

    for (const QString &id : {copyLink.id, folderLink.id, sibling.id}) {
        const CurlAnswer a = curl(url(QStringLiteral("/f/") + id));
        EXPECT_EQ(a.status, 404) << id.toStdString();
        EXPECT_FALSE(a.body.contains("secret"));
    }
    fs::remove_all(look.toStdString());
}

TEST_F(FileHostTest, FilesExpireAnHourAfterTheirLastLookup)
{
    // Time is counted from the registrations below and moves only through advanceMs(), so no real
    // waiting is needed.
    ManualClock clock(1'000'000);
    ScopedClock scoped(clock);
    const HostedFile kept = add(QStringLiteral("kept.mp4"), QStringLiteral("aaaaaa"));
    const HostedFile dropped = add(QStringLiteral("dropped.mp4"), QStringLiteral("bbbbbb"));
    clock.advanceMs(30 * 60 * 1000);
    // The lookup at 30 minutes renews this entry; the other one keeps its registration time.
    ASSERT_TRUE(host().lookup(kept.id));
    EXPECT_FALSE(host().lookup(QStringLiteral("cccccc")));

    clock.advanceMs(31 * 60 * 1000); // 61 minutes after registering
    // Expiry takes effect only in _gc(). This fetch does not renew the entry either: the
    // collection right after it still drops the file.
    EXPECT_EQ(curl(url(QStringLiteral("/f/bbbbbb"))).status, 200) << "an expired file is served until collected";
    // At 61 minutes "kept" was last looked up 31 minutes ago and stays, while "dropped" is past
    // its hour.
    host()._gc();
    EXPECT_EQ(host().files().size(), 1);
    EXPECT_EQ(host().files().first().id, kept.id);
    EXPECT_FALSE(QFileInfo::exists(dropped.path));
    EXPECT_TRUE(QFileInfo::exists(QFileInfo(dropped.path).path())) << "the id's folder stays";
    EXPECT_TRUE(devLogHas(QStringLiteral("[FILEHOST] expired dropped.mp4 (bbbbbb)")));
    EXPECT_EQ(curl(url(QStringLiteral("/f/bbbbbb"))).status, 404);

    // The lookup was at 30 minutes, so 61 minutes have passed since then and this entry goes as
    // well.
    clock.advanceMs(30 * 60 * 1000); // 91 minutes: past the hour after the lookup
    host()._gc();
    EXPECT_TRUE(host().files().isEmpty());
}

TEST_F(FileHostTest, AReaderThatStopsTakingBytesIsReleased)
{
    // SetUp has already started a host with the normal limit. A new instance is made so that the
    // short limit is in place before start(), and the port is searched for again.
    FileHost::resetInstance();
    host().limits.stallTimeoutMs = 300;
    port = startInPortBlocks(46000, 800, FileHost::portCount, [](int base) {
        FileHost::instance().basePort = base;
        return runTask(FileHost::instance().start());
    });
    ASSERT_NE(port, 0);
    QFile big(source);
    ASSERT_TRUE(big.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // 64 MiB without writing any data. The body must be far larger than the socket buffers on both
    // sides, or the host could hand all of it to the system and never stall.
    ASSERT_TRUE(big.resize(qint64(64) << 20));
    big.close();
    add(QStringLiteral("big.mp4"), QStringLiteral("abcdef"));

    QTcpSocket reader;
    reader.setReadBufferSize(1); // takes nothing: the kernel's buffers fill up
    reader.connectToHost(QHostAddress::LocalHost, quint16(port));
    // Qt queues the request until the connection is up; the event loop below sends it.
    reader.write("GET /f/abcdef HTTP/1.1\r\nHost: x\r\n\r\n");
    processEventsFor(2000); // well past the stall limit
    // 0 lifts the limit again. The bytes already under way have to be read before the socket can
    // report that the other side closed.
    reader.setReadBufferSize(0);
    qint64 received = 0;
    const bool closed = waitUntil(
        [&] {
            // Each check drains the socket as well; if it only looked at the state, unread data
            // could hold up the close.
            received += reader.readAll().size();
            return reader.state() == QAbstractSocket::UnconnectedState;
        },
        10000);
    EXPECT_TRUE(closed) << "the host still holds the stalled reader";
    // The headers count here too, so a complete delivery would come to more than 64 MiB.
    EXPECT_LT(received, qint64(64) << 20) << "the whole body went out: the reader was never cut";
    // The host serves the next reader.
    EXPECT_EQ(curl(url(QStringLiteral("/f/abcdef")), {QStringLiteral("-r"), QStringLiteral("0-9")}).status, 206);
}

TEST_F(FileHostTest, RetainResourceKeepsACopyPerId)
{
    const QString kept = runTask(FileHost::retainResource(source, QStringLiteral("item-1")));
    EXPECT_EQ(kept, AppPaths::appSupportDir() + QStringLiteral("/history_resources/item-1/clip.mp4"));
    EXPECT_EQ(readAll(kept), QByteArray(1000, 'v'));
    // Source and target are the same file here; copying it onto itself could lose the content, so
    // the path comes back unchanged.
    EXPECT_EQ(runTask(FileHost::retainResource(kept, QStringLiteral("item-1"))), kept) << "already the kept copy";
    ASSERT_TRUE(write(source, "newer"));
    runTask(FileHost::retainResource(source, QStringLiteral("item-1")));
    EXPECT_EQ(readAll(kept), "newer") << "an earlier copy is replaced";
    // The id becomes a folder name under history_resources, so separators, ".." and an empty id
    // are refused: they would name a different folder.
    for (const QString &id : {QStringLiteral("../x"), QStringLiteral(".."), QStringLiteral("a\\b"), QString()}) {
        SCOPED_TRACE(id.toStdString());
        EXPECT_THROW(runTask(FileHost::retainResource(source, id)), ArgumentError);
    }
}

TEST(FileHostAddress, ChoosesTheAddressPeersReach)
{
    // listAddresses is a static function shared by the whole process; the test replaces it and
    // puts it back at the end.
    const auto saved = FileHost::listAddresses;
    struct Case {
        const char *what;
        QList<Ipv4Address> locals;
        QStringList peers;
        std::optional<QString> preferred;
        QString expected;
    };
    const Ipv4Address wifi{QStringLiteral("wlan0"), QStringLiteral("192.168.1.20"), 24};
    const Ipv4Address virt{QStringLiteral("vEthernet (WSL)"), QStringLiteral("172.20.0.1"), 20};
    const Ipv4Address usb1{QStringLiteral("usb0"), QStringLiteral("10.1.0.2"), -1};
    const Ipv4Address usb2{QStringLiteral("usb1"), QStringLiteral("10.2.0.2"), -1};
    const Ipv4Address twin1{QStringLiteral("eth0"), QStringLiteral("192.168.1.21"), 24};
    const Ipv4Address twin2{QStringLiteral("eth1"), QStringLiteral("192.168.1.22"), 24};
    const Ipv4Address noPrefix{QStringLiteral("x0"), QStringLiteral("10.9.8.7"), -1};
    const Ipv4Address noPrefix2{QStringLiteral("x1"), QStringLiteral("10.9.1.1"), -1};
    // Where subnet, name or leading parts should decide, the expected address is listed second, so
    // taking the first one would fail. In the two cases about ties the first one has to win.
    const Case cases[] = {
        {"same subnet wins", {virt, wifi}, {QStringLiteral("192.168.1.50")}, {}, QStringLiteral("192.168.1.20")},
        {"no peers: the best name", {virt, wifi}, {}, {}, QStringLiteral("192.168.1.20")},
        {"equal scores: the first listed",
         {twin1, twin2},
         {QStringLiteral("192.168.1.60")},
         {},
         QStringLiteral("192.168.1.21")},
        {"preferred address",
         {twin1, twin2},
         {QStringLiteral("192.168.1.60")},
         QStringLiteral("192.168.1.22"),
         QStringLiteral("192.168.1.22")},
        {"every name penalised, no peers: the first", {usb1, usb2}, {}, {}, QStringLiteral("10.1.0.2")},
        {"no prefix: three parts", {noPrefix2, noPrefix}, {QStringLiteral("10.9.8.1")}, {}, QStringLiteral("10.9.8.7")},
        {"unusable peers are skipped",
         {virt, wifi},
         {QStringLiteral("not-an-ip"), QStringLiteral("1.2.3")},
         {},
         QStringLiteral("192.168.1.20")},
        {"no interface", {}, {QStringLiteral("192.168.1.50")}, {}, QStringLiteral("127.0.0.1")},
    };
    for (const Case &c : cases) {
        // Captures the case by reference, which holds because runTask finishes the lookup before
        // the loop moves on.
        FileHost::listAddresses = [&c] { return c.locals; };
        EXPECT_EQ(runTask(FileHost::lanIpForAny(c.peers, c.preferred)), c.expected) << c.what;
    }
    // The second case again, the one without peers: a call without arguments has to choose by name
    // in the same way.
    FileHost::listAddresses = [&] { return cases[1].locals; };
    EXPECT_EQ(runTask(FileHost::lanIpFor()), QStringLiteral("192.168.1.20"));
    // Only EXPECT checks come before this line, so it is reached after a mismatch too and later
    // tests see the real addresses.
    FileHost::listAddresses = saved;
}

TEST(FileHostAddress, MediaTypes)
{
    // The extension is matched without regard to case.
    EXPECT_EQ(FileHost::_mimeOf(QStringLiteral("A.JPG")), "image/jpeg");
    EXPECT_EQ(FileHost::_mimeOf(QStringLiteral("song.mp3")), "audio/mpeg");
    EXPECT_EQ(FileHost::_mimeOf(QStringLiteral("clip.webm")), "video/webm");
    // An extension the host does not know and a name without one both get the general binary type.
    EXPECT_EQ(FileHost::_mimeOf(QStringLiteral("notes.txt")), "application/octet-stream");
    EXPECT_EQ(FileHost::_mimeOf(QStringLiteral("README")), "application/octet-stream");
}

} // namespace

// The remote-control package: the packaged copy installed from the install tree, updates fetched
// from a loopback HTTP server and verified (digest, CRC-32, entry names, index page, manifest) before
// the swap, and the installed package kept through every failure.
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>

#include "base/failure.h"
#include "base/signal_wait.h"
#include "core/http/http_server.h"
#include "core/remote/remote_pkg.h"
#include "platform/preference_store.h"
#include "qt_test_support.h"
#include "zip_fixture.h"

using namespace gp::test;

namespace {

// Gives the digest as hexadecimal text, the form in which offer() puts it into the edition that
// checkUpdate() verifies against.
QString sha256Of(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// A file that is missing or cannot be opened reads as an empty array, so a comparison with
// non-empty text also proves that the file exists.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Joins RemotePkg to a loopback origin. The handler and the two updateRoad hooks read the members
// below at the moment they are called, so a test steers an update by changing served, announced
// and edition, usually through offer(), without touching the handler.
class RemotePkgTest : public ::testing::Test {
public: // the failure cases arrange the fixture from lambdas
    void SetUp() override
    {
        RunLog::reset();
        RunLog::init();
        PreferenceStore::resetInstance();
        origin.setHandler([this](const HttpRequest &request, HttpResponse &response) -> QCoro::Task<> {
            // Counted before the path is looked at, so a request that ends in 404 counts as well.
            ++downloads;
            if (request.path == "/short.zip") {
                // Declares 100 bytes more than will follow; ending the response after the real
                // bytes makes the client see a body that was cut off.
                response.setHeader("Content-Length", QByteArray::number(served.size() + 100));
                co_await response.write(served);
                response.end();
            } else if (request.path == "/slow.zip") {
                co_await response.write({}); // the head, then nothing until the client leaves
                co_await SignalWait(10000).on(response.socket(), &QAbstractSocket::disconnected, 0);
            } else if (request.path == "/pkg.zip") {
                response.send(200, "application/zip", served);
            } else {
                response.send(404, {}, {});
            }
        });
        ASSERT_TRUE(origin.listen(QHostAddress::LocalHost, 0));
        // The hooks are static in RemotePkg while their lambdas capture this fixture, so
        // TearDown() has to clear them before the fixture is gone.
        RemotePkg::updateRoad.latestVersion = [this]() -> QCoro::Task<std::optional<QString>> { co_return announced; };
        RemotePkg::updateRoad.package = [this](QString version) -> QCoro::Task<std::optional<RemotePkgEdition>> {
            ++packageQueries;
            RemotePkgEdition e = edition;
            // An edition without a version echoes the version that was asked for. A version set by
            // the test is kept, which lets a query for 2.0.0 be answered with 2.0.1.
            if (e.version.isEmpty())
                e.version = version;
            co_return e;
        };
    }
    void TearDown() override
    {
        // The hooks and both limits outlive the fixture because they are static. Hooks left in
        // place would point at a destroyed object, and a lowered limit would change the tests that
        // run next.
        RemotePkg::updateRoad = {};
        RemotePkg::downloadTimeoutMs = 300'000;
        // 64LL << 20 is 67,108,864 bytes, or 64 MiB.
        RemotePkg::maxDownloadBytes = 64LL << 20;
        PreferenceStore::resetInstance();
        RunLog::reset();
    }

    // Puts an archive where ensureBundled() looks for the packaged copy, replacing an earlier one.
    // A failed ASSERT here leaves only this helper; the calling test goes on.
    void shipBundled(const QByteArray &zip)
    {
        // QFile creates a file but not its folder, so the path has to be made first.
        QDir().mkpath(QFileInfo(RemotePkg::bundledArchive()).path());
        QFile file(RemotePkg::bundledArchive());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(zip);
    }
    // The origin serves this package at /pkg.zip under that version, with its digest.
    void offer(const QString &version, const QByteArray &zip, const QString &path = QStringLiteral("/pkg.zip"))
    {
        // Only sets members, so it may be called repeatedly. A case that needs a mismatch calls it
        // first and then alters edition, because each call builds the edition anew.
        announced = version;
        served = zip;
        // The address contains the port the system chose in SetUp(), so this works only after
        // listen(). The digest is taken from the very bytes that are served; an archive damaged
        // before the call therefore still passes the digest check.
        edition = RemotePkgEdition{version, QStringLiteral("http://127.0.0.1:%1%2").arg(origin.port()).arg(path),
                                   sha256Of(zip)};
    }
    void installBundled(const QString &version)
    {
        // old.js is in no package offered later, so its absence after an update shows that the
        // folder was replaced and not merged.
        shipBundled(makePackage(version, {{QStringLiteral("old.js"), "old"}}));
        runTask(RemotePkg::ensureBundled());
        ASSERT_EQ(runTask(RemotePkg::localVersion()), version);
    }
    QString version() { return runTask(RemotePkg::localVersion()); }
    // Lists what updates left behind. An empty list is expected after a success and after a
    // failure alike.
    QStringList workFolders() const
    {
        return QDir(AppPaths::appSupportDir()).entryList({QStringLiteral("remote_pkg_update_*")}, QDir::AllEntries);
    }
    bool devLogged(const QString &text) const { return devLogHas(text); }

    TempHome home;
    HttpServer origin;
    // The body for /pkg.zip and /short.zip, read when the request arrives.
    QByteArray served;
    // Has no value until offer() is called; the version hook then reports that nothing is
    // announced.
    std::optional<QString> announced;
    RemotePkgEdition edition;
    int downloads = 0;
    int packageQueries = 0;
};

TEST_F(RemotePkgTest, EntryNamesOfADownloadedPackage)
{
    struct Case {
        const char *name;
        std::optional<QString> relative;
    };
    // A result without a value means the name is refused. Backslashes count as separators, so
    // js\app.js becomes js/app.js and a leading one is refused like a leading slash. Two dots
    // matter only as a whole segment: a..b.js passes, a/../b.js does not. Empty segments are
    // refused too, which covers a//b.js and the trailing slash of js/.
    const Case cases[] = {
        {"index.html", QStringLiteral("index.html")},
        {"js/app.js", QStringLiteral("js/app.js")},
        {"js\\app.js", QStringLiteral("js/app.js")},
        {"a..b.js", QStringLiteral("a..b.js")},
        {"", std::nullopt},
        {"/index.html", std::nullopt},
        {"\\index.html", std::nullopt},
        {"C:/x", std::nullopt},
        {"c:x", std::nullopt},
        {"a/../b.js", std::nullopt},
        {"..", std::nullopt},
        {"./a.js", std::nullopt},
        {"a//b.js", std::nullopt},
        {"js/", std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(RemotePkg::_relativePackagePath(QString::fromLatin1(c.name)), c.relative) << c.name;
}

TEST_F(RemotePkgTest, ThePackagedCopyIsInstalledWhenTheDiskHasNoneOrAnOlderOne)
{
    const QString outside = home.path(QStringLiteral("outside.txt"));
    // In the packaged copy an entry with a refused name, or a link, is left out and the rest is
    // installed. A downloaded package with such an entry is refused as a whole, as the failure
    // cases further down show.
    shipBundled(makePackage(QStringLiteral("1.3.0"), {{QStringLiteral("js/app.js"), "app"},
                                                      {QStringLiteral("a/../b.js"), "skipped"},
                                                      {QStringLiteral("/abs.js"), "skipped"},
                                                      {QStringLiteral("link.js"), {}, outside}}));
    EXPECT_FALSE(runTask(RemotePkg::hasPackage()));
    runTask(RemotePkg::ensureBundled());
    EXPECT_TRUE(runTask(RemotePkg::hasPackage()));
    EXPECT_EQ(version(), "1.3.0");
    EXPECT_TRUE(devLogged(QStringLiteral("[PKG] bundled 1.3.0 installed")));
    EXPECT_EQ(readAll(RemotePkg::dir() + QStringLiteral("/js/app.js")), "app");
    EXPECT_FALSE(QFileInfo::exists(RemotePkg::dir() + QStringLiteral("/../b.js")));
    EXPECT_FALSE(QFileInfo::exists(AppPaths::appSupportDir() + QStringLiteral("/b.js")));
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/abs.js")));
    EXPECT_FALSE(QFileInfo(RemotePkg::dir() + QStringLiteral("/link.js")).exists()) << "links are never unpacked";
    // exists() follows a link and answers false when the target is missing, as outside.txt is
    // here. Only isSymLink() would notice a dangling link that had been unpacked.
    EXPECT_FALSE(QFileInfo(RemotePkg::dir() + QStringLiteral("/link.js")).isSymLink());

    // The same version with the package gone from the disk: installed again.
    QDir(RemotePkg::dir()).removeRecursively();
    // The stored version still says 1.3.0 and the archive holds 1.3.0 too, so comparing versions
    // alone would do nothing. The missing folder has to be a reason to install by itself.
    runTask(RemotePkg::ensureBundled());
    EXPECT_TRUE(runTask(RemotePkg::hasPackage()));

    // A newer installed version is never replaced by an older packaged copy.
    runTask(PreferenceStore::instance().setString(QStringLiteral("remotePkgVersion"), QStringLiteral("1.4.0")));
    // Only the stored version was raised; the files on disk are still those of 1.3.0. Finding
    // js/app.js afterwards shows that the 1.3.9 archive, which lacks it, was not unpacked.
    shipBundled(makePackage(QStringLiteral("1.3.9")));
    runTask(RemotePkg::ensureBundled());
    EXPECT_EQ(version(), "1.4.0");
    EXPECT_EQ(readAll(RemotePkg::dir() + QStringLiteral("/js/app.js")), "app");

    // An older installed version is replaced, folder and all.
    runTask(PreferenceStore::instance().setString(QStringLiteral("remotePkgVersion"), QStringLiteral("1.2.0")));
    // The archive is still the 1.3.9 one. It is newer than the stored 1.2.0 and contains no
    // js/app.js, so that file must vanish with the old folder.
    runTask(RemotePkg::ensureBundled());
    EXPECT_EQ(version(), "1.3.9");
    EXPECT_FALSE(QFileInfo::exists(RemotePkg::dir() + QStringLiteral("/js/app.js")));
}

TEST_F(RemotePkgTest, TheArchiveTheBuildPacksInstalls)
{
    // The build packs the package's folder with "cmake -E tar --format=zip", file by file.
    const QString source = home.path(QStringLiteral("pkg-source"));
    QDir().mkpath(source + QStringLiteral("/js"));
    for (const auto &[name, text] : {std::pair{"manifest.json", R"({"version":"0.9.1"})"},
                                     std::pair{"index.html", "<html>list</html>"}, std::pair{"js/app.js", "app"}}) {
        // The file object ends with each pass of the loop, which closes it and writes its content
        // out before cmake reads the folder.
        QFile file(source + QLatin1Char('/') + QLatin1String(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }
    QDir().mkpath(QFileInfo(RemotePkg::bundledArchive()).path());
    QProcess pack;
    pack.setWorkingDirectory(source);
    // An empty result means that no such program was found; the test then fails with a clear
    // message and does not pass unnoticed.
    const QString cmake = QStandardPaths::findExecutable(QStringLiteral("cmake"));
    ASSERT_FALSE(cmake.isEmpty()) << "cmake is not on the PATH";
    pack.start(cmake, {QStringLiteral("-E"), QStringLiteral("tar"), QStringLiteral("cf"), RemotePkg::bundledArchive(),
                       QStringLiteral("--format=zip"), QStringLiteral("--"), QStringLiteral("index.html"),
                       QStringLiteral("js/app.js"), QStringLiteral("manifest.json")});
    // waitForFinished() is false when the program did not start or ran longer than 30 seconds. The
    // exit code is read only after it has returned true.
    ASSERT_TRUE(pack.waitForFinished(30000) && pack.exitCode() == 0) << pack.errorString().toStdString();
    runTask(RemotePkg::ensureBundled());
    EXPECT_EQ(version(), "0.9.1");
    EXPECT_EQ(readAll(RemotePkg::dir() + QStringLiteral("/index.html")), "<html>list</html>");
    EXPECT_EQ(readAll(RemotePkg::dir() + QStringLiteral("/js/app.js")), "app");
}

TEST_F(RemotePkgTest, APackagedCopyThatCannotBeUsedIsLoggedAndInstallsNothing)
{
    // ensureBundled() reports its trouble in the log and returns normally, so a missing or bad
    // archive does not keep the caller from going on.
    runTask(RemotePkg::ensureBundled()); // no asset at all
    EXPECT_TRUE(devLogged(QStringLiteral("[PKG] ensureBundled failed: ")));
    shipBundled("not a zip");
    runTask(RemotePkg::ensureBundled());
    // The index page is present here, so the manifest is what rules this archive out: its version
    // is the number 7 and not a string.
    shipBundled(makeZip({{QStringLiteral("manifest.json"), R"({"version":7})"}, {QStringLiteral("index.html"), "x"}}));
    runTask(RemotePkg::ensureBundled());
    shipBundled(makeZip({{QStringLiteral("index.html"), "no manifest"}}));
    runTask(RemotePkg::ensureBundled());
    // Checked once for all four attempts: none of them may leave a package or a stored version
    // behind.
    EXPECT_FALSE(runTask(RemotePkg::hasPackage()));
    EXPECT_EQ(version(), "");
}

TEST_F(RemotePkgTest, ANewerPackageIsDownloadedVerifiedAndSwappedIn)
{
    installBundled(QStringLiteral("1.0.0"));
    // The "js/" entry is a folder. _relativePackagePath() gives no path for that name, yet the
    // update must succeed, so a folder entry may not be treated as a refused file name.
    offer(QStringLiteral("1.1.0"), makePackage(QStringLiteral("1.1.0"), {{QStringLiteral("js/panel.js"), "panel"},
                                                                         {QStringLiteral("js/"), {}, {}, true}}));
    EXPECT_TRUE(runTask(RemotePkg::checkUpdate()));
    EXPECT_EQ(version(), "1.1.0");
    EXPECT_EQ(readAll(RemotePkg::dir() + QStringLiteral("/index.html")), "<html>index 1.1.0</html>");
    EXPECT_EQ(readAll(RemotePkg::dir() + QStringLiteral("/js/panel.js")), "panel");
    EXPECT_FALSE(QFileInfo::exists(RemotePkg::dir() + QStringLiteral("/old.js"))) << "the old package is gone";
    EXPECT_TRUE(workFolders().isEmpty());
    EXPECT_TRUE(devLogged(QStringLiteral("[PKG] downloading 1.1.0 from ") + edition.downloadUrl));
    EXPECT_TRUE(devLogged(QStringLiteral("[PKG] updated to 1.1.0")));

    // Nothing newer announced: no query, no download.
    downloads = 0;
    packageQueries = 0;
    // 1.1.0 is still announced and is now installed. Equal versions end the check before the
    // package is even queried.
    EXPECT_FALSE(runTask(RemotePkg::checkUpdate()));
    EXPECT_EQ(packageQueries, 0);
    EXPECT_EQ(downloads, 0);
}

// Each case offers a newer version with one thing wrong, and the installed 1.0.0 has to come
// through unchanged. Where the fault lies inside the archive, the digest is correct, so the check
// named in the case is the one that refuses it.
TEST_F(RemotePkgTest, AnUpdateThatFailsAnyCheckLeavesTheInstalledPackage)
{
    struct Case {
        const char *what;
        // Receives the fixture as an argument, since the table is built from lambdas that capture
        // only the version.
        std::function<void(RemotePkgTest &)> arrange;
        QString logged; // empty: refused without a log line
    };
    const QString v = QStringLiteral("2.0.0");
    // Builds the arrangement for a package that is complete except for one added entry, so that
    // nothing but this entry can be the cause of the refusal.
    const auto unsafe = [v](const ZipItem &item) {
        return [v, item](RemotePkgTest &t) { t.offer(v, makePackage(v, {item})); };
    };
    const Case cases[] = {
        {"wrong digest",
         [v](RemotePkgTest &t) {
             t.offer(v, makePackage(v));
             // Replaces the correct digest after offer() has set it. The text keeps the length of
             // a SHA-256 in hexadecimal, so the refusal comes from comparing the values.
             t.edition.sha256 = QString(64, u'0');
         },
         QStringLiteral("[PKG] checkUpdate failed: FormatException: Remote package SHA-256 mismatch")},
        {"empty digest",
         [v](RemotePkgTest &t) {
             t.offer(v, makePackage(v));
             // A digest that was not given does not mean that none is needed: it is refused with
             // the same message as a wrong one.
             t.edition.sha256.clear();
         },
         QStringLiteral("FormatException: Remote package SHA-256 mismatch")},
        {"parent segment", unsafe({QStringLiteral("a/../b.js"), "x"}),
         QStringLiteral("FormatException: Unsafe ZIP entry: a/../b.js")},
        {"leading separator", unsafe({QStringLiteral("/etc/x.js"), "x"}),
         QStringLiteral("FormatException: Unsafe ZIP entry: /etc/x.js")},
        {"drive letter", unsafe({QStringLiteral("C:/x"), "x"}),
         QStringLiteral("FormatException: Unsafe ZIP entry: C:/x")},
        {"link leaving the package", unsafe({QStringLiteral("up.js"), {}, QStringLiteral("../../outside")}),
         QStringLiteral("FormatException: Unsafe ZIP entry: up.js")},
        {"no index page",
         [v](RemotePkgTest &t) {
             t.offer(v, makeZip({{QStringLiteral("manifest.json"), R"({"version":"2.0.0"})"}}));
         },
         QStringLiteral("FormatException: Remote package index.html is missing")},
        {"manifest of another version", [v](RemotePkgTest &t) { t.offer(v, makePackage(QStringLiteral("2.0.1"))); },
         QStringLiteral("FormatException: Remote package manifest version mismatch")},
        {"damaged entry (CRC-32)",
         [v](RemotePkgTest &t) {
             QByteArray zip = makePackage(v, {{QStringLiteral("data.js"), "0123456789abcdef"}});
             // Finds the entry's text in the archive as plain bytes, which needs makePackage() to
             // store entries uncompressed. The fourth character, '3', becomes 'X' while the
             // recorded CRC-32 stays as it was.
             zip[zip.indexOf("0123456789abcdef") + 3] = 'X';
             // Offered after the damage, so the digest matches the damaged bytes and only the
             // CRC-32 can reveal the change.
             t.offer(v, zip);
         },
         QStringLiteral("[PKG] checkUpdate failed: FormatException: Remote package entry data.js unreadable")},
        {"not a ZIP archive", [v](RemotePkgTest &t) { t.offer(v, "plain text"); },
         QStringLiteral("FormatException: Remote package archive unreadable")},
        {"body shorter than declared",
         [v](RemotePkgTest &t) { t.offer(v, makePackage(v), QStringLiteral("/short.zip")); },
         {}},
        {"larger than the limit",
         [v](RemotePkgTest &t) {
             t.offer(v, makePackage(v, {{QStringLiteral("big.bin"), QByteArray(300000, 'b')}}));
             // The entry alone has 300,000 bytes, three times this limit.
             RemotePkg::maxDownloadBytes = 100000;
         },
         QStringLiteral("Remote package larger than 100000 bytes")},
        {"slower than the limit",
         [v](RemotePkgTest &t) {
             t.offer(v, makePackage(v), QStringLiteral("/slow.zip"));
             // The 300 ms run out long before the 10,000 ms that runTask() is given, so the update
             // ends by its own limit and not by that of the test.
             RemotePkg::downloadTimeoutMs = 300;
         },
         QStringLiteral("[PKG] checkUpdate failed: Exception: Remote package download timed out")},
        {"status other than 200",
         [v](RemotePkgTest &t) { t.offer(v, makePackage(v), QStringLiteral("/gone.zip")); },
         {}},
        {"package query names another version",
         [v](RemotePkgTest &t) {
             t.offer(v, makePackage(v));
             // The announcement and the archive both say 2.0.0; only the answer to the package
             // query differs.
             t.edition.version = QStringLiteral("2.0.1");
         },
         {}},
    };
    // One installation serves all cases, because each of them must leave 1.0.0 as it found it.
    installBundled(QStringLiteral("1.0.0"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Both limits go back to their usual values before arrange(), since an earlier case may
        // have lowered them and this one may lower them again.
        RemotePkg::downloadTimeoutMs = 300'000;
        RemotePkg::maxDownloadBytes = 64LL << 20;
        c.arrange(*this);
        EXPECT_FALSE(runTask(RemotePkg::checkUpdate(), 10000));
        if (!c.logged.isEmpty())
            EXPECT_TRUE(devLogged(c.logged));
        EXPECT_EQ(version(), "1.0.0");
        EXPECT_EQ(readAll(RemotePkg::dir() + QStringLiteral("/index.html")), "<html>index 1.0.0</html>");
        EXPECT_TRUE(workFolders().isEmpty()) << workFolders().join(u' ').toStdString();
        EXPECT_FALSE(QFileInfo::exists(home.path(QStringLiteral("outside"))));
    }
}

TEST_F(RemotePkgTest, AFailedSwapPutsTheOldPackageBack)
{
    installBundled(QStringLiteral("1.0.0"));
    const QString work = home.path(QStringLiteral("work"));
    QDir().mkpath(work);
    // The staged folder does not exist, so it cannot be moved into place. The error must reach the
    // caller as a Failure, and the checks below show the old package back in its folder with no
    // "previous" folder left in the work folder.
    EXPECT_THROW(RemotePkg::_replacePackage(work + QStringLiteral("/staged-missing"), RemotePkg::dir(), work), Failure);
    EXPECT_EQ(readAll(RemotePkg::dir() + QStringLiteral("/index.html")), "<html>index 1.0.0</html>");
    EXPECT_FALSE(QFileInfo::exists(work + QStringLiteral("/previous")));
}

TEST_F(RemotePkgTest, VersionOrder)
{
    struct Case {
        const char *a;
        const char *b;
        int order;
    };
    // Missing numbers count as zero, so 1.0 equals 1.0.0, and an empty version lies below 0.0.1. A
    // pre-release comes before its release; its numeric parts compare as numbers (rc.2 before
    // rc.10) and rank below words, and a longer list wins when the start is equal. Anything after
    // a plus sign has no weight.
    const Case cases[] = {
        {"1.4.0", "1.3.9", 1},
        {"1.0", "1.0.0", 0},
        {"", "0.0.1", -1},
        {"1.0.0-rc.1", "1.0.0", -1},
        {"1.0.0-rc.2", "1.0.0-rc.10", -1},
        {"1.0.0-1", "1.0.0-alpha", -1},
        {"1.0.0+build.5", "1.0.0", 0},
        {"1.0.0-alpha", "1.0.0-alpha.1", -1},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(RemotePkg::compareVersions(QString::fromLatin1(c.a), QString::fromLatin1(c.b)), c.order)
            << c.a << " vs " << c.b;
        // With the arguments exchanged the result must be exactly the negative. The results are
        // thus fixed to -1, 0 and 1, not just to their sign.
        EXPECT_EQ(RemotePkg::compareVersions(QString::fromLatin1(c.b), QString::fromLatin1(c.a)), -c.order);
    }
    // A part that is not a number is an error and is not read as zero.
    EXPECT_THROW(RemotePkg::compareVersions(QStringLiteral("1.x"), QStringLiteral("1.0")), FormatError);
}

} // namespace

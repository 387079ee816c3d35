// The update road's parts against real peers: editions from a loopback cloud, packages built in the
// test and served over HTTP, unpacked for real, and the updater script run on a temporary install.
#include "base/failure.h"
#include "core/content/cloud_hosts.h"
#include "core/updates/application_update.h"
#include "core/updates/application_updater.h"
#include "core/remote/remote_pkg.h"
#include "core/updates/ota_updater.h"
#include "core/updates/remote_package_road.h"
#include "core/updates/semantic_version.h"

#include "fake_cloud.h"
#include "qt_test_support.h"
#include "update_archive.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>

#include <nlohmann/json.hpp>

using gp::test::ArchiveEntry;
using gp::test::ArchiveWriter;
using gp::test::runTask;
using gp::test::TempHome;
using gp::test::waitUntil;

namespace {

// Each pair is compared in both directions, so an order that holds one way but not when swapped is
// caught.
TEST(SemanticVersion, OrdersVersionsAsSemanticVersions)
{
    struct Case {
        const char *a, *b;
        int order;
    };
    // Missing parts count as zero, so "1.2" equals "1.2.0" and an empty version equals "0.0".
    // Numbers compare as numbers: 10 is above 9, and beta.11 is above beta.2. A version with a
    // suffix after the dash comes before the plain one, a shorter suffix before the longer one it
    // starts, and a numeric part before a word. What follows a plus sign is ignored.
    const Case cases[] = {
        {"1.0.3", "1.0.2", 1},
        {"1.2", "1.2.0", 0},
        {"1.2.10", "1.2.9", 1},
        {"1.0.2", "1.0.2", 0},
        {" 1.0.2 ", "1.0.2", 0},
        {"", "0.0", 0},
        {"1.2.3-beta", "1.2.3", -1},
        {"1.0.0-alpha", "1.0.0-alpha.1", -1},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
        {"1.0.0-beta.2", "1.0.0-beta.11", -1},
        {"1.0.0-rc.1", "1.0.0-beta", 1},
        {"1.0.0+build.7", "1.0.0", 0},
        {"2", "1.99.99", 1},
    };
    for (const Case &c : cases) {
        // The result has to be exactly -1, 0 or 1, not just a number with the right sign.
        EXPECT_EQ(ApplicationUpdate::compareVersions(QString::fromUtf8(c.a), QString::fromUtf8(c.b)), c.order)
            << c.a << " vs " << c.b;
        EXPECT_EQ(ApplicationUpdate::compareVersions(QString::fromUtf8(c.b), QString::fromUtf8(c.a)), -c.order)
            << c.b << " vs " << c.a;
    }
    EXPECT_TRUE(ApplicationUpdate::isNewer(QStringLiteral("1.0.3"), QStringLiteral("1.0.2")));
    EXPECT_FALSE(ApplicationUpdate::isNewer(QStringLiteral("1.0.2"), QStringLiteral("1.0.2")));

    // Empty parts, letters among the numbers and a leading "v" are refused. The last entry has
    // spaces around it: they are ignored when a valid version is read, but the error message
    // quotes the text as it was given.
    for (const char *bad : {"v1.2.3", "1..2", "1.2.x", "1.0.0-", "1.0.0-a..b", "-1.0", " v2 "}) {
        try {
            SemanticVersion::parse(QString::fromUtf8(bad));
            // Reached only when parse returns, so a bad version that is accepted fails the test
            // and does not pass in silence.
            ADD_FAILURE() << bad << " parsed";
        } catch (const FormatError &error) {
            EXPECT_EQ(error.message(), QStringLiteral("Invalid semantic version: ") + QString::fromUtf8(bad));
        }
    }
}

TEST(ApplicationEdition, ParsesOnlyUsableAnswers)
{
    const auto parse = [](int status, const char *body) { return parseApplicationEdition(status, body); };
    // Carries the odd but accepted forms in one answer: spaces around the version and the address,
    // 1 in place of true, an uppercase digest, and two package lists that disagree.
    const char *good = R"({"code":200,"data":{"code":" 1.0.3 ","download_url":" http://h/p.zip ","changes":"Fixes",
        "forced":1,"sha256":" ABCDEF ","packages_latest":{"remote":"2.1.0","n":3},"packages":{"remote":"9"}}})";
    const std::optional<ApplicationEdition> edition = parse(200, good);
    ASSERT_TRUE(edition);
    EXPECT_EQ(edition->version, QStringLiteral("1.0.3"));
    EXPECT_EQ(edition->downloadUrl, QStringLiteral("http://h/p.zip"));
    EXPECT_EQ(edition->changes, QStringLiteral("Fixes"));
    EXPECT_TRUE(edition->forced);
    EXPECT_EQ(edition->sha256, QStringLiteral("abcdef"));
    // The list in "packages_latest" wins, so remote is 2.1.0 and not 9. The entry "n" is dropped
    // because its value is a number and not a string.
    EXPECT_EQ(edition->packages, (QMap<QString, QString>{{QStringLiteral("remote"), QStringLiteral("2.1.0")}}));

    // The least an answer needs is a version and an address; changes and sha256 stay empty. Here
    // "packages" is read, as there is no "packages_latest".
    const auto plain = parse(
        200, R"({"code":200,"data":{"code":"1.0.3","download_url":"u","forced":"true","packages":{"remote":"3"}}})");
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->forced) << "only true or 1 force";
    EXPECT_TRUE(plain->changes.isEmpty());
    EXPECT_TRUE(plain->sha256.isEmpty());
    EXPECT_EQ(plain->packages.value(QStringLiteral("remote")), QStringLiteral("3"));

    // The first row is the good body under status 500, so the status alone decides it. The others
    // break the JSON, its shape, the answer's code, or one of the two required fields: a blank
    // version, a missing address, and a version given as the number 103.
    for (const auto &[status, body] :
         std::vector<std::pair<int, const char *>>{{500, good},
                                                   {200, "<html>not json</html>"},
                                                   {200, "[]"},
                                                   {200, R"({"code":"200","data":{"code":"1","download_url":"u"}})"},
                                                   {200, R"({"code":404,"data":{"code":"1","download_url":"u"}})"},
                                                   {200, R"({"code":200,"data":"x"})"},
                                                   {200, R"({"code":200,"data":{"code":"  ","download_url":"u"}})"},
                                                   {200, R"({"code":200,"data":{"code":"1.0.3"}})"},
                                                   {200, R"({"code":200,"data":{"code":103,"download_url":"u"}})"}})
        EXPECT_FALSE(parse(status, body)) << status << " " << body;
}

TEST(ApplicationUpdate, AppliesNewerEditionsAndForcedOnesThatDiffer)
{
    // The table below is written around 1.0.2. When the running version changes, this stops the
    // test before the rows give misleading failures.
    ASSERT_EQ(QString::fromLatin1(ApplicationUpdate::kRunningVersion), QStringLiteral("1.0.2"));
    struct Case {
        const char *version;
        bool forced, applies;
    };
    // Forced does not mean always: 1.0.2 forced is the running version and is not applied, which
    // keeps an updated Console from installing the same edition again. Forced 1.0.1 is applied
    // although it is older, so a forced edition can also go back. 1.0.3-beta is newer than 1.0.2,
    // while 1.0.2-beta is older.
    for (const Case &c : {Case{"1.0.3", false, true}, Case{"1.0.2", false, false}, Case{"1.0.2", true, false},
                          Case{"1.0.1", false, false}, Case{"1.0.1", true, true}, Case{"1.0.3-beta", false, true},
                          Case{"1.0.2-beta", false, false}}) {
        ApplicationEdition edition;
        edition.version = QString::fromUtf8(c.version);
        edition.forced = c.forced;
        EXPECT_EQ(ApplicationUpdate::shouldApply(edition), c.applies) << c.version << " forced=" << c.forced;
    }
}

// Points the process-wide application host at a loopback cloud for the length of a case. Fixtures
// that derive from this one and override SetUp have to call it, or their requests go to the
// previous host.
class CloudTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        previousHost = cloudApplicationHost();
        setCloudApplicationHost(QStringLiteral("http://127.0.0.1:%1").arg(cloud.port()));
    }
    void TearDown() override { setCloudApplicationHost(previousHost); }

    gptest::FakeCloud cloud;
    QString previousHost;
};

TEST_F(CloudTest, QueriesTheLatestEditionAndThePackageVersion)
{
    cloud.reply("/api/application/client/edition/",
                {200, {}, R"({"code":200,"data":{"code":"1.0.3","download_url":"http://x/p"}})"});
    const std::optional<ApplicationEdition> latest = runTask(ApplicationUpdate::latest());
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->version, QStringLiteral("1.0.3"));
    const auto asked = cloud.requests("/api/application/client/edition/");
    ASSERT_EQ(asked.size(), 1u);
    // The whole query is compared, so a renamed, added or reordered parameter fails.
    EXPECT_EQ(asked[0].query, "name=glimmerpane&client=windows");

    cloud.reply("/api/application/client/package/",
                {200, {}, R"({"code":200,"data":{"code":"2.0.0","download_url":"http://x/r"}})"});
    const std::optional<ApplicationEdition> package = runTask(ApplicationUpdate::package(QStringLiteral("2.0.0")));
    ASSERT_TRUE(package);
    const auto packageAsked = cloud.requests("/api/application/client/package/");
    ASSERT_EQ(packageAsked.size(), 1u);
    // The caller passes just the version; the package name "remote" is filled in by the function.
    EXPECT_EQ(packageAsked[0].query, "name=glimmerpane&client=windows&package=remote&code=2.0.0");

    // An answer that is not JSON, and a cloud that is gone, give nothing.
    cloud.reply("/api/application/client/edition/", {200, {}, "Service Unavailable"});
    EXPECT_FALSE(runTask(ApplicationUpdate::latest()));
    // The earlier reply was an answer that could not be read. Here the connection itself fails,
    // and the caller gets the same empty result and no exception.
    setCloudApplicationHost(QStringLiteral("http://127.0.0.1:9"));
    EXPECT_FALSE(runTask(ApplicationUpdate::latest()));
}

TEST_F(CloudTest, TheRemotePackageRidesOnTheRoad)
{
    // Has to come first: it links RemotePkg's updateRoad to the cloud queries that the calls below
    // go through.
    connectRemotePackageRoad();
    cloud.reply("/api/application/client/edition/",
                {200, {}, R"({"code":200,"data":{"code":"1.0.2","download_url":"u","packages":{"remote":"2.1.0"}}})"});
    // The application's own version equals the running one here. The package version is still
    // reported, so the two update independently.
    EXPECT_EQ(runTask(RemotePkg::updateRoad.latestVersion()), std::optional<QString>(QStringLiteral("2.1.0")));
    cloud.reply("/api/application/client/package/",
                {200, {}, R"({"code":200,"data":{"code":"2.1.0","download_url":"http://x/r.zip","sha256":"AB"}})"});
    const std::optional<RemotePkgEdition> package = runTask(RemotePkg::updateRoad.package(QStringLiteral("2.1.0")));
    ASSERT_TRUE(package);
    EXPECT_EQ(package->version, QStringLiteral("2.1.0"));
    EXPECT_EQ(package->downloadUrl, QStringLiteral("http://x/r.zip"));
    // The digest is given as "AB" and arrives in lowercase, as in the application's edition.
    EXPECT_EQ(package->sha256, QStringLiteral("ab"));
    EXPECT_EQ(cloud.requests("/api/application/client/package/").at(0).param("code"), "2.1.0");
    // Suffixes count here too: a release candidate is older than its release.
    EXPECT_EQ(RemotePkg::compareVersions(QStringLiteral("1.0.0-rc.1"), QStringLiteral("1.0.0")), -1);

    cloud.reply("/api/application/client/edition/",
                {200, {}, R"({"code":200,"data":{"code":"1.0.2","download_url":"u"}})"});
    EXPECT_FALSE(runTask(RemotePkg::updateRoad.latestVersion())) << "an edition that names no package";
}

// A package with the install tree's layout; extra entries are added by the case.
std::vector<ArchiveEntry> layout()
{
    // Each content says which file it belongs to, so a test can tell what landed under a path.
    // Cases that expect a package to be accepted need these files; the refusal cases leave one out
    // or add to them.
    return {{"Glimmerpane", "launcher"},
            {"console/Console", "console"},
            {"console/Area", "area"},
            {"console/libmorvane_device.so", "library"},
            {"renderer/Renderer", "renderer"}};
}

// Adds a package served over HTTP and an updater that works inside the temporary home, so what a
// failed download leaves behind can be listed.
class StagingTest : public CloudTest {
protected:
    void SetUp() override
    {
        CloudTest::SetUp();
        RunLog::reset();
        RunLog::init();
        QDir().mkpath(home.path(QStringLiteral("tmp")));
        // The folder holds nothing but this updater's work, so leftInTemp() can expect it to be
        // empty after a refusal.
        ota.tempRoot = home.path(QStringLiteral("tmp"));
    }

    // Serves the archive of these entries at /pkg; its digest.
    QString serve(const std::vector<ArchiveEntry> &entries, int cutTo = -1)
    {
        const QString file = home.path(QStringLiteral("package.zip"));
        // A case may serve several packages in turn under the same file name.
        QFile::remove(file);
        ArchiveWriter writer(file);
        for (const ArchiveEntry &entry : entries)
            writer.add(entry);
        // Closing completes the zip, so it has to come before the bytes are read. EXPECT is used
        // because ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(writer.close());
        QByteArray bytes = gp::test::readAll(file);
        // Cut before the digest is taken, so the digest fits the shortened bytes. The package then
        // passes the digest check and is refused because it cannot be unpacked.
        if (cutTo >= 0)
            bytes.truncate(cutTo);
        cloud.reply("/pkg", {200, {{"Content-Type", "application/zip"}}, bytes.toStdString()});
        return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/pkg").arg(cloud.port()); }
    QStringList leftInTemp() const { return QDir(ota.tempRoot).entryList(QDir::AllEntries | QDir::NoDotAndDotDot); }
    static QString devLog()
    {
        // The log file is named after the current day. The text is used to explain a failed check,
        // so a missing file gives an empty string.
        QFile file(RunLog::folder() + QStringLiteral("/dev-") + RunLog::_dayOf(QDateTime::currentDateTime())
                   + QStringLiteral(".log"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    TempHome home;
    OtaUpdater ota;
};

TEST_F(StagingTest, StagesAVerifiedPackageWithItsProgramsExecutable)
{
    std::vector<ArchiveEntry> entries = layout();
    // A link that stays inside the package is allowed; this one points to a file in its own
    // folder.
    entries.push_back({"renderer/self", "", "Renderer"});
    const QString digest = serve(entries);
    // The digest is passed in uppercase on purpose: the comparison must not depend on the case of
    // the letters.
    const std::optional<QString> staged = runTask(ota.downloadAndStage(url(), digest.toUpper()), 15000);
    ASSERT_TRUE(staged) << devLog().toStdString();
    EXPECT_EQ(QFileInfo(*staged).fileName(), QStringLiteral("staged"));
    EXPECT_TRUE(QFileInfo(*staged).path().startsWith(ota.tempRoot + QStringLiteral("/glimmerpane_ota_")));
    // In Qt's permission flags 0x0070 is the group and 0x0007 is everyone else, so neither may
    // have any right on the folder.
    EXPECT_EQ(QFileInfo(QFileInfo(*staged).path()).permissions() & 0x0077, 0) << "the work folder is private";
    // The archive stores its files as 0644, so the right to execute can only come from the staging
    // step. It is given to the required programs and not to the library checked next.
    for (const QString &program : OtaUpdater::kRequiredFiles)
        EXPECT_TRUE(QFileInfo(*staged + u'/' + program).isExecutable()) << program.toStdString();
    EXPECT_FALSE(QFileInfo(*staged + QStringLiteral("/console/libmorvane_device.so")).isExecutable());
    EXPECT_EQ(gp::test::readAll(*staged + QStringLiteral("/console/Console")), QByteArray("console"));
    // symLinkTarget() gives an absolute path, so the relative "Renderer" shows up here as a path
    // inside the staged folder.
    EXPECT_EQ(QFileInfo(*staged + QStringLiteral("/renderer/self")).symLinkTarget(),
              *staged + QStringLiteral("/renderer/Renderer"));
    EXPECT_TRUE(gp::test::devLogHas(QStringLiteral("[OTA] download ") + url()));
    EXPECT_TRUE(gp::test::devLogHas(QStringLiteral("[OTA] extract ")));
}

TEST_F(StagingTest, RefusesBadPackagesAndLeavesNothingBehind)
{
    struct Case {
        const char *name;
        std::vector<ArchiveEntry> extra;
        const char *drop; // a layout file left out
        const char *sha;  // replaces the real digest when set
        int cutTo;        // truncates the served archive
        int status;       // served instead of the archive when not 200
        const char *logged;
    };
    // Apart from the field a row is about, the package is good, so the logged text shows which
    // check refused it. A null sha means the real digest is passed, -1 serves the archive uncut,
    // and 200 leaves the served archive in place.
    const std::vector<Case> cases = {
        {"wrong sha256", {}, nullptr, "00ff", -1, 200, "[OTA] sha256 mismatch"},
        {"no sha256", {}, nullptr, "", -1, 200, "[OTA] package refused: no sha256 given"},
        {"truncated", {}, nullptr, nullptr, 300, 200, "[OTA] download/stage failed: "},
        {"parent path", {{"../x", "evil"}}, nullptr, nullptr, -1, 200, "entry refused: ../x"},
        {"nested parent path",
         {{"console/../../x", "evil"}},
         nullptr,
         nullptr,
         -1,
         200,
         "entry refused: console/../../x"},
        {"absolute path",
         {{"/tmp/gp-update-test-x", "evil"}},
         nullptr,
         nullptr,
         -1,
         200,
         "entry refused: /tmp/gp-update-test-x"},
        {"absolute symlink",
         {{"console/passwd", "", "/etc/passwd"}},
         nullptr,
         nullptr,
         -1,
         200,
         "link refused: console/passwd -> /etc/passwd"},
        {"escaping symlink",
         {{"console/up", "", "../../x"}},
         nullptr,
         nullptr,
         -1,
         200,
         "link refused: console/up -> ../../x"},
        {"missing program", {}, "renderer/Renderer", nullptr, -1, 200, "[OTA] bad package: renderer/Renderer missing"},
        {"legacy file",
         {{"renderer/Area", "old"}},
         nullptr,
         nullptr,
         -1,
         200,
         "[OTA] bad package: legacy renderer/Area"},
        {"not found", {}, nullptr, nullptr, -1, 404, "[OTA] http 404"},
    };
    for (const Case &c : cases) {
        // Names the row in each failure message, since the checks below are shared by all rows.
        SCOPED_TRACE(c.name);
        std::vector<ArchiveEntry> entries;
        for (const ArchiveEntry &entry : layout())
            if (!c.drop || entry.path != c.drop)
                entries.push_back(entry);
        entries.insert(entries.end(), c.extra.begin(), c.extra.end());
        // Called even when another status follows, because it also gives the digest to pass on.
        const QString digest = serve(entries, c.cutTo);
        if (c.status != 200)
            cloud.reply("/pkg", {c.status, {}, "{}"});
        const QString sha = c.sha ? QString::fromUtf8(c.sha) : digest;
        EXPECT_FALSE(runTask(ota.downloadAndStage(url(), sha), 15000));
        // The log is not cleared between rows, so a row needs a text that no earlier row has
        // written, or it could pass on an old line.
        EXPECT_TRUE(gp::test::devLogHas(QString::fromUtf8(c.logged))) << devLog().toStdString();
        // Checked after each row and not once at the end, so the row that left something behind is
        // the one that fails.
        EXPECT_EQ(leftInTemp(), QStringList()) << "the refused package's folder is removed";
        EXPECT_FALSE(QFileInfo::exists(home.path(QStringLiteral("tmp/../x"))));
        EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/tmp/gp-update-test-x")));
    }
}

TEST_F(StagingTest, EndsAStalledOrOversizedDownload)
{
    // The head arrives, then the body stops.
    gptest::LoopbackServer stalling([](gptest::PeerConnection &c) {
        // The request is read first, so the client is waiting for the answer when the head
        // arrives.
        c.read_http_request();
        // Promises 100000 bytes and sends 11, so the client has reason to keep waiting.
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nfirst bytes");
        // Keeps the connection open. If it were closed here, the download would end as a broken
        // transfer and the deadline would not be tested.
        c.wait_closed(30000);
    });
    ota.limits.deadlineMs = 1500;
    QElapsedTimer clock;
    clock.start();
    // The digest is never compared, as the download does not finish.
    EXPECT_FALSE(runTask(
        ota.downloadAndStage(QStringLiteral("http://127.0.0.1:%1/pkg").arg(stalling.port()), QStringLiteral("00")),
        10000));
    // Well above the 1.5 s deadline to allow for a slow machine, and well below the 30 s for which
    // the server holds the connection.
    EXPECT_LT(clock.elapsed(), 8000);
    EXPECT_TRUE(gp::test::devLogHas(QStringLiteral("download not finished within 1500 ms")));

    // Goes back to the default limits first, so the short deadline does not end the next download.
    ota.limits = {};
    // The zip headers of the five entries alone take more than 64 bytes.
    ota.limits.maxBytes = 64;
    // The digest is the right one, so the size is the one reason left to refuse the package.
    const QString digest = serve(layout());
    EXPECT_FALSE(runTask(ota.downloadAndStage(url(), digest), 10000));
    EXPECT_TRUE(gp::test::devLogHas(QStringLiteral("too large")));
    // Looks at the folder after both downloads, so it covers the stalled one as well.
    EXPECT_EQ(leftInTemp(), QStringList());
}

// The updater script on a temporary install: a fake launcher notes that it ran.
class UpdaterScriptTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The updater gets its own install, launcher, log and temporary folders, so the script
        // never works on a real installation. The paths are set before the folders are made and
        // before makePrivateFolder() needs the temporary root.
        ota.tempRoot = home.path(QStringLiteral("tmp"));
        ota.installRoot = home.path(QStringLiteral("install"));
        ota.launcherPath = ota.installRoot + QStringLiteral("/Glimmerpane");
        ota.logFolder = home.path(QStringLiteral("logs"));
        for (const QString &folder : {ota.tempRoot, ota.installRoot + QStringLiteral("/console"), ota.logFolder})
            QDir().mkpath(folder);
        write(ota.installRoot + QStringLiteral("/console/Console"), "A");
        write(ota.installRoot + QStringLiteral("/console/Area"), "area A");
        // Writes its mark next to itself, found through the path it was started with, so the mark
        // appears in whichever install folder is used.
        write(ota.launcherPath, "#!/bin/sh\necho launched >\"$(dirname \"$0\")/launched\"\n");
        QFile::setPermissions(ota.launcherPath,
                              QFileDevice::ReadOwner | QFileDevice::ExeOwner | QFileDevice::WriteOwner);

        // Made by the updater itself, so the staged tree lies in the same kind of folder as after
        // a real download and the script's clean-up can be checked.
        work = ota.makePrivateFolder(QStringLiteral("glimmerpane_ota_"));
        staged = work + QStringLiteral("/staged");
        QDir().mkpath(staged + QStringLiteral("/console"));
        // The old file holds "A" and the new one "B", so one read tells which is installed.
        write(staged + QStringLiteral("/console/Console"), "B");
        write(staged + QStringLiteral("/console/Area"), "area B");
    }
    static void write(const QString &path, const QByteArray &bytes)
    {
        QFile file(path);
        // ASSERT leaves just this helper, not the case that called it; the failure is still
        // recorded.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }
    // The script names its log after the process it waits for, so the pid given to
    // applyAndRestart() is needed to find it.
    QString log(qint64 pid) const
    {
        return QString::fromUtf8(
            gp::test::readAll(ota.logFolder + QStringLiteral("/glimmerpane_updater_%1.log").arg(pid)));
    }
    // The mark is looked up under the current installRoot, so a case that moves the install has to
    // update that field.
    bool launched() const { return QFileInfo::exists(ota.installRoot + QStringLiteral("/launched")); }
    QStringList leftInTemp() const { return QDir(ota.tempRoot).entryList(QDir::AllEntries | QDir::NoDotAndDotDot); }

    TempHome home;
    OtaUpdater ota;
    QString work, staged;
};

TEST_F(UpdaterScriptTest, WaitsForTheConsoleThenInstallsAndStartsTheLauncher)
{
    QProcess console;
    // A sleeping process takes the place of the running Console; the script just needs a pid that
    // stays alive.
    console.start(QStringLiteral("sleep"), {QStringLiteral("30")});
    ASSERT_TRUE(console.waitForStarted());
    runTask(ota.applyAndRestart(staged, console.processId()));
    // Gives the script time to go wrong: without the pause the checks below could pass before it
    // had even started.
    gp::test::processEventsFor(300);
    EXPECT_EQ(gp::test::readAll(ota.installRoot + QStringLiteral("/console/Console")), QByteArray("A"))
        << "nothing is replaced while the Console runs";
    EXPECT_FALSE(launched());

    // Read before the process ends, because QProcess reports 0 afterwards and the log could not be
    // found.
    const qint64 pid = console.processId();
    console.kill();
    // Also collects the ended child. Until then its pid stays in the process table as a zombie.
    console.waitForFinished();
    // Waits for both marks of the end: the launcher has run and the temporary folders are gone.
    // The installed files are read after that, when the script has no more work on them.
    ASSERT_TRUE(waitUntil([&] { return launched() && leftInTemp().isEmpty(); }, 15000)) << log(pid).toStdString();
    EXPECT_EQ(gp::test::readAll(ota.installRoot + QStringLiteral("/console/Console")), QByteArray("B"));
    EXPECT_EQ(gp::test::readAll(ota.installRoot + QStringLiteral("/console/Area")), QByteArray("area B"));
    EXPECT_TRUE(log(pid).contains(QStringLiteral("[UPDATER] installed")));
}

TEST_F(UpdaterScriptTest, PutsTheOldFilesBackWhenTheCopyFailsAndStillStartsTheLauncher)
{
    // A folder where the package has a file: the copy cannot replace it.
    QFile::remove(ota.installRoot + QStringLiteral("/console/Area"));
    // The folder is given content so that it cannot be taken for an empty one and simply removed.
    QDir().mkpath(ota.installRoot + QStringLiteral("/console/Area/keep"));
    // Stands for a Console that has already ended; the test counts on no process having this pid.
    const qint64 endedPid = 999999;
    runTask(ota.applyAndRestart(staged, endedPid));
    // The same end as after a good update: the launcher starts and the temporary folders go, so a
    // failed copy does not leave the device without a Console.
    ASSERT_TRUE(waitUntil([&] { return launched() && leftInTemp().isEmpty(); }, 15000)) << log(endedPid).toStdString();
    EXPECT_TRUE(log(endedPid).contains(QStringLiteral("copy failed, putting the old files back")));
    // "A" shows that the old program is in place after the failure, not a mix of both editions.
    EXPECT_EQ(gp::test::readAll(ota.installRoot + QStringLiteral("/console/Console")), QByteArray("A"));
    EXPECT_TRUE(QFileInfo(ota.installRoot + QStringLiteral("/console/Area/keep")).isDir());
}

TEST_F(UpdaterScriptTest, QuotesPathsWithSpacesAndShellCharacters)
{
    // A space would split the path, the $( ) would run a command, and the single quotes would end
    // a string quoted in the simplest way. If the shell ran the command, a file named "pwned"
    // would appear.
    const QString odd = home.path(QStringLiteral("install $(touch pwned) 'x'"));
    // Moves the whole install made in SetUp, fake launcher included, so the script has real files
    // to work on under the odd name.
    ASSERT_TRUE(QDir().rename(ota.installRoot, odd));
    ota.installRoot = odd;
    ota.launcherPath = odd + QStringLiteral("/Glimmerpane");
    runTask(ota.applyAndRestart(staged, 999999));
    ASSERT_TRUE(waitUntil([&] { return launched() && leftInTemp().isEmpty(); }, 15000)) << log(999999).toStdString();
    EXPECT_EQ(gp::test::readAll(odd + QStringLiteral("/console/Console")), QByteArray("B"));
    // A relative "touch" writes into the working folder of the script, so the test's own folder
    // and the home are both looked at.
    EXPECT_FALSE(QFileInfo::exists(QDir::current().filePath(QStringLiteral("pwned"))));
    EXPECT_FALSE(QFileInfo::exists(home.path(QStringLiteral("pwned"))));
}

// Runs the updater with callbacks that just record: log lines, requests to close, and exit codes.
// The test process therefore survives an update that would end the Console. The updater has an
// OtaUpdater of its own, separate from the fixture's.
class UpdaterTest : public StagingTest {
protected:
    // The close step is a coroutine that finishes at once. The callbacks use members declared
    // further down, which is fine because they run only after the fixture is fully built.
    ApplicationUpdater updater{{[this](const QString &line) { lines.append(line); },
                                [this]() -> QCoro::Task<> {
                                    ++closes;
                                    co_return;
                                },
                                [this](int code) { exits.append(code); }}};
    QStringList lines;
    int closes = 0;
    QList<int> exits;
};

TEST_F(UpdaterTest, KeepsAnApplicableEditionPendingAndPresentsIt)
{
    QList<QString> presented;
    // Set before the first check, since the hook is called during check() and not afterwards.
    updater.updateHook = [&](const ApplicationEdition &edition) { presented.append(edition.version); };
    cloud.reply("/api/application/client/edition/",
                {200, {}, R"({"code":200,"data":{"code":"1.0.3","download_url":"http://x/p","forced":true}})"});
    const std::optional<ApplicationEdition> found = runTask(updater.check());
    ASSERT_TRUE(found);
    // The hook ran once, with the same edition that check() returned.
    EXPECT_EQ(presented, QList<QString>{QStringLiteral("1.0.3")});
    EXPECT_TRUE(lines.contains(QStringLiteral("application update available: 1.0.3 (forced=true)")));

    // Nothing newer, or a version that cannot be read: nothing, and the pending edition stays.
    cloud.reply("/api/application/client/edition/",
                {200, {}, R"({"code":200,"data":{"code":"1.0.2","download_url":"http://x/p"}})"});
    EXPECT_FALSE(runTask(updater.check()));
    cloud.reply("/api/application/client/edition/",
                {200, {}, R"({"code":200,"data":{"code":"v1.0.3","download_url":"http://x/p"}})"});
    // The version has a leading "v" and cannot be parsed. The error does not leave check(): the
    // caller gets an empty result and the reason goes to the log.
    EXPECT_FALSE(runTask(updater.check()));
    EXPECT_TRUE(lines.contains(
        QStringLiteral("application update check failed: FormatException: Invalid semantic version: v1.0.3")));
    // Still 1.0.3 from the first check: neither an answer with nothing newer nor an unreadable one
    // clears an edition that is waiting.
    ASSERT_TRUE(updater.pending());
    EXPECT_EQ(updater.pending()->version, QStringLiteral("1.0.3"));
    // The two later checks did not call the hook again.
    EXPECT_EQ(presented.size(), 1);
}

TEST_F(UpdaterTest, AcceptingFailsWithoutAPendingEditionOrAValidPackage)
{
    // The updater's own OtaUpdater has to be pointed at the test's folder, or it would unpack into
    // its default place.
    updater.ota.tempRoot = ota.tempRoot;
    // EXPECT_THROW looks at the type alone, so the inner block reads the text and throws again for
    // the outer check.
    EXPECT_THROW(
        {
            try {
                runTask(updater.accept());
            } catch (const StateError &error) {
                EXPECT_EQ(error.text(), QStringLiteral("Bad state: no application update pending"));
                throw;
            }
        },
        StateError);

    // The archive is sound and its digest is right, but the required programs are missing, so it
    // fails at the last checks of staging and not at the download.
    const QString digest = serve({{"Glimmerpane", "only the launcher"}});
    cloud.reply("/api/application/client/edition/",
                {200,
                 {},
                 QStringLiteral(R"({"code":200,"data":{"code":"1.0.3","download_url":"%1","sha256":"%2"}})")
                     .arg(url(), digest)
                     .toStdString()});
    // Check looks at the edition and not at the package, so this succeeds and leaves it pending
    // for accept().
    ASSERT_TRUE(runTask(updater.check()));
    EXPECT_THROW(runTask(updater.accept(), 15000), StateError);
    // The failure is both thrown to the caller and written to the log, with the same text.
    EXPECT_TRUE(lines.contains(
        QStringLiteral("application update failed: Bad state: application update download or package invalid")));
    EXPECT_TRUE(updater.pending()) << "the edition stays pending";
    // Closing and exiting belong to a package that was staged. After a failure the Console keeps
    // running and the user can try again.
    EXPECT_EQ(closes, 0);
    EXPECT_TRUE(exits.isEmpty());
    // A failed accept keeps the edition; dismiss() is what drops it.
    updater.dismiss();
    EXPECT_FALSE(updater.pending());
}

} // namespace

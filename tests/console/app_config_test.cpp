/*
 * Checks how the console's settings are loaded from a JSON preference file, changed through
 * coroutine setters and written back. A test may first seed the file, then loads a config over a
 * store, calls setters and compares three things: the fields in memory, the file parsed afresh
 * without the store, and the number of change notifications. The config works on a raw pointer to
 * the store, so it must be destroyed first. Time comes from a manual clock, which makes
 * timestamps, expiry times and the log file's name exact.
 */
#include "core/settings/app_config.h"
#include "base/clock.h"
#include "base/failure.h"
#include "core/content/media_cache.h"
#include "base/run_log.h"
#include "l10n/s.h"
#include "platform/preference_store.h"
#include "qt_test_support.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <sys/stat.h>

using namespace gp::test;

namespace {

// Owns everything a test needs. Loading is left to the tests, because many have to put a file in
// place before the config reads it.
class AppConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        RunLog::reset();
        RunLog::init();
        // The date matters beyond timestamps: devLog() opens the log file named for this day.
        clock.setNow(QDateTime(QDate(2026, 6, 1), QTime(9, 30)));
    }
    void TearDown() override
    {
        // The config goes before the store it points to.
        config.reset();
        store.reset();
        RunLog::reset();
        // This setting is static and load() changes it, so a test that picks English would
        // otherwise affect the next one.
        S::localeSetting = QStringLiteral("system");
    }

    QString prefsPath() const { return PreferenceStore::defaultFilePath(); }

    // Writes a preference file as an earlier run would have left it (keys without the prefix).
    void seed(const QJsonObject &values)
    {
        QJsonObject prefixed;
        // Tests write short keys, and the file gets the full ones: "mode" becomes "tessary.mode".
        for (auto it = values.begin(); it != values.end(); ++it)
            prefixed.insert(QStringLiteral("tessary.") + it.key(), it.value());
        QDir().mkpath(QFileInfo(prefsPath()).absolutePath());
        QFile f(prefsPath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // The content reaches the disk when f is destroyed at the end of this function, so load()
        // can read it straight afterwards.
        f.write(QJsonDocument(prefixed).toJson());
    }

    // Builds a new store and a config on top of it, without loading. To reopen within a test,
    // reset config and then store first: the assignment to store deletes the old one, which the
    // old config would still point to.
    AppConfig &open()
    {
        store = std::make_unique<PreferenceStore>(prefsPath());
        config = std::make_unique<AppConfig>(store.get());
        // The counter is not cleared on reopening. A test that wants to count from a certain point
        // sets it to zero itself.
        QObject::connect(config.get(), &AppConfig::changed, [this] { ++notifications; });
        return *config;
    }

    // load() itself emits one notification, so the counter stands at one when a fresh test gets
    // the config back.
    AppConfig &load()
    {
        open();
        runTask(config->load());
        return *config;
    }

    // The file as it is on disk, keys without the prefix.
    QJsonObject onDisk() const
    {
        // Parses the file directly instead of asking the store, so a value that is only pending in
        // memory does not pass for a stored one. A missing file gives an empty object.
        QFile f(prefsPath());
        if (!f.open(QIODevice::ReadOnly))
            return {};
        QJsonObject out;
        const QJsonObject raw = QJsonDocument::fromJson(f.readAll()).object();
        for (auto it = raw.begin(); it != raw.end(); ++it)
            out.insert(it.key().mid(int(qstrlen("tessary."))), it.value());
        return out;
    }

    QStringList devLog() const
    {
        QFile f(RunLog::folder() + QStringLiteral("/dev-20260601.log"));
        if (!f.open(QIODevice::ReadOnly))
            return {};
        QStringList out;
        for (const QString &line : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            out << line.mid(24);
        return out;
    }

    TempHome home;
    ManualClock clock;
    // Declared after the clock it refers to, so it is destroyed before it.
    ScopedClock scope{clock};
    std::unique_ptr<PreferenceStore> store;
    std::unique_ptr<AppConfig> config;
    int notifications = 0;
};

unsigned modeOf(const QString &path)
{
    struct stat st {};
    // Zero for a path that cannot be read never equals the modes the tests expect, so a missing
    // file fails the comparison.
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

} // namespace

TEST_F(AppConfigTest, FirstStartCreatesOnlyTheCodesPrivatelyAndNotifiesOnce)
{
    AppConfig &c = load();

    EXPECT_EQ(c.layout, AreaLayout::defaultLayout());
    EXPECT_EQ(c.layout.effectiveDefault(), std::optional<QString>(QStringLiteral("a1")));
    // The pattern allows no leading zero, so a generated code lies between 100000 and 999999.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[1-9][0-9]{5}$")).match(c.controlCode).hasMatch())
        << c.controlCode.toStdString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(c.agentToken).hasMatch())
        << c.agentToken.toStdString();
    EXPECT_TRUE(c.contents.empty());
    EXPECT_EQ(c.speechVolume, 60);
    EXPECT_EQ(c.bgmDuck, QStringLiteral("20"));
    EXPECT_TRUE(c.cacheEnabled);
    EXPECT_EQ(S::localeSetting, QStringLiteral("system"));
    EXPECT_EQ(notifications, 1);

    const QJsonObject disk = onDisk();
    // Defaults such as the volume of 60 stay in memory only. QJsonObject lists its keys sorted,
    // hence the alphabetical order here.
    EXPECT_EQ(disk.keys(), (QStringList{"agentToken", "controlCode"})) << "nothing else is written";
    EXPECT_EQ(disk.value("controlCode").toString(), c.controlCode);
    EXPECT_EQ(disk.value("agentToken").toString(), c.agentToken);
    EXPECT_EQ(modeOf(prefsPath()), 0600u);
    EXPECT_EQ(modeOf(QFileInfo(prefsPath()).absolutePath()), 0700u);
    EXPECT_EQ(prefsPath(), home.path("config/Morvane/Glimmerpane/ui_preferences.json"));
    EXPECT_FALSE(QFile::exists(prefsPath() + ".tmp"));
    EXPECT_TRUE(devLog().filter("[CFG] persist").isEmpty()) << "generated codes are written without a persist line";
}

TEST_F(AppConfigTest, LoadTakesStoredValuesAndToleratesDamagedOrMistypedOnes)
{
    // Structured settings are JSON texts inside JSON strings, so each can be damaged without
    // harming the file around it. The good values beside the bad ones show that one bad entry does
    // not spoil its neighbours.
    seed(
        {{"layout",
          R"({"areas":[{"name":"left","x":0,"y":0,"w":0.5,"h":1},{"name":"right","x":0.5,"y":0,"w":0.5,"h":1}],"default":"right"})"},
         {"locale", "en"},
         {"mode", "screen"},
         {"mv.sys.brand_name", "Acme"},
         {"speechVolume", "loud"},
         {"speechRate", 1.5},
         {"bgmVolume", 30},
         {"controlCode", "246810"},
         {"agentToken", "0123456789abcdef0123456789abcdef"},
         {"agentPairCode", "111222"},
         {"agentPairExpires", 5},
         {"remoteLog", R"([{"id":"r1","name":"A","ts":1},7,{"id":"r2","name":"B","ts":2}])"},
         {"bannedRemotes", R"([123,"x",123])"},
         {"agentAllowedAreas", R"({"not":"an array"})"},
         {"cacheEnabled", false}});
    AppConfig &c = load();

    EXPECT_EQ(c.layout.areas.size(), 2);
    EXPECT_EQ(c.layout.effectiveDefault(), std::optional<QString>(QStringLiteral("right")));
    EXPECT_EQ(c.locale, QStringLiteral("en"));
    EXPECT_EQ(S::localeSetting, QStringLiteral("en"));
    EXPECT_FALSE(S::zh());
    EXPECT_EQ(c.mode, QStringLiteral("screen"));
    EXPECT_EQ(c.brandName, QStringLiteral("Acme"));
    EXPECT_EQ(c.speechVolume, 60) << "a text where a number belongs reads as the default";
    EXPECT_EQ(c.speechRate, 1.5);
    EXPECT_EQ(c.bgmVolume, 30);
    EXPECT_EQ(c.controlCode, QStringLiteral("246810"));
    EXPECT_EQ(c.agentToken, QStringLiteral("0123456789abcdef0123456789abcdef"));
    EXPECT_EQ(c.agentPairCode, QStringLiteral("111222")) << "kept even when expired";
    // Five milliseconds after the epoch is long past on the test's clock, and loading still does
    // not discard the code.
    EXPECT_EQ(c.agentPairExpires, 5);
    // The bare 7 between the two entries is no object and is dropped, while the order of the
    // others is kept.
    EXPECT_EQ(jsonText(c.remoteLog),
              QStringLiteral(R"([{"id":"r1","name":"A","ts":1},{"id":"r2","name":"B","ts":2}])"));
    // Numbers are turned into text and repeats are removed: 123, "x", 123 becomes "123", "x".
    EXPECT_EQ(c.bannedRemotes, (QStringList{"123", "x"}));
    // An object where an array belongs gives the empty list, which means that every area is
    // allowed.
    EXPECT_TRUE(c.agentAllowedAreas.isEmpty());
    EXPECT_FALSE(c.cacheEnabled);
    // Loading also passes the setting on to the media cache's static switch, so it takes effect
    // without a save.
    EXPECT_FALSE(MediaCache::enabled);
    // Besides testing the setter, this turns the static switch on again, which TearDown() does not
    // do.
    runTask(c.saveCacheEnabled(true));
    EXPECT_TRUE(MediaCache::enabled);
    EXPECT_TRUE(onDisk().value("cacheEnabled").toBool());
}

TEST_F(AppConfigTest, DamagedRemoteLogAlsoLeavesTheBannedListEmpty)
{
    // The banned list is valid by itself. It comes out empty because the log next to it cannot be
    // parsed.
    seed({{"remoteLog", "[{broken"}, {"bannedRemotes", R"(["a"])"}, {"controlCode", ""}});
    AppConfig &c = load();
    EXPECT_TRUE(c.remoteLog.empty());
    EXPECT_TRUE(c.bannedRemotes.isEmpty());
    EXPECT_EQ(c.controlCode.size(), 6) << "an empty stored code counts as missing";
    EXPECT_EQ(onDisk().value("controlCode").toString(), c.controlCode);
}

TEST_F(AppConfigTest, UnreadablePreferenceFileIsKeptAsideAndTheStartGoesOn)
{
    QDir().mkpath(QFileInfo(prefsPath()).absolutePath());
    QFile f(prefsPath());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The text breaks off inside a value, so the file as a whole is not valid JSON and no setting
    // can be taken from it.
    f.write("{\"tessary.mode\": \"scr");
    f.close();
    AppConfig &c = load();
    EXPECT_EQ(c.mode, QString());
    EXPECT_TRUE(QFile::exists(prefsPath() + ".damaged"));
    // A new file takes the place of the damaged one and holds just the freshly generated codes, as
    // on a first start.
    EXPECT_EQ(onDisk().keys(), (QStringList{"agentToken", "controlCode"}));
}

TEST_F(AppConfigTest, StoredContentsOfEarlierVersionsAreMigrated)
{
    // Used twice below: as a plain object among the saved parameters, and with its quotes escaped
    // inside the expected address.
    const QString P = QStringLiteral(R"({"url":"http://cdn/x.png","fit":"cover","dur":1.5,"n":3})");
    // The flag tells whether the migrated text must also be on disk, or whether the stored text
    // must stay exactly as seeded.
    struct Case {
        const char *name;
        QString contents;
        QString params;
        QString expected; // contents after the load
        bool rewritten;
    };
    const Case cases[] = {
        {"only a default entry moves to the default area", R"({"default":{"url":"https://a"}})", "{}",
         R"({"a1":{"url":"https://a"}})", true},
        {"a default entry beside the default area's own is dropped",
         R"({"default":{"url":"https://d"},"a1":{"url":"https://a"}})", "{}", R"({"a1":{"url":"https://a"}})", true},
        {"a loopback address becomes the content key of the first matching parameters",
         R"({"a1":{"url":"http://127.0.0.1:9000/plugin/x/","cache":0},"b":{"url":"https://b"}})",
         QStringLiteral(R"({"text_a10":{"t":1},"image_a1":)") + P + R"(,"video_a1":{"v":2}})",
         QStringLiteral(R"({"a1":{"url":"tpl://image/)") + QString(P).replace("\"", "\\\"")
             + R"("},"b":{"url":"https://b"}})",
         true},
        {"a loopback address without saved parameters stays", R"({"a1":{"url":"http://127.0.0.1:9000/p"}})",
         R"({"image_a10":{"t":1}})", R"({"a1":{"url":"http://127.0.0.1:9000/p"}})", false},
        {"members that are no objects are dropped", R"({"a1":"text","a2":{"url":"u"}})", "not json",
         R"({"a2":{"url":"u"}})", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both objects of the previous case are gone before its file is removed, so neither can
        // write to the path afterwards.
        config.reset();
        store.reset();
        QFile::remove(prefsPath());
        seed({{"contents", c.contents}, {"contentParams", c.params}});
        AppConfig &cfg = load();
        EXPECT_EQ(jsonText(cfg.contents), c.expected);
        if (c.rewritten)
            EXPECT_EQ(onDisk().value("contents").toString(), c.expected);
        else
            EXPECT_EQ(onDisk().value("contents").toString(), c.contents);
        EXPECT_EQ(notifications, 1);
        // The counter outlives the reopening, and each round is expected to add exactly one.
        notifications = 0;
    }
}

TEST_F(AppConfigTest, NumbersAreClampedBeforeTheyAreStored)
{
    AppConfig &c = load();
    // Speech rate is held to 0.5 to 2.0 and both volumes to 0 to 100, so 3.0 becomes 2.0, -5
    // becomes 0 and 250 becomes 100.
    runTask(c.saveSpeechRate(3.0));
    runTask(c.saveBgmVolume(-5));
    runTask(c.saveSpeechVolume(250));
    EXPECT_EQ(c.speechRate, 2.0);
    EXPECT_EQ(c.bgmVolume, 0);
    EXPECT_EQ(c.speechVolume, 100);
    runTask(c.saveSpeechRate(0.1));
    EXPECT_EQ(c.speechRate, 0.5);
    // NaN compares false with both limits, so a range check alone would let it through. It becomes
    // the normal rate of 1.0 instead.
    runTask(c.saveSpeechRate(std::nan("")));
    EXPECT_EQ(c.speechRate, 1.0);

    const QJsonObject disk = onDisk();
    EXPECT_EQ(disk.value("speechRate").toDouble(), 1.0);
    // The fallback of -1 tells a stored zero from a missing entry.
    EXPECT_EQ(disk.value("bgmVolume").toInt(-1), 0);
    EXPECT_EQ(disk.value("speechVolume").toInt(), 100);
    // Five saves give five lines. The pattern spans the whole line, so it also proves that a line
    // carries the setting's name and the duration but not the value.
    const QStringList persisted = devLog().filter(QRegularExpression(R"(^\[CFG\] persist \w+ \+\d+ms$)"));
    EXPECT_EQ(persisted.size(), 5) << devLog().join('\n').toStdString();
    EXPECT_TRUE(persisted.value(0).startsWith("[CFG] persist speechRate +"));
}

TEST_F(AppConfigTest, ControlCodeIsEmptyOrSixDigits)
{
    AppConfig &c = load();
    const QString before = c.controlCode;
    notifications = 0;
    // Three of these have six characters without being six digits, so a length check is not
    // enough. The ones with a space or a line break would also pass a lenient number conversion,
    // which ignores surrounding whitespace.
    for (const char *bad : {"12345", "abcdef", "1234567", " 12345", "12345\n"}) {
        EXPECT_FALSE(runTask(c.saveControlCode(QString::fromLatin1(bad)))) << bad;
        EXPECT_EQ(c.controlCode, before);
    }
    EXPECT_EQ(notifications, 0);
    EXPECT_EQ(onDisk().value("controlCode").toString(), before);

    // The empty text is accepted and switches the code off.
    EXPECT_TRUE(runTask(c.saveControlCode(QString())));
    EXPECT_FALSE(c.controlCodeEnabled());
    // The fallback "missing" would show if the entry had been removed. It has to be stored as an
    // empty text.
    EXPECT_EQ(onDisk().value("controlCode").toString("missing"), QString());
    // A chosen code may start with zeros, unlike a generated one, and keeps them because it is
    // stored as text.
    EXPECT_TRUE(runTask(c.saveControlCode(QStringLiteral("000123"))));
    EXPECT_EQ(onDisk().value("controlCode").toString(), QStringLiteral("000123"));
    runTask(c.regenerateControlCode());
    EXPECT_EQ(c.controlCode.size(), 6);
    EXPECT_EQ(onDisk().value("controlCode").toString(), c.controlCode);
    // One each for the empty code, "000123" and the regenerated one. The five refused codes added
    // none.
    EXPECT_EQ(notifications, 3);
}

TEST_F(AppConfigTest, RemoteLogKeepsFiftyNewestFirstWithoutDuplicates)
{
    AppConfig &c = load();
    // One entry more than the limit of fifty, so exactly one, "r1", has to drop out.
    for (int i = 1; i <= 51; ++i) {
        clock.advanceMs(1000);
        runTask(c.addRemoteLog(QStringLiteral("r%1").arg(i), QStringLiteral("Remote %1").arg(i)));
    }
    ASSERT_EQ(c.remoteLog.size(), 50u);
    EXPECT_EQ(c.remoteLog.front()["id"], "r51");
    EXPECT_EQ(c.remoteLog.back()["id"], "r2") << "the oldest entry goes";

    clock.advanceMs(5000);
    // "r10" is already listed: its old entry is removed and a new one with the new name and time
    // goes to the front, so the size stays at fifty.
    runTask(c.addRemoteLog(QStringLiteral("r10"), QStringLiteral("renamed")));
    ASSERT_EQ(c.remoteLog.size(), 50u);
    EXPECT_EQ(jsonText(c.remoteLog.front()),
              QStringLiteral(R"({"id":"r10","name":"renamed","ts":%1})").arg(clock.nowMs()));
    int r10 = 0;
    for (const Json &e : c.remoteLog)
        r10 += e["id"] == "r10";
    EXPECT_EQ(r10, 1);
    EXPECT_EQ(onDisk().value("remoteLog").toString(), jsonText(c.remoteLog));

    runTask(c.setRemoteBanned(QStringLiteral("r3"), true));
    runTask(c.setRemoteBanned(QStringLiteral("r4"), true));
    // Lifting one ban must leave the other in place, so only "r4" remains stored.
    runTask(c.setRemoteBanned(QStringLiteral("r3"), false));
    EXPECT_EQ(onDisk().value("bannedRemotes").toString(), QStringLiteral(R"(["r4"])"));
}

TEST_F(AppConfigTest, AllowedAreasNeverSilentlyForbidOtherAreas)
{
    AppConfig &c = load();
    // The config does not know which areas exist. It needs this list to spell out "every area"
    // once one is forbidden, and to notice when all are allowed again.
    const QStringList all{"a1", "a2", "a3"};
    struct Step {
        const char *area;
        bool allowed;
        QStringList expected;
    };
    // The steps build on one another, so their order matters. An empty list means no restriction:
    // forbidding "a2" turns it into "a1" and "a3", forbidding "a3" leaves "a1", and allowing both
    // again in turn leads back to the empty list.
    const Step steps[] = {
        {"a2", true, {}},            // already allowed: the set stays "every area"
        {"a2", false, {"a1", "a3"}}, // forbidding makes the others explicit
        {"a3", false, {"a1"}},
        {"a3", true, {"a1", "a3"}},
        {"a2", true, {}}, // every area allowed again
    };
    for (const Step &s : steps) {
        runTask(c.setAgentAreaAllowed(QString::fromLatin1(s.area), s.allowed, all));
        EXPECT_EQ(c.agentAllowedAreas, s.expected) << s.area << (s.allowed ? " allowed" : " forbidden");
        // A missing entry and a stored "[]" both parse to an empty list here, so the first step
        // passes whether or not it wrote anything.
        const QStringList stored =
            QJsonDocument::fromJson(onDisk().value("agentAllowedAreas").toString().toUtf8())
                    .array()
                    .toVariantList()
                    .isEmpty()
                ? QStringList()
                : QVariant(QJsonDocument::fromJson(onDisk().value("agentAllowedAreas").toString().toUtf8())
                               .array()
                               .toVariantList())
                      .toStringList();
        EXPECT_EQ(stored, s.expected);
        // Asks about each area by name as well, because an empty list has to answer yes for all of
        // them.
        for (const QString &a : all)
            EXPECT_EQ(c.agentAreaAllowed(a), s.expected.isEmpty() || s.expected.contains(a)) << a.toStdString();
    }
}

TEST_F(AppConfigTest, PairingCodeLastsTenMinutesAndIsRemovedWhenUsed)
{
    AppConfig &c = load();
    runTask(c.newAgentPairCode());
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9]{6}$")).match(c.agentPairCode).hasMatch());
    // Ten minutes are 600000 ms. The manual clock stands still during the call, so the sum can be
    // compared exactly.
    EXPECT_EQ(c.agentPairExpires, clock.nowMs() + 600000);
    EXPECT_EQ(onDisk().value("agentPairCode").toString(), c.agentPairCode);
    // JSON numbers are read as doubles, which hold a millisecond timestamp without loss.
    EXPECT_EQ(qint64(onDisk().value("agentPairExpires").toDouble()), c.agentPairExpires);

    runTask(c.consumeAgentPairCode());
    EXPECT_EQ(c.agentPairCode, QString());
    EXPECT_EQ(c.agentPairExpires, 0);
    // Both entries are removed from the file, not stored as an empty text and a zero.
    EXPECT_FALSE(onDisk().contains("agentPairCode"));
    EXPECT_FALSE(onDisk().contains("agentPairExpires"));

    const QString token = c.agentToken;
    runTask(c.resetAgentToken());
    EXPECT_NE(c.agentToken, token);
    EXPECT_EQ(onDisk().value("agentToken").toString(), c.agentToken);
}

TEST_F(AppConfigTest, QuickSettersInterleavedKeepEveryUpdate)
{
    AppConfig &c = load();
    // Started back to back: each one's change is in memory before the first write ends.
    std::vector<QCoro::Task<>> running;
    // A QCoro task starts running when it is called, not when it is awaited, so each setter has
    // gone as far as its first suspension before the next one begins.
    running.push_back(c.saveMode(QStringLiteral("screen")));
    running.push_back(c.saveLocale(QStringLiteral("zh")));
    running.push_back(c.saveOrientation(QStringLiteral("portrait")));
    running.push_back(c.saveAgentEnabled(true));
    running.push_back(c.saveBgmDuck(QStringLiteral("pause")));
    running.push_back(c.addRemoteLog(QStringLiteral("r1"), QStringLiteral("one")));
    for (auto &t : running)
        runTask(std::move(t));
    // One notification from load() and one from each of the six setters: overlapping writes do not
    // merge them.
    EXPECT_EQ(notifications, 1 + 6);

    // Reopening from the file shows that the last write did not carry an outdated copy lacking the
    // others' changes.
    config.reset();
    store.reset();
    AppConfig &again = load();
    EXPECT_EQ(again.mode, QStringLiteral("screen"));
    EXPECT_EQ(again.locale, QStringLiteral("zh"));
    EXPECT_EQ(again.orientation, QStringLiteral("portrait"));
    EXPECT_TRUE(again.agentEnabled);
    EXPECT_EQ(again.bgmDuck, QStringLiteral("pause"));
    EXPECT_EQ(again.remoteLog.size(), 1u);
}

TEST_F(AppConfigTest, FileStaysOwnerOnlyWhateverTheUmask)
{
    // With an empty mask the system removes no permission bits, so the modes below must come from
    // the code itself. The mask applies to the whole process and is restored before the checks.
    const mode_t old = ::umask(0);
    AppConfig &c = load();
    runTask(c.saveMode(QStringLiteral("remote")));
    ::umask(old);
    EXPECT_EQ(modeOf(prefsPath()), 0600u);
    EXPECT_EQ(modeOf(QFileInfo(prefsPath()).absolutePath()), 0700u);
    EXPECT_FALSE(QFile::exists(prefsPath() + ".tmp"));
}

TEST_F(AppConfigTest, FailedWriteReachesTheCallerWithoutANotification)
{
    AppConfig &c = load();
    // The preference folder turns into a plain file: no write can succeed, even as root.
    const QString folder = QFileInfo(prefsPath()).absolutePath();
    ASSERT_TRUE(QDir(folder).removeRecursively());
    // Creating a file or folder beneath a plain file fails whatever the user's rights are, which
    // removing permissions would not achieve for root.
    QFile blocker(folder);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    notifications = 0;

    EXPECT_THROW(runTask(c.saveMode(QStringLiteral("screen"))), Failure);
    EXPECT_EQ(c.mode, QString()) << "write-first setters keep the old value";
    EXPECT_THROW(runTask(c.saveAgentEnabled(true)), Failure);
    EXPECT_TRUE(c.agentEnabled) << "set-first setters keep the new value";
    EXPECT_EQ(notifications, 0);

    // Once the folder is back, the next write carries every change made meanwhile.
    ASSERT_TRUE(QFile::remove(folder));
    runTask(c.saveOrientation(QStringLiteral("landscape")));
    const QJsonObject disk = onDisk();
    // The config's own field stayed empty when this save threw, but the store had already taken
    // the value and writes it along with the next change.
    EXPECT_EQ(disk.value("mode").toString(), QStringLiteral("screen"));
    EXPECT_TRUE(disk.value("agentEnabled").toBool());
    EXPECT_EQ(disk.value("orientation").toString(), QStringLiteral("landscape"));
}

TEST_F(AppConfigTest, LocaleChangeReachesTheTextsBeforeListenersHearOfIt)
{
    AppConfig &c = load();
    // Starts as true, so the check after switching to English fails if the listener is never
    // called.
    bool zhSeenByListener = true;
    // Reads the language at the moment of the signal. Were the texts switched after it, the
    // listener would still see the old language and redraw with it.
    QObject::connect(&c, &AppConfig::changed, [&] { zhSeenByListener = S::zh(); });
    runTask(c.saveLocale(QStringLiteral("en")));
    EXPECT_FALSE(zhSeenByListener);
    EXPECT_EQ(S::cancel(), QStringLiteral("Cancel"));
    runTask(c.saveLocale(QStringLiteral("zh")));
    EXPECT_EQ(S::cancel(), QStringLiteral("取消"));
}

TEST(AppConfigCodes, GeneratedCodesHaveTheirFormAndVary)
{
    QSet<QString> codes, tokens;
    // 200 draws are enough to expose a constant or badly seeded generator.
    for (int i = 0; i < 200; ++i) {
        const QString code = AppConfig::_newControlCode();
        ASSERT_EQ(code.size(), 6);
        ASSERT_GE(code.toInt(), 100000);
        codes.insert(code);
        tokens.insert(AppConfig::_newAgentToken());
    }
    // With 900000 possible codes a repeat among 200 is rare but allowed, and this bound tolerates
    // up to nine of them.
    EXPECT_GT(codes.size(), 190);
    // Tokens have 32 hexadecimal digits, so even a single repeat would point to a broken source of
    // randomness.
    EXPECT_EQ(tokens.size(), 200);
}

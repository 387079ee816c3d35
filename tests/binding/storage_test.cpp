// The binding's own store: file mode and preference-store mode, first use, damaged files and
// durable private writes.
#include "binding/src/storage.h"
#include "platform/binding_preferences.h"
#include "platform/preference_store.h"
#include "qt_test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <map>
#include <sys/stat.h>

using gp::test::runTask;

namespace {

// A double kept wholly in a map, so tests can seed and inspect entries directly. Its setText()
// finishes without suspending and returns true, so a refused write seen in these tests comes from
// the storage itself.
class MemoryPreferences : public MvPreferenceStore {
public:
    QStringList keys() const override
    {
        QStringList all;
        for (const auto &[key, value] : entries)
            all << key;
        return all;
    }
    std::optional<QString> text(const QString &key) const override
    {
        auto it = entries.find(key);
        // An absent key gives nullopt and a stored empty text gives an empty string, so the two
        // stay distinguishable to the caller.
        return it == entries.end() ? std::nullopt : std::optional<QString>(it->second);
    }
    QCoro::Task<bool> setText(const QString &key, const QString &value) override
    {
        entries[key] = value;
        co_return true;
    }
    std::map<QString, QString> entries;
};

// Gives each test a fresh home and an empty preference double. The double is registered through a
// static call, not per storage object, so it applies to every MvStorage a test creates.
class Storage : public ::testing::Test {
protected:
    void SetUp() override { MvStorage::usePreferenceStore(&preferences); }
    // The registered pointer refers to a member of this fixture, so it has to be cleared before
    // the fixture is destroyed, or a later test could reach a dead object.
    void TearDown() override { MvStorage::usePreferenceStore(nullptr); }

    QString folder() const { return home.path("data/Morvane/Qm7rLw2vKd"); }
    QString file() const { return folder() + "/storage.json"; }
    QByteArray fileText() const
    {
        QFile f(file());
        // The marker keeps a file that cannot be opened apart from one that is merely empty, and
        // shows up readably in a failed comparison.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
    void writeFile(const QByteArray &content) const
    {
        QDir().mkpath(folder());
        QFile f(file());
        // A failed ASSERT only returns from this helper, so the calling test carries on and fails
        // at its own checks.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    // Sets the name before init() and runs init() to its end. The name picks the mode: a non-empty
    // one means a JSON file, an empty one means the registered preference store.
    std::unique_ptr<MvStorage> opened(const QString &name = QStringLiteral("Qm7rLw2vKd")) const
    {
        auto storage = std::make_unique<MvStorage>();
        storage->setName(name);
        runTask(storage->init());
        return storage;
    }

    gp::test::TempHome home;
    MemoryPreferences preferences;
};

TEST_F(Storage, FileModeWritesWholePrivateFilesInOrder)
{
    auto storage = opened();
    EXPECT_EQ(storage->file(), file());
    EXPECT_EQ(storage->readSys(QStringLiteral("device")), QString()) << "a key never written reads empty";
    EXPECT_TRUE(runTask(storage->writeSys(QStringLiteral("device"), QStringLiteral("1001"))));
    EXPECT_TRUE(runTask(storage->writeDevice(QStringLiteral("volume"), QStringLiteral("30"))));
    EXPECT_TRUE(runTask(storage->writeSys(QStringLiteral("device"), QStringLiteral("1002 \"ü\""))));
    // Key order is the order of first writing: the second write of "device" changes its value in
    // place, ahead of "volume". Sys keys gain the prefix "mv.sys." and device keys "mv.dev.", the
    // quote is escaped and the ü stays plain UTF-8.
    EXPECT_EQ(fileText(), QByteArray(R"({"mv.sys.device":"1002 \"ü\"","mv.dev.volume":"30"})"));
    EXPECT_EQ(storage->readSys(QStringLiteral("device")), QStringLiteral("1002 \"ü\""));
    EXPECT_TRUE(preferences.entries.empty()) << "file mode leaves the preference store alone";

    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(file()).constData(), &info), 0);
    // The mask drops the file type bits that st_mode also carries, leaving just the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "the file holds the device's secret";
    ASSERT_EQ(::stat(QFile::encodeName(folder()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // Hidden files are listed too, so a leftover whose name starts with a dot would also fail this
    // check.
    EXPECT_EQ(QDir(folder()).entryList(QDir::Files | QDir::Hidden), QStringList{"storage.json"})
        << "no temporary file is left behind";

    // A second object shares no memory with the first, so the value can only have come from the
    // disk.
    auto reopened = opened();
    EXPECT_EQ(reopened->readSys(QStringLiteral("device")), QStringLiteral("1002 \"ü\""));
}

TEST_F(Storage, AWriteReplacesTheFileInOneStep)
{
    // The new content goes to a fresh temporary file that is renamed over the old one: a reader
    // holding the old file keeps seeing the whole old content, and a stale temporary is ignored.
    writeFile(R"({"mv.sys.key":"old"})");
    // The link dangles: its target does not exist. Opening it for writing would create that
    // target, which the last check of this test looks for.
    QFile::link(home.path("elsewhere"), file() + ".tmp"); // a planted link must not be followed
    // Opened before the write, this handle stays tied to the old file even after another takes
    // over its name. Had the content been overwritten in place, the later readAll() would return
    // the new text.
    QFile before(file());
    ASSERT_TRUE(before.open(QIODevice::ReadOnly));
    auto storage = opened();
    EXPECT_TRUE(runTask(storage->writeSys(QStringLiteral("key"), QStringLiteral("new"))));
    EXPECT_EQ(before.readAll(), QByteArray(R"({"mv.sys.key":"old"})"));
    EXPECT_EQ(fileText(), QByteArray(R"({"mv.sys.key":"new"})"));
    EXPECT_FALSE(QFileInfo::exists(home.path("elsewhere")));
}

TEST_F(Storage, FileValuesOfOtherKindsReadAsText)
{
    writeFile(R"({"mv.sys.a":1,"mv.sys.b":{"c":2},"mv.sys.t":true,"mv.sys.n":null,"mv.sys.s":"x","mv.sys.r":1.5})");
    auto storage = opened();
    // Text comes back without quotes, an object as compact JSON, and null as the word "null"
    // rather than as an empty string.
    const std::pair<const char *, const char *> expected[] = {
        {"a", "1"}, {"b", R"({"c":2})"}, {"t", "true"}, {"n", "null"}, {"s", "x"}, {"r", "1.5"},
    };
    for (const auto &[key, text] : expected)
        EXPECT_EQ(storage->readSys(QString::fromLatin1(key)), QString::fromUtf8(text)) << key;
}

TEST_F(Storage, ADamagedFileLoadsEmptyAndIsKeptAsideNotOverwritten)
{
    // Two kinds of damage: valid JSON whose top level is an array instead of an object, and an
    // object cut off inside a string.
    for (const QByteArray damaged : {QByteArray(R"(["mv.sys.key"])"), QByteArray(R"({"mv.sys.key":"sec)")}) {
        // Clears the copy set aside in the previous round, so the count of one below holds for
        // each input separately.
        QDir(folder()).removeRecursively();
        writeFile(damaged);
        auto storage = opened();
        EXPECT_EQ(storage->readSys(QStringLiteral("key")), QString()) << damaged.constData();
        EXPECT_EQ(fileText(), damaged) << "loading does not rewrite the file";

        // The first write is what moves the damaged file aside. The new file then holds only the
        // new key, since nothing was loaded.
        EXPECT_TRUE(runTask(storage->writeSys(QStringLiteral("mode"), QStringLiteral("screen"))));
        EXPECT_EQ(fileText(), QByteArray(R"({"mv.sys.mode":"screen"})"));
        const QStringList aside = QDir(folder()).entryList({"storage.json.damaged-*"}, QDir::Files);
        ASSERT_EQ(aside.size(), 1) << "the unreadable content must survive: " << damaged.constData();
        QFile kept(folder() + "/" + aside.first());
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        EXPECT_EQ(kept.readAll(), damaged);

        EXPECT_TRUE(runTask(storage->writeSys(QStringLiteral("mode"), QStringLiteral("remote"))));
        EXPECT_EQ(QDir(folder()).entryList({"storage.json.damaged-*"}, QDir::Files).size(), 1)
            << "only the damaged file is kept aside, once";
    }
}

TEST_F(Storage, FirstUseCarriesThePreferenceValuesIntoTheFile)
{
    // "layout" lacks the "mv." prefix and must stay out of the file, while the other two qualify.
    preferences.entries = {{"mv.sys.device", "1001"}, {"mv.dev.volume", "30"}, {"layout", "{}"}};
    auto storage = opened();
    const QByteArray text = fileText();
    // Both orders pass, because the order depends on how the store lists its keys. This double
    // lists them sorted.
    EXPECT_TRUE(text == R"({"mv.dev.volume":"30","mv.sys.device":"1001"})"
                || text == R"({"mv.sys.device":"1001","mv.dev.volume":"30"})")
        << text.constData();
    EXPECT_EQ(storage->readSys(QStringLiteral("device")), QStringLiteral("1001"));
    EXPECT_EQ(preferences.entries.size(), 3u) << "the preference entries are left in place";
}

TEST_F(Storage, FirstUseWithoutPreferenceValuesWritesNoFile)
{
    preferences.entries = {{"layout", "{}"}};
    auto storage = opened();
    EXPECT_FALSE(QFileInfo::exists(file()));
    EXPECT_EQ(storage->file(), file()) << "still file mode";
}

TEST_F(Storage, WithoutANameThePreferenceStoreIsUsed)
{
    auto storage = opened(QString());
    EXPECT_TRUE(storage->file().isEmpty());
    // Added after init() and still found by the read below, so preference mode asks the store at
    // each read instead of copying its values at the start.
    preferences.entries["mv.sys.brand_name"] = "Acme";
    EXPECT_EQ(storage->readSys(QStringLiteral("brand_name")), QStringLiteral("Acme"));
    EXPECT_TRUE(runTask(storage->writeSys(QStringLiteral("host"), QStringLiteral("h"))));
    EXPECT_EQ(preferences.entries["mv.sys.host"], QStringLiteral("h"));
    EXPECT_FALSE(QFileInfo::exists(home.path("data/Morvane")));
}

TEST_F(Storage, UninitialisedOrWithoutAStoreReadsEmptyAndRefusesWrites)
{
    // Named but never initialised: reads give an empty text and writes answer false, even though a
    // preference store is registered.
    MvStorage fresh;
    fresh.setName(QStringLiteral("Qm7rLw2vKd"));
    EXPECT_EQ(fresh.readSys(QStringLiteral("device")), QString());
    EXPECT_FALSE(runTask(fresh.writeSys(QStringLiteral("device"), QStringLiteral("1"))));
    // Takes away the store that SetUp() registered. The unnamed storage below then has neither a
    // file nor a store to write to.
    MvStorage::usePreferenceStore(nullptr);
    auto storage = opened(QString());
    EXPECT_FALSE(runTask(storage->writeSys(QStringLiteral("device"), QStringLiteral("1"))));
}

TEST_F(Storage, AFailedWriteKeepsTheValueForTheNextOne)
{
    auto storage = opened();
    // Creates only the parent, so that the folder's own path is free to be taken by a plain file.
    QDir().mkpath(home.path("data/Morvane"));
    QFile blocker(folder()); // a plain file where the folder should be
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_TRUE(runTask(storage->writeSys(QStringLiteral("device"), QStringLiteral("1001"))))
        << "file mode answers true without waiting for the disk";
    EXPECT_EQ(storage->readSys(QStringLiteral("device")), QStringLiteral("1001"));
    ASSERT_TRUE(QFile::remove(folder()));
    // Writing a different key puts the whole set of values on disk, which is how "device" gets
    // there after its own write failed.
    EXPECT_TRUE(runTask(storage->writeSys(QStringLiteral("mode"), QStringLiteral("screen"))));
    EXPECT_EQ(fileText(), QByteArray(R"({"mv.sys.device":"1001","mv.sys.mode":"screen"})"));
}

TEST_F(Storage, RewritingTheSameValueLeavesTheFileAloneUnlessItLacksIt)
{
    // Identifies the file by inode: a replacement is created while the old file still exists, so
    // it gets another number. Zero stands for no file.
    const auto inode = [&] {
        struct stat info {};
        return ::stat(QFile::encodeName(file()).constData(), &info) == 0 ? info.st_ino : ino_t(0);
    };
    auto storage = opened();
    EXPECT_TRUE(runTask(storage->writeDevice(QStringLiteral("volume"), QStringLiteral("30"))));
    const ino_t written = inode();
    ASSERT_NE(written, ino_t(0));
    EXPECT_TRUE(runTask(storage->writeDevice(QStringLiteral("volume"), QStringLiteral("30"))));
    EXPECT_EQ(inode(), written) << "every write replaces the file; an unchanged value must not";

    // A write that failed left the value only in memory: the same value again must reach the file.
    ASSERT_TRUE(QDir(folder()).removeRecursively());
    QFile blocker(folder());
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_TRUE(runTask(storage->writeDevice(QStringLiteral("volume"), QStringLiteral("40"))));
    ASSERT_TRUE(QFile::remove(folder()));
    // Memory already holds "40" from the failed write. Skipping on equality with memory alone
    // would leave the disk without it, so the skip must also depend on whether the last write
    // succeeded.
    EXPECT_TRUE(runTask(storage->writeDevice(QStringLiteral("volume"), QStringLiteral("40"))));
    EXPECT_EQ(fileText(), QByteArray(R"({"mv.dev.volume":"40"})"));
}

} // namespace

namespace {

// With the Console's own preference store: first use carries its "mv." values into the file, and
// without a storage name the values live in the preference file itself.
TEST(ConsolePreferences, FirstUseAndPreferenceMode)
{
    gp::test::TempHome home;
    // Drops any instance left by an earlier test, so that the next use opens the file under this
    // temporary home.
    PreferenceStore::resetInstance();
    const QString prefs = PreferenceStore::defaultFilePath();
    QDir().mkpath(QFileInfo(prefs).absolutePath());
    QFile file(prefs);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Keys in the file carry the prefix "tessary.", which callers of the store leave out. The
    // entry "mv.dev.count" is a number, so it tests the limit to text values.
    file.write(R"({"tessary.mv.sys.device":"1001","tessary.mv.sys.brand_name":"Acme","tessary.mode":"screen",)"
               R"("tessary.mv.dev.count":3})");
    file.close();
    BindingPreferences::install();

    MvStorage storage;
    storage.setName(QStringLiteral("Qm7rLw2vKd"));
    runTask(storage.init());
    QFile written(storage.file());
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), QByteArray(R"({"mv.sys.brand_name":"Acme","mv.sys.device":"1001"})"))
        << "text entries beginning \"mv.\" are carried over, nothing else";

    MvStorage unnamed;
    runTask(unnamed.init());
    EXPECT_EQ(unnamed.readSys(QStringLiteral("brand_name")), QStringLiteral("Acme"));
    EXPECT_TRUE(runTask(unnamed.writeSys(QStringLiteral("host"), QStringLiteral("cloud.test"))));
    PreferenceStore::resetInstance(); // writes what is pending and reopens from the file next time
    EXPECT_EQ(PreferenceStore::instance().getString(QStringLiteral("mv.sys.host")), QStringLiteral("cloud.test"));
    // The registration is static, so it is cleared before the instance is dropped and cannot
    // affect tests that run later.
    MvStorage::usePreferenceStore(nullptr);
    PreferenceStore::resetInstance();
}

} // namespace

// The local plugin store on a private home: content hashes against values computed outside the
// program, the slug and field rules, versions and rollback, the sync marks, damaged and foreign
// folders, links out of the store, and a save cut short by the file size limit.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/clock.h"
#include "base/failure.h"
#include "core/plugins/agent_plugin_metadata.h"
#include "core/plugins/agent_plugin_store.h"
#include "platform/atomic_file.h"
#include "qt_test_support.h"

using namespace gp::test;

namespace {

// The text is compared whole, so the type prefix counts as well as the wording. Create, read,
// update, versions, rollback, directory and markSynced are all expected to give this same text for
// a name that breaks the rule.
const QString kSlugMessage = QStringLiteral("Invalid argument(s): name must be 3-40 letters, numbers, _ or -");

// Turns the outcome into one string, so a test can compare success and failure alike. The task's
// result is dropped; a test that needs the record calls runTask or the fixture's helpers instead.
template <typename T>
QString failureOf(QCoro::Task<T> task)
{
    try {
        runTask(std::move(task));
    } catch (...) {
        return failureText(std::current_exception());
    }
    return QStringLiteral("no failure");
}

// Members compared whatever their order (a record read back has its sources last).
nlohmann::json unordered(const Json &record)
{
    // nlohmann::json keeps object keys sorted, so dumping and parsing again removes the insertion
    // order. The order inside arrays still counts.
    return nlohmann::json::parse(record.dump());
}

// A file that cannot be opened gives a marker instead of empty bytes, so an absent file is not
// mistaken for an empty one in a comparison.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Makes the parent folders first, so a test can plant a folder the store did not create. The
// ASSERT returns from this helper only: the test records a failure but goes on. The bytes reach
// the disk when the file object closes at the end.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(bytes);
}

// A new fixture is built for each test, so no plugin or time carries over. Members are built in
// the order declared and destroyed in reverse: home and the clock are in place before the store
// and outlive it. Keep that order when adding members.
class PluginStoreTest : public ::testing::Test {
protected:
    // GoogleTest calls this after the members are built, so home already exists when the log is
    // initialised.
    void SetUp() override
    {
        RunLog::reset();
        RunLog::init();
    }
    void TearDown() override { RunLog::reset(); }
    // A failure is thrown out of runTask and fails the test, so this is for saves that must
    // succeed. Expected refusals go through failureOf with the store's own method.
    Json create(const Json &fields) { return runTask(store.create(fields)); }
    // With review set, the save also stores its own new hash as reviewedHash; without it, a change
    // of content leaves that field empty.
    Json update(const QString &name, const Json &changes, bool review = false)
    {
        return runTask(store.update(name, changes, review));
    }
    QString root() const { return home.path(QStringLiteral("data/Morvane/Glimmerpane/agent_plugins")); }
    // Hidden and system entries are included so that a leftover with a dot name or a dangling link
    // is counted too. A root that does not exist yet gives an empty list.
    QStringList rootEntries() const
    {
        return QDir(root()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    }

    TempHome home;
    // Time stands still until a test calls advanceMs, so a saved localUpdatedAt can be compared
    // for equality with clock.nowMs().
    ManualClock clock{1'700'000'000'000};
    ScopedClock scopedClock{clock};
    AgentPluginStore store;
};

// The hash is computed by a static method from the record alone, so no fixture or disk is needed.
// Version hashes name the snapshot files and decide whether a plugin changed; a different digest
// here would no longer match what is already stored.
TEST(PluginContentHash, MatchesValuesComputedOutsideTheProgram)
{
    struct Case {
        const char *name;
        Json record;
        const char *hash;
    };
    // The first record holds just the nine hashed fields. The second adds slug, cloudHash and
    // localUpdatedAt and puts permissions first, with control characters and a character outside
    // the 16-bit range to pin the escaping. The third pins that a missing field counts as null,
    // which is not the same as the empty text a new draft gets.
    const Case cases[] = {
        {"plain",
         Json{{"title", "Clock"},
              {"abstract", ""},
              {"icon", ""},
              {"orient", 0},
              {"display", "<b>hi</b>"},
              {"panel", ""},
              {"remote", ""},
              {"data", "{}"},
              {"permissions", Json::array()}},
         "8c72e91e55747aa526239c28dd68cdd5ea436f3e0b0cf2336e11c2a4e2a13c66"},
        {"escapes and characters beyond ASCII, other keys around",
         Json{{"slug", "ignored"},
              {"permissions", Json::array({"media", "speech"})},
              {"title", "Uhr \u23f0 \"x\""},
              {"abstract", "a\\b\tc\x01\x1f\x7f"},
              {"icon", "\U0001F550"},
              {"orient", 2},
              {"display", "<p>\u00e9</p>\n\r\b\f"},
              {"panel", "p/q"},
              {"remote", "r"},
              {"data", "{\"a\": 1}"},
              {"cloudHash", "x"},
              {"localUpdatedAt", 5}},
         "50cb9d73e92188ab39d774f1f34ba180eb4b885f4ec942a7d7ee37a73eb52ef4"},
        {"absent keys as null", Json{{"title", "only"}},
         "1b4036be26985d29f5eaa93c7c9e020703b7d2cd17751731b8aad3a563559372"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(AgentPluginStore::_contentHash(c.record), QLatin1String(c.hash)) << c.name;
}

TEST_F(PluginStoreTest, CreateWithoutANameWritesTheDefaultDraft)
{
    const Json record = create(Json::object());
    const QString slug = QString::fromStdString(record["slug"]);
    // The name is generated, so only its form can be checked. Six fixed characters and eight hex
    // digits make 14, within the 3-40 rule that given names must meet.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^local_[0-9a-f]{8}$")).match(slug).hasMatch()) << slug.toStdString();
    EXPECT_EQ(record["name"], record["slug"]);
    EXPECT_EQ(record["title"], slug.toStdString());
    EXPECT_EQ(record["display"], "<div style=\"padding:24px;color:#fff\"><h2>" + slug.toStdString()
                                     + "</h2><p>Edit display.html to build your plugin.</p></div>");
    EXPECT_EQ(record["data"], "{}");
    EXPECT_EQ(record["permissions"], Json::array());
    EXPECT_EQ(record["localUpdatedAt"], clock.nowMs());
    // Hashing the finished record gives the same value although it now carries versionHash and
    // localUpdatedAt, because neither belongs to the hashed fields.
    EXPECT_EQ(record["versionHash"], AgentPluginStore::_contentHash(record).toStdString());
    // Keys are collected in iteration order and compared as a list, so a moved field fails just as
    // an added or dropped one does.
    std::vector<std::string> keys;
    for (const auto &[key, value] : record.items())
        keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"name",         "slug",      "title",        "abstract",    "icon",
                                        "orient",       "display",   "panel",        "remote",      "data",
                                        "permissions",  "local",     "official",     "cloudId",     "cloudSlug",
                                        "cloudVersion", "cloudHash", "reviewedHash", "versionHash", "localUpdatedAt"}));

    const QString folder = root() + u'/' + slug;
    // The versions folder is not in this list because only files are asked for. The panel and
    // remote sources are empty here, yet their files are written.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files, QDir::Name),
              (QStringList{"AGENT.md", "display.html", "panel.html", "plugin.json", "remote.html"}));
    // A snapshot's file name is its content hash, so saving the same content again cannot add a
    // second file.
    EXPECT_EQ(QDir(folder + QStringLiteral("/versions")).entryList(QDir::Files),
              QStringList{QString::fromStdString(record["versionHash"]) + QStringLiteral(".json")});
    const Json manifest = Json::parse(fileBytes(folder + QStringLiteral("/plugin.json")).toStdString());
    // The three sources live only in their own files. A read joins them to the manifest, which is
    // why they come last in a record that was read back.
    EXPECT_FALSE(manifest.contains("display") || manifest.contains("panel") || manifest.contains("remote"));
    EXPECT_TRUE(
        fileBytes(folder + QStringLiteral("/AGENT.md")).startsWith("# " + slug.toUtf8() + "\n\nThis is a local"));
    EXPECT_TRUE(fileBytes(folder + QStringLiteral("/AGENT.md")).endsWith("before cloud sync.\n"));

    // The title is escaped in the default display; a read gives the sources last.
    const Json named = create(Json{{"name", "tag_view"}, {"title", "  <b>Tags</b> "}});
    // The blanks around the title are trimmed, while the markup stays as typed; escaping is
    // applied only where the title goes into the default page.
    EXPECT_EQ(named["title"], "<b>Tags</b>");
    EXPECT_NE(named["display"].get<std::string>().find("<h2>&lt;b&gt;Tags&lt;/b&gt;</h2>"), std::string::npos);
    const Json read = runTask(store.read(QStringLiteral("tag_view")));
    EXPECT_EQ(unordered(read), unordered(named));
    EXPECT_EQ(std::prev(read.end()).key(), "remote");
    // The golden content hashes are what a save stores.
    const Json plain = create(Json{{"name", "clock"}, {"title", "Clock"}, {"display", "<b>hi</b>"}});
    // Only title and display are given, so the equal hash also proves the defaults of the other
    // fields: empty texts, orient 0, data {} and no permissions.
    EXPECT_EQ(plain["versionHash"], "8c72e91e55747aa526239c28dd68cdd5ea436f3e0b0cf2336e11c2a4e2a13c66");
    EXPECT_EQ(failureOf(store.create(Json{{"name", "clock"}})), QStringLiteral("Bad state: plugin already exists"));
}

TEST_F(PluginStoreTest, NamesOutsideTheRuleAreRefusedBeforeTheDiskIsTouched)
{
    create(Json{{"name", "abc"}});
    const QStringList before = rootEntries();
    // The names break the rule in turn by length (2 and 41), path parts, an embedded NUL, a space
    // and a letter outside ASCII. The NUL case must not be cut down to abc, which is a plugin that
    // exists. The empty name is the exception, taken by create as no name given.
    const QString names[] = {QStringLiteral("ab"),
                             QString(41, u'a'),
                             QStringLiteral("../x"),
                             QStringLiteral(".."),
                             QStringLiteral("a/bcd"),
                             QStringLiteral("abc") + QChar(0) + QStringLiteral("def"),
                             QStringLiteral("abc def"),
                             QStringLiteral("\u00fcber"),
                             QString()};
    for (const QString &name : names) {
        const std::string label = name.toUtf8().toStdString();
        EXPECT_EQ(failureOf(store.create(Json{{"name", name.toStdString()}, {"display", "x"}})),
                  name.isEmpty() ? QStringLiteral("no failure") : kSlugMessage)
            << label;
        // The empty name has just made a draft with a generated name; the other methods are tried
        // only with names that are refused.
        if (name.isEmpty())
            continue;
        EXPECT_EQ(failureOf(store.read(name)), kSlugMessage) << label;
        EXPECT_EQ(failureOf(store.update(name, Json{{"title", "t"}})), kSlugMessage) << label;
        EXPECT_EQ(failureOf(store.versions(name)), kSlugMessage) << label;
        // The hash has a valid form, so the name is the only thing left to refuse.
        EXPECT_EQ(failureOf(store.rollback(name, QString(64, u'0'))), kSlugMessage) << label;
        EXPECT_EQ(failureOf(store.directory(name)), kSlugMessage) << label;
        EXPECT_EQ(failureOf(store.markSynced(name, 1, "s", 1, "h")), kSlugMessage) << label;
    }
    // Of the nine names only the empty one adds a folder, hence one entry more than before.
    EXPECT_EQ(rootEntries().size(), before.size() + 1) << "only the default-named draft was added";
    // If ../x were joined to the root unchecked, it would end up beside the store folder, so that
    // is where to look.
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(root()).absolutePath() + QStringLiteral("/x")));
    // The upper bound is inclusive, and capitals are kept as given, not folded to lower case.
    EXPECT_EQ(QString::fromStdString(create(Json{{"name", QString(40, u'Z').toStdString()}})["slug"]),
              QString(40, u'Z'));
    EXPECT_EQ(runTask(store.read(QStringLiteral("abc")))["slug"], "abc");
    // A well-formed name without a plugin gets a different failure from a malformed one.
    EXPECT_EQ(failureOf(store.read(QStringLiteral("nothere"))), QStringLiteral("Bad state: plugin not found"));
}

TEST_F(PluginStoreTest, FieldRulesRefuseBadValuesAndStoreNothing)
{
    const QString emoji = QStringLiteral("\U0001F550"); // two UTF-16 code units
    // The expected failure is matched as a prefix, since the text of a JSON parse error goes on
    // with details that are not pinned here.
    struct Case {
        const char *name;
        Json fields;
        QString failure; // empty: accepted
    };
    // The limits count different units. Titles count UTF-16 units: 30 of the emoji make 60 and
    // pass, 31 make 62 and fail. Sources count UTF-8 bytes: 262,144 letters of two bytes each make
    // 524,288, exactly 512 KiB, and one more x is too much.
    const Case cases[] = {
        {"data as a list", Json{{"data", Json::array({1})}}, "Invalid argument(s): data must be a JSON object"},
        {"data text of a list", Json{{"data", "[1]"}}, "Invalid argument(s): data must be a JSON object"},
        {"data a number", Json{{"data", 5}}, "Invalid argument(s): data must be a JSON object"},
        {"data not JSON", Json{{"data", "{bad"}}, "FormatException: "},
        {"permissions a text", Json{{"permissions", "media"}}, "Invalid argument(s): permissions must be an array"},
        {"unknown permission", Json{{"permissions", Json::array({"media", "camera"})}},
         "Invalid argument(s): unknown permission"},
        {"title of 61", Json{{"title", QString(61, u't').toStdString()}}, "Invalid argument(s): title too long"},
        {"title of 31 two-unit characters", Json{{"title", emoji.repeated(31).toStdString()}},
         "Invalid argument(s): title too long"},
        {"title of 30 two-unit characters", Json{{"title", emoji.repeated(30).toStdString()}}, {}},
        {"abstract of 121", Json{{"abstract", std::string(121, 'a')}}, "Invalid argument(s): abstract too long"},
        {"blank display", Json{{"display", " \n "}}, "Invalid argument(s): display source required"},
        {"panel one byte over 512 KiB", Json{{"panel", QStringLiteral("\u00e9").repeated(262'144).toStdString() + "x"}},
         "Invalid argument(s): panel source exceeds 512 KiB"},
        {"panel of exactly 512 KiB", Json{{"panel", QStringLiteral("\u00e9").repeated(262'144).toStdString()}}, {}},
        {"orient as text", Json{{"orient", "1"}}, "Invalid argument(s): orient must be a number"},
    };
    // Counts the accepted cases and also numbers the names. Refused cases keep trying the same
    // free name, so a folder left by one of them would make a later accepted case fail as already
    // existing.
    int accepted = 0;
    for (const Case &c : cases) {
        Json fields = c.fields;
        fields["name"] = "p" + std::to_string(accepted) + "_case";
        const QString failure = failureOf(store.create(fields));
        if (c.failure.isEmpty()) {
            EXPECT_EQ(failure, QStringLiteral("no failure")) << c.name;
            ++accepted;
        } else {
            EXPECT_TRUE(failure.startsWith(c.failure)) << c.name << ": " << failure.toStdString();
        }
    }
    EXPECT_EQ(rootEntries().size(), qsizetype(accepted)) << "a refused plugin leaves no folder";

    // What passes is normalised: permissions sorted without repeats, data compact.
    const Json record = create(Json{{"name", "norm"},
                                    {"permissions", Json::array({"speech", "media", "speech"})},
                                    {"data", "{\"a\": 1, \"agent\": {\"description\": \"d\"}}"},
                                    {"orient", 1.9}});
    EXPECT_EQ(record["permissions"], Json::array({"media", "speech"}));
    EXPECT_EQ(record["data"], "{\"a\":1,\"agent\":{\"description\":\"d\"}}");
    // The fraction is cut off, not rounded: 1.9 becomes 1.
    EXPECT_EQ(record["orient"], 1);
    EXPECT_EQ(AgentPluginStore::pluginSummary(record)["has_agent"], true);
    // A failed update changes nothing on disk.
    const QByteArray manifest = fileBytes(root() + QStringLiteral("/norm/plugin.json"));
    EXPECT_EQ(failureOf(store.update(QStringLiteral("norm"), Json{{"permissions", Json::array({"root"})}})),
              QStringLiteral("Invalid argument(s): unknown permission"));
    EXPECT_EQ(fileBytes(root() + QStringLiteral("/norm/plugin.json")), manifest);
}

TEST_F(PluginStoreTest, VersionsFollowTheContentAndRollbackRestoresASnapshot)
{
    const Json first = create(Json{{"name", "weather"}, {"title", "Weather"}, {"display", "<p>sun</p>"}});
    const std::string firstHash = first["versionHash"];
    clock.advanceMs(1000);
    // The caller passes the hash it last read as expectedHash, and the save goes through because
    // it is still the current one.
    const Json changed =
        update(QStringLiteral("weather"), Json{{"display", "<p>rain</p>"}, {"expectedHash", firstHash}});
    EXPECT_NE(changed["versionHash"], firstHash);
    // The previous save moved the plugin to a new hash, so the first hash is now stale and the
    // update is refused instead of overwriting that change.
    EXPECT_EQ(failureOf(store.update(QStringLiteral("weather"), Json{{"title", "x"}, {"expectedHash", firstHash}})),
              QStringLiteral("Bad state: plugin changed; read it again before updating"));
    clock.advanceMs(1000);
    const Json back = update(QStringLiteral("weather"), Json{{"display", "<p>sun</p>"}, {"expectedHash", ""}});
    EXPECT_EQ(back["versionHash"], firstHash) << "the same content has the same hash";
    const Json versions = runTask(store.versions(QStringLiteral("weather")));
    // Three saves leave two versions, as the first and third have the same content and share one
    // snapshot.
    ASSERT_EQ(versions.size(), 2u);
    // The list is newest first. The shared snapshot carries the time of the third save, 2000 ms
    // after the first, so it comes before the rain version saved at 1000 ms.
    EXPECT_EQ(versions[0], (Json{{"versionHash", firstHash}, {"localUpdatedAt", clock.nowMs()}, {"title", "Weather"}}));
    EXPECT_EQ(versions[1]["versionHash"], changed["versionHash"]);

    // A null clears a source; review marks exactly the saved content; an agent's change clears it.
    const Json reviewed = update(QStringLiteral("weather"), Json{{"panel", "<i>p</i>"}}, true);
    EXPECT_EQ(reviewed["reviewedHash"], reviewed["versionHash"]);
    // Taking the panel away again is a save without review, so the mark set one step earlier no
    // longer holds, as the next read shows.
    EXPECT_EQ(update(QStringLiteral("weather"), Json{{"panel", nullptr}})["panel"], "");
    EXPECT_EQ(runTask(store.read(QStringLiteral("weather")))["reviewedHash"], "");
    const Json again = update(QStringLiteral("weather"), Json{{"title", "Weather 2"}}, true);

    // A sync is recorded only for the reviewed current content, without a new hash or time.
    EXPECT_EQ(failureOf(store.markSynced(QStringLiteral("weather"), 7, "weather-7", 99, QString(64, u'a'))),
              QStringLiteral("Bad state: local plugin changed during sync"));
    const Json synced = runTask(
        store.markSynced(QStringLiteral("weather"), 7, "weather-7", 99, QString::fromStdString(again["versionHash"])));
    EXPECT_EQ(synced["versionHash"], again["versionHash"]);
    EXPECT_EQ(synced["localUpdatedAt"], again["localUpdatedAt"]);
    EXPECT_EQ(synced["cloudHash"], again["versionHash"]);
    const Json summary = AgentPluginStore::pluginSummary(synced);
    EXPECT_EQ(summary["synced"], true);
    // In the summary of a synced plugin, id and slug are the cloud's, while name stays the local
    // folder name.
    EXPECT_EQ(summary["id"], 7);
    EXPECT_EQ(summary["slug"], "weather-7");
    EXPECT_EQ(summary["name"], "weather");
    EXPECT_EQ(summary["update_time"], 99);
    // The sync covered the earlier content only, so any later change of content makes the summary
    // report the plugin as not synced.
    update(QStringLiteral("weather"), Json{{"abstract", "changed"}});
    EXPECT_EQ(AgentPluginStore::pluginSummary(runTask(store.read(QStringLiteral("weather"))))["synced"], false);
    // Reads the current hash so that the check for a changed plugin passes and the missing review
    // is what stops the sync.
    const Json unreviewed = runTask(store.read(QStringLiteral("weather")));
    EXPECT_EQ(failureOf(store.markSynced(QStringLiteral("weather"), 7, "weather-7", 99,
                                         QString::fromStdString(unreviewed["versionHash"]))),
              QStringLiteral("Bad state: review the current source before sync"));

    // Rollback: the hash's form, then its snapshot; the restored record has the cloud fields of then.
    EXPECT_EQ(failureOf(store.rollback(QStringLiteral("weather"), QString::fromStdString(firstHash).toUpper())),
              QStringLiteral("Invalid argument(s): invalid version hash"));
    EXPECT_EQ(failureOf(store.rollback(QStringLiteral("weather"), QString(64, u'0'))),
              QStringLiteral("Bad state: version not found"));
    clock.advanceMs(1000);
    const Json restored = runTask(store.rollback(QStringLiteral("weather"), QString::fromStdString(firstHash)));
    EXPECT_EQ(restored["versionHash"], firstHash);
    EXPECT_EQ(restored["display"], "<p>sun</p>");
    EXPECT_EQ(restored["cloudId"], 0);
    EXPECT_EQ(restored["cloudSlug"], "");
    EXPECT_EQ(restored["reviewedHash"], "");
    // A rollback is a save of its own: the content and hash are old, the time is new.
    EXPECT_EQ(restored["localUpdatedAt"], clock.nowMs());
    EXPECT_EQ(unordered(runTask(store.read(QStringLiteral("weather")))), unordered(restored));
    // Asking for the versions of an unknown plugin gives an empty list, whereas reading it fails.
    EXPECT_EQ(runTask(store.versions(QStringLiteral("nothere"))), Json::array());
}

TEST_F(PluginStoreTest, ADamagedRecordIsListedLastAndForeignFoldersAreLeftOut)
{
    create(Json{{"name", "older"}, {"title", "Older"}});
    clock.advanceMs(10);
    create(Json{{"name", "newer"}, {"title", "Newer"}});
    clock.advanceMs(10);
    // This one is saved last, so with a valid time it would head the list. Its place at the end
    // comes from the damaged time alone.
    create(Json{{"name", "damaged"}, {"title", "Damaged"}});
    // A hand-edited manifest whose time is no integer.
    Json manifest = Json::parse(fileBytes(root() + QStringLiteral("/damaged/plugin.json")).toStdString());
    manifest["localUpdatedAt"] = "yesterday";
    writeFile(root() + QStringLiteral("/damaged/plugin.json"), QByteArray::fromStdString(manifest.dump()));
    // Four entries must not be listed: a folder without a manifest, one whose manifest does not
    // parse, one whose two-letter name is too short, and a plain file. The short-named folder gets
    // a parseable manifest, so its name is what rules it out.
    writeFile(root() + QStringLiteral("/no_manifest/display.html"), "<p>x</p>");
    writeFile(root() + QStringLiteral("/broken/plugin.json"), "{not json");
    writeFile(root() + QStringLiteral("/xy/plugin.json"), QByteArray::fromStdString(manifest.dump()));
    writeFile(root() + QStringLiteral("/stray.json"), "{}");

    const Json list = runTask(store.list());
    std::vector<std::string> names;
    for (const Json &summary : list)
        names.push_back(summary["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"newer", "older", "damaged"}));
    EXPECT_TRUE(devLogHas(QStringLiteral("[PLUGIN] damaged has no valid localUpdatedAt; listed last")));
    EXPECT_EQ(list[0]["title"], "Newer");
    // An empty icon in the record becomes null in the summary.
    EXPECT_EQ(list[0]["icon"], nullptr);
    EXPECT_EQ(list[0]["has_panel"], false);
    EXPECT_EQ(list[0]["synced"], false);
}

TEST_F(PluginStoreTest, LinksThatLeaveTheStoreAreRefused)
{
    QTemporaryDir outside;
    writeFile(outside.filePath(QStringLiteral("foreign/plugin.json")), R"({"name":"foreign","title":"F"})");
    writeFile(outside.filePath(QStringLiteral("secret.txt")), "secret");
    // Creating a plugin first makes sure the store folder exists; the link below could not be
    // placed in it otherwise.
    create(Json{{"name", "inside"}});
    // The link's name meets the name rule, so the refusals below come from where the path leads,
    // not from how it is spelled.
    ASSERT_TRUE(QFile::link(outside.filePath(QStringLiteral("foreign")), root() + QStringLiteral("/escape")));
    const QString refused = QStringLiteral("Bad state: plugin path leaves the store folder");

    EXPECT_TRUE(failureOf(store.read(QStringLiteral("escape"))).startsWith(refused));
    EXPECT_TRUE(failureOf(store.update(QStringLiteral("escape"), Json{{"title", "t"}})).startsWith(refused));
    // Create reports the link as leaving the store and does not treat the name as merely taken.
    EXPECT_TRUE(failureOf(store.create(Json{{"name", "escape"}})).startsWith(refused));
    EXPECT_TRUE(failureOf(store.rollback(QStringLiteral("escape"), QString(64, u'0'))).startsWith(refused));
    // Nothing was written through the link: the foreign manifest is unchanged and no versions
    // folder appeared beside it.
    EXPECT_EQ(fileBytes(outside.filePath(QStringLiteral("foreign/plugin.json"))), R"({"name":"foreign","title":"F"})");
    EXPECT_FALSE(QFileInfo::exists(outside.filePath(QStringLiteral("foreign/versions"))));

    // A source file that links out is not read; a versions folder that links out is not listed.
    QFile::remove(root() + QStringLiteral("/inside/panel.html"));
    // The real file had to go first, because QFile::link does not replace an existing name. The
    // same holds for the versions folder below.
    ASSERT_TRUE(
        QFile::link(outside.filePath(QStringLiteral("secret.txt")), root() + QStringLiteral("/inside/panel.html")));
    EXPECT_TRUE(failureOf(store.read(QStringLiteral("inside"))).startsWith(refused));
    QDir(root() + QStringLiteral("/inside/versions")).removeRecursively();
    ASSERT_TRUE(QFile::link(outside.path(), root() + QStringLiteral("/inside/versions")));
    EXPECT_TRUE(failureOf(store.versions(QStringLiteral("inside"))).startsWith(refused));

    // One bad folder must not break the whole list: both plugins are left out and the call itself
    // succeeds.
    const Json list = runTask(store.list());
    EXPECT_EQ(list, Json::array()) << list.dump();
}

TEST_F(PluginStoreTest, ASaveCutShortLeavesTheCurrentVersionReadable)
{
    // The first display has 100,000 bytes, under the limit set below, and its replacement has
    // 200,000, over it.
    const Json saved = create(Json{{"name", "big"}, {"display", std::string(100'000, 'a')}});
    const QString folder = root() + QStringLiteral("/big");
    const QByteArray manifest = fileBytes(folder + QStringLiteral("/plugin.json"));

    // Files may not grow past 150 KB for the next save: its larger files cannot be written whole.
    std::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past the limit returns an error to the program instead of
    // killing it, so the store's own failure handling runs.
    rlimit previous{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    rlimit limited = previous;
    // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
    // back without special rights.
    limited.rlim_cur = 150'000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const QString failure =
        failureOf(store.update(QStringLiteral("big"), Json{{"display", std::string(200'000, 'b')}}));
    // The limit holds for the whole process, so it is lifted before any check. An assertion that
    // returned earlier would leave the later tests running under it.
    setrlimit(RLIMIT_FSIZE, &previous);

    EXPECT_NE(failure, QStringLiteral("no failure"));
    // The failed save must not reach the manifest, and the list of versions must not gain the
    // snapshot that was cut short.
    EXPECT_EQ(fileBytes(folder + QStringLiteral("/plugin.json")), manifest);
    const Json current = runTask(store.read(QStringLiteral("big")));
    EXPECT_TRUE(unordered(current) == unordered(saved)) << "the current version reads whole";
    EXPECT_EQ(runTask(store.versions(QStringLiteral("big"))).size(), 1u);
    EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("/display.html.tmp")));

    // A process that dies in the middle of writing a source (killed by the size limit) leaves the
    // file it was replacing whole.
    const pid_t child = fork();
    if (child == 0) {
        // The child inherits the ignored signal, and the default action has to be put back or the
        // oversized write would merely fail and the process live on.
        std::signal(SIGXFSZ, SIG_DFL);
        setrlimit(RLIMIT_FSIZE, &limited);
        writeFileAtomically(folder + QStringLiteral("/display.html"), QByteArray(200'000, 'c'), 0644);
        // Reached only if the write did not kill the child; the exit status then fails the check
        // below. _exit skips destructors and exit handlers, so the child cannot clean up the home
        // that the parent is still using.
        _exit(0);
    }
    int status = 0;
    // Waiting comes before the read, so the child is certainly finished with the file when it is
    // inspected.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "the writer died mid-write";
    EXPECT_EQ(runTask(store.read(QStringLiteral("big")))["display"], saved["display"]);
}

// The failure of a task run while files may not grow past the given size, as on a disk that is
// nearly full; "no failure" when it succeeds.
template <typename Start>
QString failureOnAFullDisk(rlim_t bytes, Start start)
{
    // The caller passes a function and not a task, because a QCoro task begins to run as soon as
    // it is created and could write files before the limit is set.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    if (getrlimit(RLIMIT_FSIZE, &previous) != 0)
        return QStringLiteral("cannot read the file size limit");
    rlimit limited = previous;
    limited.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limited);
    // Started only once the limit holds.
    const QString failure = failureOf(start());
    // failureOf has already caught any exception, so this line is reached after a failed task too,
    // and the caller's checks run without the limit.
    setrlimit(RLIMIT_FSIZE, &previous);
    return failure;
}

TEST_F(PluginStoreTest, AScaffoldThatCannotBeWrittenLeavesNothingBehind)
{
    // The draft's snapshot cannot be written whole.
    EXPECT_NE(
        failureOnAFullDisk(150'000,
                           [&] {
                               return store.create(Json{{"name", "full"}, {"display", std::string(200'000, 'b')}});
                           }),
        QStringLiteral("no failure"));
    // Unlike a failed update, a failed create removes the whole folder, since there is no earlier
    // version to keep.
    EXPECT_FALSE(QFileInfo::exists(root() + QStringLiteral("/full")));
    // The name is free again, and what is made under it reads back.
    const Json made = create(Json{{"name", "full"}});
    EXPECT_EQ(runTask(store.read(QStringLiteral("full")))["versionHash"], made["versionHash"]);

    // A failed save of a plugin that exists leaves it where it is.
    const Json kept = create(Json{{"name", "kept"}, {"display", std::string(100'000, 'k')}});
    const QString hash = QString::fromStdString(kept["versionHash"].get<std::string>());
    EXPECT_NE(failureOnAFullDisk(50'000, [&] { return store.rollback(QStringLiteral("kept"), hash); }),
              QStringLiteral("no failure"));
    // The clean-up after a failed create must not apply here, or the failed rollback would delete
    // a plugin that was there before.
    EXPECT_EQ(runTask(store.read(QStringLiteral("kept")))["versionHash"], kept["versionHash"]);
}

TEST(PluginMetadata, ReadsTheAgentContractFromDataAndFromDisplayPages)
{
    const Json contract{{"description", "d"}};
    // An expected nullopt means that no contract was found; bad input is not to throw.
    struct DisplayCase {
        const char *name;
        QString html;
        std::optional<Json> expected;
    };
    // The text around the filler takes 18 bytes, 16 before and 2 after, so the total is 65,537,
    // one more than 64 KiB. It is valid JSON with a description, which leaves its size as the only
    // ground for refusal.
    const QString big = QStringLiteral("{\"description\":\"") + QString(65'537 - 18, u'x') + QStringLiteral("\"}");
    ASSERT_EQ(big.toUtf8().size(), 65'537);
    // An element qualifies by its own id attribute, in matching single or double quotes and in any
    // letter case, and its body must be a JSON object. Attribute order is free. Elements with
    // another id are passed over, and after the first match later ones do not count.
    const DisplayCase displays[] = {
        {"single quotes", R"(<p>x</p><script type='application/json' id="gp-agent">{"description":"d"}</script>)",
         contract},
        {"upper-case id and tag, spaces, lines",
         "<SCRIPT  ID = \"GP-AGENT\" type=\"Application/JSON\">\n {\"description\":\"d\"}\n</script >", contract},
        {"first qualifying element wins",
         R"(<script id="other" type="application/json">{"a":1}</script><script id="gp-agent" type="application/json">{"description":"d"}</script><script id="gp-agent" type="application/json">{"b":2}</script>)",
         contract},
        {"unquoted id", R"(<script id=gp-agent type="application/json">{"description":"d"}</script>)", std::nullopt},
        {"mixed quotes", R"(<script id="gp-agent' type="application/json">{"description":"d"}</script>)", std::nullopt},
        {"attribute inside another", R"(<script data-id="gp-agent" type="application/json">{}</script>)", std::nullopt},
        {"a list", R"(<script id="gp-agent" type="application/json">[1]</script>)", std::nullopt},
        {"not JSON", R"(<script id="gp-agent" type="application/json">{x</script>)", std::nullopt},
        {"empty body", R"(<script id="gp-agent" type="application/json">  </script>)", std::nullopt},
        {"65,537 bytes",
         QStringLiteral("<script id=\"gp-agent\" type=\"application/json\">") + big + QStringLiteral("</script>"),
         std::nullopt},
        {"no element", QStringLiteral("<p>nothing</p>"), std::nullopt},
    };
    for (const DisplayCase &c : displays)
        EXPECT_EQ(AgentPluginMetadata::fromDisplay(c.html), c.expected) << c.name;

    // Here Json holds one text value, not a parsed object, as data is stored in a record. fromData
    // takes that form and a ready object alike, and answers nullopt for an agent that is a list,
    // for unparsable text and for null.
    EXPECT_EQ(AgentPluginMetadata::fromData(Json(R"({"agent":{"description":"d"}})")), contract);
    EXPECT_EQ(AgentPluginMetadata::fromData(Json{{"agent", contract}}), contract);
    EXPECT_EQ(AgentPluginMetadata::fromData(Json(R"({"agent":[1]})")), std::nullopt);
    EXPECT_EQ(AgentPluginMetadata::fromData(Json("{x")), std::nullopt);
    EXPECT_EQ(AgentPluginMetadata::fromData(Json()), std::nullopt);
}

} // namespace

// The plugin pages in the Console window on the virtual display: reached from the Agent Center, on
// the device service's real plugin store in a temporary home, previewing on the real renderer.
// Pages are driven with clicks after layout has run and checked on what they show and what the
// store holds afterwards.
#define GP_TEST_QT_APP QApplication
#include "window_rig.h"

#include "base/failure.h"
#include "core/plugins/agent_plugin_store.h"
#include "display/agent_plugin_editor_page.h"
#include "display/agent_plugins_page.h"
#include "l10n/s.h"

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSignalSpy>
#include <QToolButton>

using gp::test::colours;
using gp::test::runTask;
using gp::test::waitUntil;
using gp::test::writeFile;

namespace {

// The service as the window sees it; the cloud upload can be held, so its run can be seen, and
// made to fail as the cloud fails.
class PluginRigView : public DeviceServiceView {
public:
    using DeviceServiceView::DeviceServiceView;
    // How long, in milliseconds, an upload is held before it goes on; 0 means no hold.
    int syncHoldMs = 0;
    // When not empty, the upload throws a StateError with this text instead of reaching the real
    // upload.
    QString syncFailure;

    QCoro::Task<Json> syncAgentPlugin(Json record) override
    {
        // The hold comes before the failure, so both can be used together: with 400 and a failure
        // text the page is busy for about 400 ms and then gets the error. The wait is awaited, so
        // the event loop keeps running and the test can look at the page meanwhile.
        if (syncHoldMs > 0) {
            SignalWait wait(syncHoldMs);
            co_await std::move(wait);
        }
        if (!syncFailure.isEmpty())
            throw StateError(syncFailure);
        co_return co_await DeviceServiceView::syncAgentPlugin(std::move(record));
    }
};

using Rig = gp::test::WindowRig<PluginRigView>;
// One rig serves all tests of this program; the environment registered in main is given the
// addresses of both variables. The store and the window carry over from test to test, so the tests
// use plugin names of their own and undo the wider changes they make.
Rig *rig = nullptr;
std::string rigError;

AgentPluginStore *store()
{
    return rig->view->agentPluginStore();
}

// Has the store say where its folder is, so tests can damage, remove or compare the files behind
// its back.
QString storeRoot()
{
    return runTask(store()->root());
}

// Gives empty bytes for a missing file as well as for an empty one, so it can be polled until a
// file has content.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Each stored version is one JSON file under the plugin's versions folder; a folder that is not
// there counts as 0.
int snapshotCount(const QString &name)
{
    return int(QDir(storeRoot() + QLatin1Char('/') + name + QStringLiteral("/versions"))
                   .entryList({QStringLiteral("*.json")}, QDir::Files)
                   .size());
}

// A plugin of the test's own, created afresh (an earlier run's copy is removed first).
Json freshPlugin(const QString &name, Json fields = Json::object())
{
    QDir(storeRoot() + QLatin1Char('/') + name).removeRecursively();
    // Set after the caller's fields, so the name always matches the folder that was just removed.
    fields["name"] = name.toStdString();
    // Falls back to the name as title, since a plugin without a title is refused.
    if (!fields.contains("title"))
        fields["title"] = name.toStdString();
    return runTask(store()->create(fields));
}

// Reads from the store and not from the page, so a test can tell what was saved from what is
// merely shown.
Json readPlugin(const QString &name)
{
    return runTask(store()->read(name));
}

// Holds the routes to the two plugin pages and the waits they need. The helpers go through the
// same buttons and cards a user would click, and the openers return null when a step on the way is
// missing, so callers assert the result.
class PluginPages : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without a rig nothing below can run; the message carries the reason why it could not be
        // built.
        ASSERT_TRUE(rig) << rigError;
        ASSERT_TRUE(store()) << "the service owns a plugin store";
        // Both upload settings are cleared because the view outlives the test that set them.
        rig->view->syncHoldMs = 0;
        rig->view->syncFailure.clear();
        rig->language("en");
        // An empty list of pages goes back to the home page, whatever the previous test left open.
        rig->show({});
    }

    // From the home page to the Agent Center, then its "Custom plugins" button.
    AgentPluginsPage *openList()
    {
        rig->show({QStringLiteral("agent")});
        auto *button = rig->find<QPushButton>(QStringLiteral("customPlugins"));
        if (!button)
            return nullptr;
        QTest::mouseClick(button, Qt::LeftButton);
        AgentPluginsPage *page = nullptr;
        // The page exists before its plugins are read, so it counts as ready only once loading()
        // is false.
        waitUntil([&] {
            return (page = rig->find<AgentPluginsPage>(QStringLiteral("agentPluginsPage"))) && !page->loading();
        });
        Rig::settle();
        return page;
    }

    // The list, then a click on the plugin's card; the editor once its record is loaded.
    AgentPluginEditorPage *openEditor(const QString &name)
    {
        AgentPluginsPage *list = openList();
        if (!list)
            return nullptr;
        QWidget *card = rig->find(QStringLiteral("plugin_") + name);
        if (!card)
            return nullptr;
        // The list may be longer than the window; a simulated click on a card outside the visible
        // part would not be what a user can do.
        scrollTo(card);
        QTest::mouseClick(card, Qt::LeftButton, {}, card->rect().center());
        AgentPluginEditorPage *editor = nullptr;
        // The editor is on screen before its record arrives. Until record() is an object its
        // fields hold nothing worth checking or changing.
        waitUntil([&] {
            return (editor = rig->find<AgentPluginEditorPage>(QStringLiteral("agentPluginEditor")))
                   && editor->record().is_object();
        });
        Rig::settle();
        return editor;
    }

    static void scrollTo(QWidget *widget)
    {
        // Walks up to the nearest enclosing scroll area and stops there. A widget outside any
        // scroll area is left where it is and only the settling takes place.
        for (QWidget *up = widget->parentWidget(); up; up = up->parentWidget())
            if (auto *scroll = qobject_cast<QScrollArea *>(up)) {
                scroll->ensureWidgetVisible(widget);
                break;
            }
        Rig::settle();
    }

    // Clicks a button of the editor (after scrolling it into view) and waits until its action ended.
    static void clickAndWait(AgentPluginEditorPage *editor, const QString &button)
    {
        auto *b = editor->findChild<QPushButton *>(button);
        ASSERT_TRUE(b) << button.toStdString();
        scrollTo(b);
        // A click on a disabled button does nothing, and the wait below would then run for its
        // full 20 seconds.
        ASSERT_TRUE(b->isEnabled()) << button.toStdString();
        // The spy is created before the click, so an action that ends during the click itself is
        // counted too.
        QSignalSpy ended(editor, &AgentPluginEditorPage::finished);
        QTest::mouseClick(b, Qt::LeftButton, {}, b->rect().center());
        ASSERT_TRUE(waitUntil([&] { return ended.count() > 0; }, 20000)) << button.toStdString() << " ended";
    }

    // Each name must belong to a button that exists in the editor; the lookup is used without a
    // null test.
    static bool buttonsEnabled(AgentPluginEditorPage *editor, const QStringList &names)
    {
        for (const QString &name : names)
            if (!editor->findChild<QPushButton *>(name)->isEnabled())
                return false;
        return true;
    }

    static QString message() { return rig->panel()->message(); }

    // Everything of the page below the panel's header, with its own content drawn.
    static void expectDrawn(const QString &what)
    {
        const QImage shot = rig->window->grab().toImage();
        shot.save(rig->home.path(what + QStringLiteral(".png")));
        // Cuts 90 rows off the top and 40 off the bottom: a picture 520 high keeps rows 90 to 479.
        // The title bar and the bottom strip therefore cannot make an empty page look drawn.
        const QImage body = shot.copy(0, 90, shot.width(), shot.height() - 130);
        EXPECT_GT(colours(body), 5) << what.toStdString() << " is blank";
    }
};

// The buttons that are enabled whenever the editor is idle. "sync" is not among them because it
// also needs a reviewed version; tests add it where that holds.
const QStringList kActionButtons{QStringLiteral("save"), QStringLiteral("saveReviewed"), QStringLiteral("preview")};

TEST_F(PluginPages, AgentCenterLeadsToTheListNewestFirstPastADamagedRecord)
{
    // The order of these two calls matters: the second plugin gets the later time stamp and has to
    // be listed above the first.
    freshPlugin(QStringLiteral("list_older"), Json{{"title", "Older"}});
    freshPlugin(QStringLiteral("list_newer"), Json{{"title", "Newer"}, {"permissions", {"speech", "media"}}});
    // A record whose time stamp is no integer, a folder whose name is no plugin name, a folder
    // without its record: none of them hides the others.
    const QString root = storeRoot();
    // The damaged folders are written straight to disk, past the store, which would not create
    // such records.
    QDir(root + QStringLiteral("/list_damaged")).removeRecursively();
    ASSERT_TRUE(
        writeFile(root + QStringLiteral("/list_damaged/plugin.json"),
                  R"({"name":"list_damaged","slug":"list_damaged","title":"Damaged","localUpdatedAt":"soon"})"));
    ASSERT_TRUE(writeFile(root + QStringLiteral("/x/plugin.json"), R"({"name":"x"})"));
    ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/list_empty_folder")));

    AgentPluginsPage *list = openList();
    ASSERT_TRUE(list);
    EXPECT_EQ(rig->find<QLabel>(QStringLiteral("pageTitle"))->text(), QStringLiteral("Custom plugins"));
    QStringList names;
    for (const Json &summary : list->summaries())
        names << textForm(summary["name"]);
    // Asserted first because indexOf gives -1 for a missing name. A missing "list_newer" would
    // also count as smaller in the next check; the lookup of its card further down rules that out.
    ASSERT_GE(names.indexOf(QStringLiteral("list_older")), 0) << names.join(u',').toStdString();
    EXPECT_LT(names.indexOf(QStringLiteral("list_newer")), names.indexOf(QStringLiteral("list_older")))
        << "newest first";
    EXPECT_FALSE(names.contains(QStringLiteral("x")));
    EXPECT_FALSE(names.contains(QStringLiteral("list_empty_folder")));
    ASSERT_TRUE(rig->find(QStringLiteral("plugin_list_newer")));
    EXPECT_EQ(
        rig->find(QStringLiteral("plugin_list_newer"))->findChild<QLabel *>(QStringLiteral("pluginTitle"))->text(),
        QStringLiteral("Newer"));
    // The permissions were given as speech, media and are shown sorted. The second line tells that
    // the plugin has not been synced.
    EXPECT_EQ(
        rig->find(QStringLiteral("plugin_list_newer"))->findChild<QLabel *>(QStringLiteral("pluginSubtitle"))->text(),
        QStringLiteral("list_newer · media, speech\nLocal draft or unsynced changes"));
    expectDrawn(QStringLiteral("plugin-list-en"));

    rig->language("zh");
    // The page is reached again from the Agent Center, and the pointer is replaced with the one
    // found there.
    list = openList();
    ASSERT_TRUE(list);
    EXPECT_EQ(rig->find<QLabel>(QStringLiteral("pageTitle"))->text(), QStringLiteral("自定义插件"));
    EXPECT_TRUE(rig->find(QStringLiteral("plugin_list_newer"))
                    ->findChild<QLabel *>(QStringLiteral("pluginSubtitle"))
                    ->text()
                    .endsWith(QStringLiteral("本地草稿或有未同步修改")));
    expectDrawn(QStringLiteral("plugin-list-zh"));

    // Back leads to the Agent Center.
    QTest::mouseClick(rig->find<QToolButton>(QStringLiteral("back")), Qt::LeftButton);
    Rig::settle();
    EXPECT_EQ(rig->panel()->_page(), QStringLiteral("agent"));
    // Later tests use the same store, so the broken entries are taken out again.
    QDir(root + QStringLiteral("/list_damaged")).removeRecursively();
    QDir(root + QStringLiteral("/x")).removeRecursively();
    QDir(root + QStringLiteral("/list_empty_folder")).removeRecursively();
}

TEST_F(PluginPages, NewDraftComesFirstInTheWindowsLanguage)
{
    for (const char *locale : {"en", "zh"}) {
        rig->language(locale);
        AgentPluginsPage *list = openList();
        ASSERT_TRUE(list);
        // Other tests may have left plugins behind, so the count is compared with this starting
        // value and not with a fixed number.
        const size_t before = list->summaries().size();
        // Created before the click for the same reason as in clickAndWait: it must not miss a
        // reload that ends early.
        QSignalSpy loaded(list, &AgentPluginsPage::loaded);
        QTest::mouseClick(rig->find<QToolButton>(QStringLiteral("newPlugin")), Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return loaded.count() > 0; }));
        ASSERT_EQ(list->summaries().size(), before + 1);
        const Json &first = list->summaries()[0];
        const QString name = textForm(first["name"]);
        // The name is generated, so only its form is checked: the prefix and then lower-case
        // hexadecimal digits.
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^local_[0-9a-f]+$")).match(name).hasMatch())
            << name.toStdString();
        EXPECT_EQ(textForm(first["title"]), S::zh() ? QStringLiteral("我的插件") : QStringLiteral("My plugin"));
        Rig::settle();
        EXPECT_TRUE(rig->find(QStringLiteral("plugin_") + name)
                        ->findChild<QLabel *>(QStringLiteral("pluginSubtitle"))
                        ->text()
                        .endsWith(S::zh() ? QStringLiteral("本地草稿或有未同步修改")
                                          : QStringLiteral("Local draft or unsynced changes")));
        // The draft's name is different in each round, so no later run of freshPlugin would remove
        // it.
        QDir(storeRoot() + QLatin1Char('/') + name).removeRecursively();
    }
}

TEST_F(PluginPages, EditorSavesInTickOrderAndReviews)
{
    // The data field is JSON text inside a string, not a nested object, so the editor must show
    // these exact characters.
    freshPlugin(QStringLiteral("edit_me"), Json{{"title", "Edit me"}, {"data", R"({"a":1})"}});
    AgentPluginEditorPage *editor = openEditor(QStringLiteral("edit_me"));
    ASSERT_TRUE(editor);
    EXPECT_EQ(rig->find<QLabel>(QStringLiteral("pageTitle"))->text(), QStringLiteral("edit_me"));
    EXPECT_EQ(editor->findChild<QLineEdit *>(QStringLiteral("pluginTitle"))->text(), QStringLiteral("Edit me"));
    EXPECT_EQ(editor->findChild<QPlainTextEdit *>(QStringLiteral("source_data"))->toPlainText(),
              QStringLiteral(R"({"a":1})"));
    // No display source was given, so the store has filled in a starting page, which names the
    // file to edit.
    EXPECT_TRUE(editor->findChild<QPlainTextEdit *>(QStringLiteral("source_display"))
                    ->toPlainText()
                    .contains(QStringLiteral("Edit display.html")));
    EXPECT_FALSE(editor->findChild<QPushButton *>(QStringLiteral("sync"))->isEnabled()) << "not reviewed";
    expectDrawn(QStringLiteral("plugin-editor-en"));
    // A disabled button looks it: its text is drawn far dimmer than an enabled one's.
    const auto brightest = [](QWidget *widget) {
        // Takes the brightest grey value of any pixel, from 0 to 255. On these dark pages that is
        // the text, so it measures how strongly the label is drawn.
        const QImage shot = widget->grab().toImage();
        int most = 0;
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x)
                most = std::max(most, qGray(shot.pixel(x, y)));
        return most;
    };
    // The disabled button has to stay below 60 % of the enabled one: with 255 for "preview",
    // "sync" must be under 255 * 6 / 10 = 153.
    EXPECT_LT(brightest(editor->findChild<QPushButton *>(QStringLiteral("sync"))),
              brightest(editor->findChild<QPushButton *>(QStringLiteral("preview"))) * 6 / 10);

    // Ticked speech, then media: sent in that order, stored sorted.
    for (const char *word : {"speech", "media"}) {
        auto *box = editor->findChild<QCheckBox *>(QStringLiteral("permission_") + QString::fromLatin1(word));
        scrollTo(box);
        // Clicks near the left edge, on the tick itself; the middle of a wide check box can lie to
        // the right of its text, where a click has no effect.
        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2));
    }
    // The page sends the permissions in the order they were ticked; the sorted order checked after
    // saving is the store's doing.
    EXPECT_EQ(editor->_changes()["permissions"], Json({"speech", "media"}));
    auto *title = editor->findChild<QLineEdit *>(QStringLiteral("pluginTitle"));
    // keyClicks types into the existing text, so the old title has to go first.
    title->clear();
    QTest::keyClicks(title, QStringLiteral("Edited"));

    clickAndWait(editor, QStringLiteral("saveReviewed"));
    EXPECT_EQ(message(), QStringLiteral("Current version reviewed"));
    Json stored = readPlugin(QStringLiteral("edit_me"));
    EXPECT_EQ(stored["title"], "Edited");
    EXPECT_EQ(stored["permissions"], Json({"media", "speech"}));
    // A version counts as reviewed while these two hashes are equal, so any change of content ends
    // the review without a separate flag.
    EXPECT_EQ(stored["reviewedHash"], stored["versionHash"]);
    EXPECT_TRUE(editor->findChild<QPushButton *>(QStringLiteral("sync"))->isEnabled()) << "reviewed";
    EXPECT_EQ(editor->findChild<QLabel *>(QStringLiteral("versionHash"))->text(),
              QStringLiteral("SHA-256: ") + textForm(stored["versionHash"]));

    // A plain save clears the review mark; an empty data field is saved as an empty object.
    editor->findChild<QPlainTextEdit *>(QStringLiteral("source_data"))->clear();
    clickAndWait(editor, QStringLiteral("save"));
    EXPECT_EQ(message(), QStringLiteral("Saved; review required"));
    stored = readPlugin(QStringLiteral("edit_me"));
    EXPECT_EQ(stored["data"], "{}");
    // The plain save leaves the hash of the reviewed version empty, and "sync" is disabled again
    // with it.
    EXPECT_EQ(stored["reviewedHash"], "");
    EXPECT_FALSE(editor->findChild<QPushButton *>(QStringLiteral("sync"))->isEnabled());
    EXPECT_EQ(editor->findChild<QPlainTextEdit *>(QStringLiteral("source_data"))->toPlainText(), QString())
        << "the fields keep what was typed";

    // Back on the list, the card shows the new title.
    QTest::mouseClick(rig->find<QToolButton>(QStringLiteral("back")), Qt::LeftButton);
    // The list is read again on return; the title is checked only after that read, or it could
    // still be the old one.
    ASSERT_TRUE(waitUntil([] {
        auto *list = rig->find<AgentPluginsPage>(QStringLiteral("agentPluginsPage"));
        return list && !list->loading() && rig->find(QStringLiteral("plugin_edit_me"));
    }));
    EXPECT_EQ(rig->find(QStringLiteral("plugin_edit_me"))->findChild<QLabel *>(QStringLiteral("pluginTitle"))->text(),
              QStringLiteral("Edited"));

    rig->language("zh");
    ASSERT_TRUE(openEditor(QStringLiteral("edit_me")));
    expectDrawn(QStringLiteral("plugin-editor-zh"));
}

TEST_F(PluginPages, InvalidInputIsRefusedWithItsReasonAndNothingIsSaved)
{
    freshPlugin(QStringLiteral("refuse_me"), Json{{"title", "Keep"}});
    AgentPluginEditorPage *editor = openEditor(QStringLiteral("refuse_me"));
    ASSERT_TRUE(editor);
    const QString folder = storeRoot() + QStringLiteral("/refuse_me");
    // The bytes before any attempt. Comparing whole files also catches a save that rewrote the
    // record with the same visible values.
    const QByteArray manifest = fileBytes(folder + QStringLiteral("/plugin.json"));
    const QByteArray display = fileBytes(folder + QStringLiteral("/display.html"));

    // One wrong value for one field, with the text that the message has to contain.
    struct Case {
        const char *field;
        QString value;
        const char *reason;
    };
    // The data cases are an array, text that breaks off and a bare string: the last is valid JSON
    // but no object. The lengths are just over what is accepted; 524289 is 512 * 1024 + 1. Texts
    // of blanks only count as missing.
    const Case cases[] = {
        {"source_data", QStringLiteral("[1,2]"), "data must be a JSON object"},
        {"source_data", QStringLiteral("{\"a\":"), "data must be a JSON object"},
        {"source_data", QStringLiteral("\"text\""), "data must be a JSON object"},
        {"pluginTitle", QStringLiteral("   "), "title required"},
        {"pluginTitle", QString(61, u't'), "title too long"},
        {"pluginAbstract", QString(121, u'a'), "abstract too long"},
        {"source_display", QStringLiteral("  \n "), "display source required"},
        {"source_panel", QString(524289, u'p'), "panel source exceeds 512 KiB"},
    };
    for (const Case &c : cases) {
        QWidget *field = editor->findChild<QWidget *>(QString::fromLatin1(c.field));
        ASSERT_TRUE(field) << c.field;
        // Put back at the end of the round, so that each case differs from the stored plugin in a
        // single field and cannot fail for the reason of the case before.
        QString before;
        if (auto *line = qobject_cast<QLineEdit *>(field)) {
            before = line->text();
            line->setText(c.value);
        } else {
            auto *text = qobject_cast<QPlainTextEdit *>(field);
            before = text->toPlainText();
            text->setPlainText(c.value);
        }
        // Both ways of saving have to refuse, since saving as reviewed must not get past the
        // checks.
        for (const QString &button : {QStringLiteral("save"), QStringLiteral("saveReviewed")}) {
            clickAndWait(editor, button);
            EXPECT_TRUE(message().contains(QString::fromLatin1(c.reason)))
                << c.field << ": " << message().toStdString();
            EXPECT_TRUE(buttonsEnabled(editor, kActionButtons)) << c.field << " gives the buttons back";
        }
        EXPECT_EQ(fileBytes(folder + QStringLiteral("/plugin.json")), manifest) << c.field;
        EXPECT_EQ(fileBytes(folder + QStringLiteral("/display.html")), display) << c.field;
        // Creating the plugin left one snapshot; a second would mean that a refused save had still
        // stored a version.
        EXPECT_EQ(snapshotCount(QStringLiteral("refuse_me")), 1) << c.field;
        if (auto *line = qobject_cast<QLineEdit *>(field))
            line->setText(before);
        else
            qobject_cast<QPlainTextEdit *>(field)->setPlainText(before);
    }

    // An agent changed the plugin meanwhile: the save is refused and the agent's change kept.
    runTask(store()->update(QStringLiteral("refuse_me"), Json{{"title", "Agent's"}}));
    // The editor still holds the record it loaded before the update, and its fields were put back
    // above, so the only reason left to refuse is the change made meanwhile.
    clickAndWait(editor, QStringLiteral("save"));
    EXPECT_TRUE(message().contains(QStringLiteral("plugin changed; read it again before updating")))
        << message().toStdString();
    EXPECT_EQ(readPlugin(QStringLiteral("refuse_me"))["title"], "Agent's");
    EXPECT_TRUE(buttonsEnabled(editor, kActionButtons));
}

TEST_F(PluginPages, SyncShowsItsFailureAndGivesTheButtonsBack)
{
    freshPlugin(QStringLiteral("sync_me"));
    AgentPluginEditorPage *editor = openEditor(QStringLiteral("sync_me"));
    ASSERT_TRUE(editor);
    // "sync" is enabled only for a reviewed version, so this step has to come first.
    clickAndWait(editor, QStringLiteral("saveReviewed"));
    const Json reviewed = readPlugin(QStringLiteral("sync_me"));

    // Nobody signed in: the real upload refuses before any request.
    runTask(PreferenceStore::instance().remove(QStringLiteral("userToken")));
    // The view's two settings are at their defaults here, so the click goes through to the real
    // upload code.
    clickAndWait(editor, QStringLiteral("sync"));
    EXPECT_TRUE(message().contains(QStringLiteral("sign in required"))) << message().toStdString();
    EXPECT_EQ(readPlugin(QStringLiteral("sync_me")), reviewed) << "nothing changes locally";
    EXPECT_TRUE(buttonsEnabled(editor, kActionButtons + QStringList{QStringLiteral("sync")}));

    // While an upload runs every action waits; a cloud failure is shown and the buttons come back.
    rig->view->syncHoldMs = 400;
    // Together with the hold of 400 ms this gives a time in which the page is busy, followed by a
    // failure that needs no network.
    rig->view->syncFailure = QStringLiteral("cloud sync HTTP 502");
    auto *sync = editor->findChild<QPushButton *>(QStringLiteral("sync"));
    QSignalSpy ended(editor, &AgentPluginEditorPage::finished);
    QTest::mouseClick(sync, Qt::LeftButton, {}, sync->rect().center());
    // Checked right after the click with no events processed in between: the page has to be busy
    // before the first wait of the action, or a fast second click could slip in.
    EXPECT_TRUE(editor->busy());
    for (const QString &name : kActionButtons + QStringList{QStringLiteral("sync")})
        EXPECT_FALSE(editor->findChild<QPushButton *>(name)->isEnabled()) << name.toStdString() << " while busy";
    // A second click while busy starts nothing.
    editor->_save(false);
    ASSERT_TRUE(waitUntil([&] { return ended.count() > 0; }));
    Rig::settle();
    // A save that had started during the upload would have ended as well and made this 2. Settling
    // first gives such a late signal the time to arrive.
    EXPECT_EQ(ended.count(), 1);
    EXPECT_TRUE(message().contains(QStringLiteral("cloud sync HTTP 502"))) << message().toStdString();
    EXPECT_TRUE(buttonsEnabled(editor, kActionButtons + QStringList{QStringLiteral("sync")}));
    // Neither the failed upload nor the ignored save may have touched the stored record.
    EXPECT_EQ(readPlugin(QStringLiteral("sync_me")), reviewed);
}

TEST_F(PluginPages, RestoreAnEarlierVersion)
{
    freshPlugin(QStringLiteral("restore_me"), Json{{"title", "First"}});
    runTask(store()->update(QStringLiteral("restore_me"), Json{{"title", "Second"}}));
    const Json versions = runTask(store()->versions(QStringLiteral("restore_me")));
    // Creating the plugin and updating it left one version each.
    ASSERT_EQ(versions.size(), 2u);
    AgentPluginEditorPage *editor = openEditor(QStringLiteral("restore_me"));
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->findChild<QLineEdit *>(QStringLiteral("pluginTitle"))->text(), QStringLiteral("Second"));

    QTest::mouseClick(rig->find<QToolButton>(QStringLiteral("versions")), Qt::LeftButton);
    QDialog *dialog = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        // Visibility is part of the condition because a dialog from an earlier opening could still
        // be found by name.
        return (dialog = rig->window->findChild<QDialog *>(QStringLiteral("versionsDialog"))) && dialog->isVisible();
    }));
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Restore version"));
    // Newest first: title, a line break, the version hash.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(dialog->findChild<QWidget *>(QStringLiteral("version_%1").arg(i))->findChild<QLabel *>()->text(),
                  textForm(versions[i]["title"]) + QLatin1Char('\n') + textForm(versions[i]["versionHash"]));
    EXPECT_EQ(textForm(versions[1]["title"]), QStringLiteral("First"));
    QSignalSpy ended(editor, &AgentPluginEditorPage::finished);
    QWidget *older = dialog->findChild<QWidget *>(QStringLiteral("version_1"));
    QTest::mouseClick(older, Qt::LeftButton, {}, older->rect().center());
    ASSERT_TRUE(waitUntil([&] { return ended.count() > 0; }));
    EXPECT_EQ(message(), QStringLiteral("Restored as a new version; review required"));
    EXPECT_EQ(editor->findChild<QLineEdit *>(QStringLiteral("pluginTitle"))->text(), QStringLiteral("First"));
    // The hash depends on the content alone, so going back to the first content gives its old
    // hash, although the store counts it as a new version.
    EXPECT_EQ(editor->record()["versionHash"], versions[1]["versionHash"]) << "the same content, the same hash";
    // A restored version has to be reviewed again before it can be synced.
    EXPECT_FALSE(editor->reviewed());

    // A version that is gone by the time it is chosen: the failure shows, the buttons come back.
    QTest::mouseClick(rig->find<QToolButton>(QStringLiteral("versions")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] {
        return (dialog = rig->window->findChild<QDialog *>(QStringLiteral("versionsDialog"))) && dialog->isVisible();
    }));
    // The dialog is already open and still offers the versions, while their files are gone.
    // Choosing one therefore fails in the store and not in the dialog.
    ASSERT_TRUE(QDir(storeRoot() + QStringLiteral("/restore_me/versions")).removeRecursively());
    older = dialog->findChild<QWidget *>(QStringLiteral("version_0"));
    // The spy still counts the first restore; without clearing it the wait below would be over at
    // once.
    ended.clear();
    QTest::mouseClick(older, Qt::LeftButton, {}, older->rect().center());
    ASSERT_TRUE(waitUntil([&] { return ended.count() > 0; }));
    EXPECT_TRUE(message().contains(QStringLiteral("version not found"))) << message().toStdString();
    EXPECT_TRUE(buttonsEnabled(editor, kActionButtons));

    // No earlier versions: the dialog has its title and no options; closing it restores nothing.
    QTest::mouseClick(rig->find<QToolButton>(QStringLiteral("versions")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] {
        return (dialog = rig->window->findChild<QDialog *>(QStringLiteral("versionsDialog"))) && dialog->isVisible();
    }));
    // The versions folder was removed above, so there is nothing left to list.
    EXPECT_FALSE(dialog->findChild<QWidget *>(QStringLiteral("version_0")));
    QPushButton *cancel = dialog->findChild<QPushButton *>(QStringLiteral("versionsCancel"));
    ASSERT_TRUE(cancel && cancel->isVisible()) << "the dialog can be left without choosing";
    QTest::mouseClick(cancel, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !dialog->isVisible(); }));
    Rig::settle();
    // Leaving the dialog must also end the action that was waiting for a choice, or the buttons
    // would stay disabled.
    EXPECT_FALSE(editor->busy());
    EXPECT_EQ(editor->findChild<QLineEdit *>(QStringLiteral("pluginTitle"))->text(), QStringLiteral("First"));
}

TEST_F(PluginPages, PreviewShowsThePluginOnTheScreen)
{
    // The colour also serves as a mark: it is looked for in the service's log to recognise this
    // plugin's page.
    freshPlugin(QStringLiteral("preview_me"),
                Json{{"display", "<div style=\"position:fixed;inset:0;background:#1e90ff\"></div>"}});
    AgentPluginEditorPage *editor = openEditor(QStringLiteral("preview_me"));
    ASSERT_TRUE(editor);
    clickAndWait(editor, QStringLiteral("preview"));
    EXPECT_TRUE(editor->findChild<QPushButton *>(QStringLiteral("preview"))->isEnabled());
    const QString area = rig->config->layout.effectiveDefault().value_or(QString());
    // Opening an area can take much longer than a change on a page, hence the limit of 20 seconds.
    ASSERT_TRUE(waitUntil([&] { return rig->service->isAreaOpen(area); }, 20000));
    // The default area was opened and given the plugin's page with its display source. (The
    // renderer program itself runs only as a child of the Console program, so what it draws is
    // not seen from this in-process window.)
    const QString delivered = QStringLiteral("order area=%1 url=tpl://custom/").arg(area);
    EXPECT_TRUE(waitUntil([&] {
        // All three parts have to be in the same line, so an order for another page, or one that
        // was not accepted, does not count.
        for (const QString &line : rig->service->logs())
            if (line.contains(delivered) && line.contains(QStringLiteral("background:#1e90ff"))
                && line.endsWith(QStringLiteral("-> ok")))
                return true;
        return false;
    })) << rig->service->logs().join(u'\n').right(3000).toStdString();

    // A plugin removed meanwhile: the preview says so and its button comes back.
    ASSERT_TRUE(QDir(storeRoot() + QStringLiteral("/preview_me")).removeRecursively());
    // The editor still has the record, but the preview has to fail because the store no longer
    // does.
    clickAndWait(editor, QStringLiteral("preview"));
    EXPECT_TRUE(message().contains(QStringLiteral("plugin not found"))) << message().toStdString();
    EXPECT_TRUE(editor->findChild<QPushButton *>(QStringLiteral("preview"))->isEnabled());
    // Closes the area that was opened, so the next test starts without running renderers.
    runTask(rig->renderers->closeAll(), 10000);
}

TEST_F(PluginPages, PreviewRefusedByTheScreenSaysWhy)
{
    // Agents may use only the right half of the screen; the preview goes to the default area, the left.
    const AreaLayout before = rig->config->layout;
    // Two halves with "a1" as the default, so the area used by a preview is known.
    const AreaLayout halves = AreaLayout::parse(QStringLiteral(
        R"({"areas":[{"name":"a1","x":0,"y":0,"w":0.5,"h":1},{"name":"a2","x":0.5,"y":0,"w":0.5,"h":1}],)"
        R"("default":"a1"})"));
    // All area names are passed along with each change because an empty list of allowed areas
    // stands for all of them; taking "a1" out has to leave "a2" listed by name.
    const QStringList names{QStringLiteral("a1"), QStringLiteral("a2")};
    runTask(rig->service->applyLayout(halves));
    runTask(rig->config->setAgentAreaAllowed(names.first(), false, names));
    // The changes are undone in a destructor, so they are also undone when an ASSERT leaves the
    // test early. "a1" is allowed again while the two-part layout still exists, and the old layout
    // comes back after that.
    struct Restore {
        AreaLayout layout;
        QStringList names;
        ~Restore()
        {
            runTask(rig->config->setAgentAreaAllowed(names.first(), true, names));
            runTask(rig->service->applyLayout(layout));
            runTask(rig->renderers->closeAll(), 10000);
        }
    } restore{before, names};
    // Confirms the starting point: the default area is the one that agents may not use. If either
    // were different, the refusal below would prove nothing.
    ASSERT_EQ(rig->config->agentAllowedAreas, QStringList{names.last()});
    ASSERT_EQ(rig->config->layout.effectiveDefault(), names.first());

    freshPlugin(QStringLiteral("refused_preview"),
                Json{{"display", "<div style=\"position:fixed;inset:0;background:#ff8c00\"></div>"}});
    AgentPluginEditorPage *editor = openEditor(QStringLiteral("refused_preview"));
    ASSERT_TRUE(editor);
    clickAndWait(editor, QStringLiteral("preview"));
    EXPECT_TRUE(message().contains(QStringLiteral("agent area not allowed"))) << message().toStdString();
    EXPECT_TRUE(editor->findChild<QPushButton *>(QStringLiteral("preview"))->isEnabled());
    // The message alone would not show that the page stayed off the screen, so the log must not
    // contain the plugin's colour either.
    for (const QString &line : rig->service->logs())
        EXPECT_FALSE(line.contains(QStringLiteral("background:#ff8c00"))) << "shown after all: " << line.toStdString();
}

TEST_F(PluginPages, FolderButtonOpensThePluginsFolder)
{
    // xdg-open of this test: a script first on the PATH that writes down what it was asked to open.
    const QString bin = rig->home.path(QStringLiteral("bin"));
    const QString opened = rig->home.path(QStringLiteral("opened.txt"));
    ASSERT_TRUE(writeFile(bin + QStringLiteral("/xdg-open"),
                          QStringLiteral("#!/bin/sh\nprintf '%s' \"$1\" > '%1'\n").arg(opened).toUtf8()));
    // Without the execute permission the search along the PATH would pass over the script.
    QFile::setPermissions(bin + QStringLiteral("/xdg-open"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QByteArray path = qgetenv("PATH");
    // Programs started from here inherit the changed PATH and find the script before a real
    // xdg-open.
    qputenv("PATH", bin.toUtf8() + ':' + path);

    freshPlugin(QStringLiteral("folder_me"));
    ASSERT_TRUE(openEditor(QStringLiteral("folder_me")));
    QTest::mouseClick(rig->find<QToolButton>(QStringLiteral("openFolder")), Qt::LeftButton);
    // The result is kept and asserted only after the PATH is restored; an ASSERT here would leave
    // the test with the changed PATH in place for those that follow.
    const bool written = waitUntil([&] { return !fileBytes(opened).isEmpty(); }, 10000);
    qputenv("PATH", path);
    ASSERT_TRUE(written);
    // The script wrote down its argument as it came, which is a URL, so it is turned into a local
    // path before comparing.
    EXPECT_EQ(QUrl(QString::fromUtf8(fileBytes(opened))).toLocalFile(),
              runTask(store()->directory(QStringLiteral("folder_me"))));
}

} // namespace

// The web engine linked into the program must be torn down with the application inside main.
int main(int argc, char **argv)
{
    // Qt requires this attribute to be set before the application object is created.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new gp::test::RigEnvironment<Rig>(&rig, &rigError));
    // The environment is set up before the first test and torn down after the last one, both
    // inside this call. The rig is therefore gone before app, a local of main, is destroyed.
    return RUN_ALL_TESTS();
}

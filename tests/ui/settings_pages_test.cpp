// The settings side of the Console window on the virtual display, wired as the Console wires it:
// the settings store, the device service with the device library online on a private mosquitto,
// the renderer manager starting the real renderer of the stage tree, and the window with its menu
// panel. Pages are driven with QTest and checked on what they draw.
#define GP_TEST_QT_APP QApplication
#include <QApplication>

#include "binding/src/device.h"
#include "console/console_window.h"
#include "base/run_log.h"
#include "core/content/media_cache.h"
#include "core/renderer/ipc_server.h"
#include "core/renderer/renderer_manager.h"
#include "core/service/device_service.h"
#include "core/service/display_controller.h"
#include "core/settings/app_config.h"
#include "display/about_page.h"
#include "display/cache_page.h"
#include "display/console_app.h"
#include "display/device_service_view.h"
#include "display/layout_editor.h"
#include "display/menu_panel.h"
#include "display/pvt_detail_dialog.h"
#include "display/pvt_page.h"
#include "display/remotes_page.h"
#include "display/settings_grid.h"
#include "display/theme.h"
#include "l10n/s.h"
#include "platform/autostart.h"
#include "platform/binding_preferences.h"
#include "platform/preference_store.h"
#include "platform/windows_layout.h"

#include "device_service_test_access.h"
#include "glyph_check.h"
#include "window_rig.h"
#include "mosquitto_broker.h"
#include "qt_test_support.h"
#include "base/signal_wait.h"

#include <QAbstractButton>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSet>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

using gp::test::colours;
using gp::test::runTask;
using gp::test::TempHome;
using gp::test::waitUntil;
using gp::test::writeFile;

namespace {

// The service as the window sees it, with one fault to inject: the saves the pages start fail.
class RigView : public DeviceServiceView {
public:
    using DeviceServiceView::DeviceServiceView;
    // While this holds text, the three overrides below throw it as a std::runtime_error before
    // they forward anything, so the store and the device stay untouched and the page gets the text
    // as its failure. Empty lets saves through.
    QString failSaves;
    // How long a save is held before it runs, so its "under way" state can be seen.
    int holdMs = 0;

    // Awaited by the overrides for the console ID and the private network, after their failure
    // check and before the real call. With holdMs at 0 it ends without suspending, so a save then
    // runs as it does in the Console.
    QCoro::Task<> hold()
    {
        if (holdMs > 0) {
            SignalWait wait(holdMs);
            co_await std::move(wait);
        }
    }

    // Has the injected failure but no hold: holdMs does not delay a layout save.
    QCoro::Task<> applyLayout(AreaLayout layout) override
    {
        if (!failSaves.isEmpty())
            throw std::runtime_error(failSaves.toStdString());
        co_await DeviceServiceView::applyLayout(std::move(layout));
    }
    // The failure is checked before the hold, so a save that is to fail does so at once, whatever
    // holdMs says.
    QCoro::Task<> applyBenchId(uint32_t id) override
    {
        if (!failSaves.isEmpty())
            throw std::runtime_error(failSaves.toStdString());
        co_await hold();
        co_await DeviceServiceView::applyBenchId(id);
    }
    // The arguments are taken by value because they must outlive the hold: they stay in the
    // coroutine's frame while it is suspended and are moved on when the real save starts.
    QCoro::Task<> applyPvtConfig(Json broker, Json gateway, QString mode, Json user) override
    {
        if (!failSaves.isEmpty())
            throw std::runtime_error(failSaves.toStdString());
        co_await hold();
        co_await DeviceServiceView::applyPvtConfig(std::move(broker), std::move(gateway), std::move(mode),
                                                   std::move(user));
    }
};

using Rig = gp::test::WindowRig<RigView>;

// Set through its address by the environment that main registers. Being a global, it can be read
// in the captureless lambdas given to waitUntil.
Rig *rig = nullptr;
// Says why there is no rig when it could not be built. SetUp prints it.
std::string rigError;

// One rig serves the whole program, so stored settings, the device's state and files in the
// temporary home carry over from test to test. A test that depends on one of them puts it in place
// itself, as the startup test does with console ID 0.
class SettingsPages : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so a test does not reach a
        // null rig.
        ASSERT_TRUE(rig) << rigError;
        // Faults are taken back here and not at the end of the tests that set them, because a
        // failed ASSERT leaves a test early and would hand its fault to the next one.
        rig->view->failSaves.clear();
        rig->view->holdMs = 0;
        rig->language("en");
        // An empty page list leaves the menu panel closed. Tests that need a page open it from
        // here.
        rig->show({});
    }
};

// Reads the code in an image file with the zbarimg program. If the program is absent or finds no
// code, the result is an empty string, so the caller's comparison fails and shows it.
QString decodeQr(const QString &file)
{
    QProcess zbar;
    // With --raw the output is the content alone, without the code type in front. The newline
    // after it is trimmed below.
    zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), file});
    zbar.waitForFinished(20000);
    return QString::fromUtf8(zbar.readAllStandardOutput()).trimmed();
}

// The geometry of the top-level window with that title: x, y, width, height.
std::optional<QRect> windowGeometry(const QString &title)
{
    QProcess xdotool;
    // The search takes a regular expression. The anchors keep GPArea-a2 from matching a window
    // called GPArea-a20.
    xdotool.start(QStringLiteral("xdotool"),
                  {QStringLiteral("search"), QStringLiteral("--name"), QLatin1Char('^') + title + QLatin1Char('$'),
                   QStringLiteral("getwindowgeometry"), QStringLiteral("--shell")});
    if (!xdotool.waitForFinished(10000))
        return std::nullopt;
    QHash<QString, int> values;
    // The --shell form prints one NAME=value per line, for example WIDTH=960, which becomes the
    // entry WIDTH with 960.
    for (const QString &line : QString::fromUtf8(xdotool.readAllStandardOutput()).split(u'\n')) {
        const qsizetype eq = line.indexOf(u'=');
        // Lines without an equals sign give -1 and are passed over, the empty one after the last
        // newline among them.
        if (eq > 0)
            values.insert(line.left(eq), line.mid(eq + 1).toInt());
    }
    // Without a width no window with that title was reported. Returning nothing, and not an empty
    // rectangle, lets a caller poll until the window appears.
    if (!values.contains(QStringLiteral("WIDTH")))
        return std::nullopt;
    return QRect(values.value(QStringLiteral("X")), values.value(QStringLiteral("Y")),
                 values.value(QStringLiteral("WIDTH")), values.value(QStringLiteral("HEIGHT")));
}

TEST_F(SettingsPages, GridTilesHaveTheirSizeOnScreenAndOpenTheirPages)
{
    // Goes in through the window's own settings button, where the other tests set the page stack
    // directly.
    QTest::mouseClick(rig->find<QToolButton>(QStringLiteral("settingsEntry")), Qt::LeftButton);
    Rig::settle();
    ASSERT_EQ(rig->panel()->pages(), QStringList{QStringLiteral("settings")});
    // In the order the tiles are laid out, row by row: the spacing checks below take entries 0 and
    // 1 as neighbours in a row and entry 2 as the tile under entry 0.
    const char *ids[] = {"layout", "startup", "remotes", "cache", "pvt", "speech", "about"};
    QList<QWidget *> tiles;
    for (const char *id : ids) {
        QWidget *tile = rig->find(QStringLiteral("tile_") + QString::fromLatin1(id));
        ASSERT_TRUE(tile) << id;
        tiles << tile;
        EXPECT_GT(tile->height(), 60) << id << " is laid out with a height";
        // Width and height are whole pixels, so their ratio can miss the wanted one slightly. The
        // tolerance takes that up.
        EXPECT_NEAR(double(tile->width()) / tile->height(), SettingsGrid::kTileRatio, 0.03) << id;
    }
    // Two columns, 12 apart in both directions.
    EXPECT_EQ(tiles[1]->x() - tiles[0]->geometry().right() - 1, SettingsGrid::kSpacing);
    // QRect::right() and bottom() name the last pixel inside, one less than position plus size,
    // hence the extra 1. A tile at y 0 with height 100 has its bottom at 99, and the next one at
    // 112 gives 112 - 99 - 1 = 12.
    EXPECT_EQ(tiles[2]->y() - tiles[0]->geometry().bottom() - 1, SettingsGrid::kSpacing);
    EXPECT_EQ(tiles[0]->y(), tiles[1]->y());

    // What is on screen: the first tile's face, black between the tiles.
    const QImage shot = rig->window->grab().toImage();
    // The screenshot is of the whole window, so the tile's place is mapped to window coordinates.
    // They are used as image pixels directly, which holds at a display scale of 1.
    const QRect first(tiles[0]->mapTo(rig->window, QPoint(0, 0)), tiles[0]->size());
    const QColor face = shot.pixelColor(first.center().x(), first.top() + 4);
    EXPECT_EQ(face, QColor(24, 24, 24)) << "the tile is drawn where it is laid out";
    // Six pixels past the right edge is the middle of the gap of 12, clear of both tiles.
    EXPECT_EQ(shot.pixelColor(first.right() + 6, first.center().y()), QColor(0, 0, 0));

    // A click on each tile after layout opens its page; the speech page comes from elsewhere.
    for (int i = 0; i < 7; ++i) {
        // The click before has replaced the settings page, so it is shown anew, and the tile is
        // looked up again instead of taken from the list above, whose widgets may be gone.
        rig->show({QStringLiteral("settings")});
        QWidget *tile = rig->find(QStringLiteral("tile_") + QString::fromLatin1(ids[i]));
        // Up from the tile come the scrolled content, the viewport and then the scroll area. The
        // cast is unchecked, so one more widget wrapped around the tiles would make this the wrong
        // object.
        auto *scroll = static_cast<QScrollArea *>(tile->parentWidget()->parentWidget()->parentWidget());
        scroll->ensureWidgetVisible(tile);
        Rig::settle();
        QTest::mouseClick(tile, Qt::LeftButton, {}, tile->rect().center());
        Rig::settle();
        // Where no speech page is registered, the click must leave the panel on the settings page
        // and open nothing.
        if (QString::fromLatin1(ids[i]) == QLatin1String("speech") && !MenuPanel::hasPage(QStringLiteral("speech"))) {
            EXPECT_EQ(rig->panel()->pages(), QStringList{QStringLiteral("settings")});
            continue;
        }
        EXPECT_EQ(rig->panel()->_page(), QString::fromLatin1(ids[i]));
        EXPECT_EQ(rig->find<QLabel>(QStringLiteral("pageTitle"))->text(),
                  MenuPanel::_pageTitle(QString::fromLatin1(ids[i])));
    }
}

// Draws the listed pages in both languages and looks at pixels and glyphs, so a page that exists
// but paints nothing, or lacks a font for its texts, fails here.
TEST_F(SettingsPages, EveryPageIsDrawnInBothLanguages)
{
    const QStringList pages{QStringLiteral("settings"), QStringLiteral("layout"),  QStringLiteral("startup"),
                            QStringLiteral("cache"),    QStringLiteral("remotes"), QStringLiteral("pvt"),
                            QStringLiteral("about")};
    // Chinese comes last on purpose of the title check after the loop, which reads its text in the
    // language left set here.
    for (const char *locale : {"en", "zh"}) {
        rig->language(locale);
        for (const QString &page : pages) {
            rig->show({page});
            ASSERT_EQ(rig->panel()->_page(), page);
            EXPECT_EQ(rig->find<QLabel>(QStringLiteral("pageTitle"))->text(), MenuPanel::_pageTitle(page));
            const QImage shot = rig->window->grab().toImage();
            // Kept in the rig's temporary home for a person to look at. The result is not checked,
            // as no later step reads the file.
            shot.save(rig->home.path(QStringLiteral("%1-%2.png").arg(page, QString::fromLatin1(locale))));
            // Below the header: the page's own content, not an empty black body.
            const QImage body = shot.copy(0, 90, shot.width(), shot.height() - 130);
            // An empty body would have next to no colours. The part looked at starts at row 90 and
            // leaves out 40 rows at the bottom, 130 in all: of a window 520 high, rows 90 to 479.
            EXPECT_GT(colours(body), 5) << page.toStdString() << " " << locale << " is blank";
            // Chinese texts, those both languages show included, come out as glyphs, not boxes.
            EXPECT_EQ(gp::test::boxedTexts(rig->window), QStringList())
                << page.toStdString() << " " << locale << " draws boxes";
            // An "&" in a button's text is shown, not turned into a shortcut mark.
            for (const QAbstractButton *button : rig->window->findChildren<QAbstractButton *>())
                EXPECT_TRUE(!button->isVisible() || button->shortcut().isEmpty())
                    << page.toStdString() << " " << locale << ": " << button->text().toStdString();
        }
    }
    // Depends on Chinese still being set, so it has to stay ahead of the switch back to English.
    EXPECT_EQ(MenuPanel::_pageTitle(QStringLiteral("layout")), QStringLiteral("显示设置"));
    // The private page's fields that carry Chinese in both languages.
    rig->language("en");
    for (const char *mode : {"modeGateway", "modeBroker"}) {
        // The page is opened afresh for each mode, so the second mode does not start from what the
        // first click left.
        rig->show({QStringLiteral("pvt")});
        QTest::mouseClick(rig->find(QString::fromLatin1(mode)), Qt::LeftButton, {}, QPoint(10, 10));
        Rig::settle();
        EXPECT_EQ(gp::test::boxedTexts(rig->window), QStringList()) << mode;
    }
}

// Follows one remote from its first order through being blocked, refused and allowed again,
// checking the page, the stored list and the service's answer at each stage.
TEST_F(SettingsPages, RemotesAreBlockedAndAllowedAgain)
{
    // The settings are shared between tests: r1 must be allowed and the log empty, or the page
    // would not show its empty state.
    runTask(rig->config->setRemoteBanned(QStringLiteral("r1"), false));
    rig->config->remoteLog = Json::array();
    rig->show({QStringLiteral("remotes")});
    ASSERT_TRUE(rig->find(QStringLiteral("remotesEmpty")));
    EXPECT_EQ(rig->find<QLabel>(QStringLiteral("remotesEmpty"))->text(), QStringLiteral("No remote yet"));

    // An order carrying a remote id logs the remote; the page lists it at once.
    DeviceServiceTestAccess(rig->service)
        .order(QStringLiteral("rm1"), Json{{"remote", "r1"}, {"command", {{"mode", ""}}}});
    ASSERT_TRUE(waitUntil([] { return rig->find(QStringLiteral("remote_r1")) != nullptr; }));
    // Taken while r1 is allowed. The end of the test compares with this list, which shows that
    // allowing r1 again takes out that entry and leaves the others alone.
    const QStringList before = rig->config->bannedRemotes;
    auto *toggle = rig->find<QAbstractButton>(QStringLiteral("allow_r1"));
    ASSERT_TRUE(toggle);
    EXPECT_TRUE(toggle->isChecked());
    QTest::mouseClick(toggle, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([] { return rig->config->bannedRemotes.contains(QStringLiteral("r1")); }));
    // The row is looked up again after the change and the old switch pointer is not used further,
    // since the page may have built its list anew.
    ASSERT_TRUE(waitUntil([] { return rig->find(QStringLiteral("remote_r1")) != nullptr; }));
    EXPECT_FALSE(rig->find<QAbstractButton>(QStringLiteral("allow_r1"))->isChecked()) << "still listed, switch off";
    EXPECT_TRUE(rig->devLog().contains(QStringLiteral("[CFG] tap remote_allowed=r1=false")));

    // Its next order is refused.
    QString refused;
    // Kept both to pass messages on and to put the publisher back after the check.
    const DeviceService::Publisher publish = rig->service->publisher;
    // This lambda holds references to local variables of the test, so it must not stay in the
    // service once they are gone.
    rig->service->publisher = [&](SysTopic topic, const QString &payload, const QString &mid) {
        // Only the answer to order rm2 is recorded. Other messages published meanwhile pass
        // through without touching the result.
        if (mid == QLatin1String("rm2"))
            refused = payload;
        // Without an earlier publisher the message counts as sent, so the service carries on as it
        // would after a successful publish.
        return publish ? publish(topic, payload, mid) : true;
    };
    DeviceServiceTestAccess(rig->service)
        .order(QStringLiteral("rm2"), Json{{"remote", "r1"}, {"command", {{"mode", ""}}}});
    // An EXPECT and not an ASSERT: the test must go on to the next line, which takes the lambda
    // with its references out of the service, even when the refusal does not come.
    EXPECT_TRUE(waitUntil([&] { return refused.contains(QStringLiteral("remote banned")); })) << refused.toStdString();
    rig->service->publisher = publish;

    QTest::mouseClick(rig->find<QAbstractButton>(QStringLiteral("allow_r1")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return rig->config->bannedRemotes == before; }));
    EXPECT_TRUE(rig->devLog().contains(QStringLiteral("[CFG] tap remote_allowed=r1=true")));

    struct Case {
        QDateTime at;
        const char *shown;
    };
    // Month and day are shown without a leading zero, hour and minute with two digits: 3 July at
    // 9:05 gives 7-3 09:05. The times are built as local time, so the expected texts do not depend
    // on the machine's time zone.
    for (const Case &c : {Case{QDateTime(QDate(2025, 7, 3), QTime(9, 5)), "7-3 09:05"},
                          Case{QDateTime(QDate(2025, 12, 12), QTime(21, 30)), "12-12 21:30"}})
        EXPECT_EQ(RemotesPage::_fmtTs(c.at.toMSecsSinceEpoch()), QString::fromLatin1(c.shown));
}

// Checks the whole way from the small code in the window to a readable address: the enlarged page
// is photographed and decoded by a separate program.
TEST_F(SettingsPages, QrPageDecodesAndClosesOnATap)
{
    ASSERT_TRUE(
        waitUntil([] { return rig->find(QStringLiteral("qr")) && rig->find(QStringLiteral("qr"))->isVisible(); }));
    // Read before the page opens and compared with the label on it, so the label must show the
    // code in force at the click.
    const QString code = rig->config->controlCode;
    QTest::mouseClick(rig->find(QStringLiteral("qr")), Qt::LeftButton, {}, QPoint(30, 30));
    QWidget *page = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        // The effect on the page is what fades it in. It has to be gone before the screenshot
        // below, or the code would be photographed half transparent and might not decode.
        return (page = rig->find(QStringLiteral("qrPage"))) && page->graphicsEffect() == nullptr;
    })) << "the page fades in";
    EXPECT_EQ(page->geometry(), rig->window->rect()) << "it covers the window";
    EXPECT_EQ(rig->find<QLabel>(QStringLiteral("qrPageCode"))->text(), QStringLiteral("Control code ") + code);
    // The code's side is 0.62 of the window's shorter side, inside a 14-unit frame.
    EXPECT_EQ(rig->find(QStringLiteral("qrPageCodeView"))->width(), int(520 * 0.62) + 28);
    const QString shot = rig->home.path(QStringLiteral("qr-page.png"));
    ASSERT_TRUE(rig->window->grab().save(shot));
    // The decoded text is compared with the address built from the device ID and the LAN address,
    // so the code on screen has to carry exactly that link.
    EXPECT_EQ(decodeQr(shot), MenuPanel::remoteAddress(rig->service->deviceId(), rig->service->lanIp()));
    // The tap is near the corner, away from the code: the page closes on a touch of its background
    // too.
    QTest::mouseClick(page, Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_TRUE(waitUntil([] { return rig->find(QStringLiteral("qrPage")) == nullptr; }));

    // Opened with the control code off: the label and a space, nothing after.
    rig->panel()->openQrPage(QStringLiteral("http://127.0.0.1/x"), QString());
    ASSERT_TRUE(waitUntil([] { return rig->find(QStringLiteral("qrPageCode")) != nullptr; }));
    EXPECT_EQ(rig->find<QLabel>(QStringLiteral("qrPageCode"))->text(), QStringLiteral("Control code "));
    // Closed directly this time, as the tap has been tested above.
    rig->find(QStringLiteral("qrPage"))->close();
    // Waits until the page object is gone, so a later test that looks for qrPage does not find
    // this one.
    EXPECT_TRUE(waitUntil([] { return rig->find(QStringLiteral("qrPage")) == nullptr; }));
}

TEST_F(SettingsPages, AccessModeDetailLinesByMode)
{
    struct Case {
        const char *mode;
        Json broker;
        const char *lip;
        QStringList lines;
    };
    // In gateway mode the broker's values play no part: the lines are the LAN address with port
    // 9756 and the control code, and an empty address leaves just ":9756". In broker mode host is
    // taken first, then reg, then a dash. A broker object with nothing but a port counts as having
    // neither.
    const Case cases[] = {
        {"gateway", Json::object(), "", {QStringLiteral("LAN address: :9756"), QStringLiteral("Control code: 123456")}},
        {"gateway",
         Json::object(),
         "10.0.0.5",
         {QStringLiteral("LAN address: 10.0.0.5:9756"), QStringLiteral("Control code: 123456")}},
        {"broker", Json{{"port", 1}}, "", {QStringLiteral("Server: -")}},
        {"broker", Json{{"reg", "reg.lan"}}, "", {QStringLiteral("Server: reg.lan")}},
        {"broker", Json{{"host", "mq.lan"}, {"reg", "reg.lan"}}, "", {QStringLiteral("Server: mq.lan")}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(PvtDetailDialog::lines(QString::fromLatin1(c.mode), c.broker, QString::fromLatin1(c.lip),
                                         QStringLiteral("123456")),
                  c.lines)
            << c.mode;
    // With no mode given the line still begins like the broker's. Just the prefix is checked, so
    // what follows it is left open.
    EXPECT_TRUE(PvtDetailDialog::lines(QString(), Json::object(), QString(), QString())[0].startsWith(
        QStringLiteral("Server: ")));

    // The rig runs on its private broker: the badge's dialog names it, Cancel closes it.
    ASSERT_TRUE(waitUntil([] { return rig->find(QStringLiteral("modeBadge")) != nullptr; }));
    EXPECT_EQ(rig->find<QLabel>(QStringLiteral("modeBadge"))->text(), QStringLiteral("Broker"));
    QTest::mouseClick(rig->find(QStringLiteral("modeBadge")), Qt::LeftButton);
    QDialog *dialog = nullptr;
    // The lambda also stores the pointer it finds, so once the wait succeeds the dialog can be
    // used without a second lookup.
    ASSERT_TRUE(waitUntil([&] { return (dialog = rig->find<QDialog>(QStringLiteral("pvtDetail"))); }));
    EXPECT_EQ(dialog->findChild<QLabel *>(QStringLiteral("pvtDetailLine0"))->text(),
              QStringLiteral("Server: 127.0.0.1"));
    QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("pvtDetailCancel")), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([] { return rig->find(QStringLiteral("pvtDetail")) == nullptr; }));
    // The badge opens its dialog over the window without opening a page of the menu panel.
    EXPECT_TRUE(rig->panel()->pages().isEmpty());
}

// Starts a test with no area window open, the default layout stored and the editor page showing.
// The editor works on its own copy of the layout; the tests compare that copy with the stored
// layout in rig->config.
class LayoutEditorPage : public SettingsPages {
protected:
    void SetUp() override
    {
        SettingsPages::SetUp();
        // An ASSERT that fails in the base SetUp leaves just that function. Without this check the
        // code below would go on with a null rig.
        if (HasFatalFailure())
            return;
        // Area windows left by an earlier test are closed before the layout changes, so they are
        // not carried over into the default layout.
        runTask(rig->renderers->closeAll(), 10000);
        // Goes to the service directly and not through the view, so the faults a test can inject
        // do not touch this step.
        runTask(rig->service->applyLayout(AreaLayout::defaultLayout()));
        rig->show({QStringLiteral("settings"), QStringLiteral("layout")});
        editor = rig->find<LayoutEditor>(QStringLiteral("layoutEditor"));
        ASSERT_TRUE(editor);
        // The monitors are read after the page is built. The pixel fields are worked out from the
        // monitor's size, so a test that began earlier could find them without sensible numbers.
        ASSERT_TRUE(waitUntil([&] { return !editor->monitors().isEmpty(); })) << "the monitors are read";
    }
    QLineEdit *field(const char *name) const { return rig->find<QLineEdit>(QString::fromLatin1(name)); }
    // The selected area's x, y, width and height as the fields show them, in pixels of the
    // monitor, where the editor itself holds fractions of it.
    QStringList coords() const
    {
        return {field("edX")->text(), field("edY")->text(), field("edW")->text(), field("edH")->text()};
    }
    // Types into a field as the user does, replacing what it holds.
    static void type(QLineEdit *edit, const QString &text)
    {
        edit->setFocus();
        // With the old text selected, one Backspace empties the field, and that also covers an
        // empty new text. The keys then come one at a time, so the editor sees the steps between
        // as well: 960 arrives as nothing, 9, 96 and 960.
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Backspace);
        QTest::keyClicks(edit, text);
    }
    // Looks the area up by its exact name in the editor's copy. The tests ask again after a change
    // instead of holding on to the reference, which may not outlive a change to the list. A name
    // that is not there throws, which GoogleTest reports as a failure of the test.
    const LayoutEditor::Editing &area(const QString &name) const
    {
        for (const LayoutEditor::Editing &a : editor->areas())
            if (a.name == name)
                return a;
        throw std::runtime_error("no area " + name.toStdString());
    }
    // Presses, moves in two steps and releases. The points may lie far outside the canvas, because
    // the events are sent to it directly.
    void drag(QPoint from, QPoint to) const
    {
        QWidget *canvas = editor->canvas();
        QTest::mousePress(canvas, Qt::LeftButton, {}, from);
        // Built by hand so that it carries the left button as held down. That is how a widget
        // tells a drag from a plain move.
        QMouseEvent move(QEvent::MouseMove, QPointF(to), canvas->mapToGlobal(QPointF(to)), Qt::NoButton, Qt::LeftButton,
                         {});
        // A step halfway, sent before the final one, so the canvas sees a movement and not a
        // single jump. From x 100 to 2100 it lies at 1100.
        QMouseEvent half(QEvent::MouseMove, QPointF((from + to) / 2), canvas->mapToGlobal(QPointF((from + to) / 2)),
                         Qt::NoButton, Qt::LeftButton, {});
        QApplication::sendEvent(canvas, &half);
        QApplication::sendEvent(canvas, &move);
        QTest::mouseRelease(canvas, Qt::LeftButton, {}, to);
    }

    // GoogleTest makes a new fixture for each test, so this starts as null and is set in SetUp.
    LayoutEditor *editor = nullptr;
};

TEST_F(LayoutEditorPage, MonitorFieldsAndTheBoxWhereTheLayoutPutsIt)
{
    // The virtual display is one monitor of this size, and the pixel numbers in the editor tests
    // are worked out from it.
    EXPECT_EQ(editor->monitors(), QList<QRectF>{QRectF(0, 0, 1920, 1080)});
    EXPECT_EQ(coords(), (QStringList{"0", "0", "1920", "1080"}));
    // The canvas keeps 16:9 and the full-screen area's box covers it, selected in amber.
    const QRectF box = editor->canvas()->boxRect();
    // The small difference allowed covers the rounding of the box to the canvas size.
    EXPECT_NEAR(box.width() / box.height(), 1920.0 / 1080.0, 0.02);
    EXPECT_GT(box.height(), 60) << "the canvas gets room on the page";
    const QImage shot = editor->canvas()->grab().toImage();
    QColor border;
    // The box has fractional coordinates, so its border can fall on one row or be blended over
    // two. The reddest pixel of the first three rows is taken as the border.
    for (int y = int(box.top()); y < int(box.top()) + 3; ++y) {
        const QColor c = shot.pixelColor(int(box.center().x()), y);
        if (c.red() > border.red())
            border = c;
    }
    // Amber here means strong red, fairly strong green and little blue. The three bounds together
    // rule out white, grey and plain red.
    EXPECT_GT(border.red(), 200) << "amber border of the selected area";
    EXPECT_GT(border.green(), 140);
    EXPECT_LT(border.blue(), 80);
    EXPECT_TRUE(rig->find<QPushButton>(QStringLiteral("edRemove"))->isEnabled() == false) << "one area: no delete";
    // The area covering the monitor is the default: its star leaves the monitor's name readable.
    if (editor->defaultName() != QLatin1String("a1"))
        QTest::mouseClick(rig->find<QPushButton>(QStringLiteral("edDefault")), Qt::LeftButton);
    // The button was pressed only if a1 was not the default yet. Both ways must end here, since
    // the star looked for below is drawn for the default area.
    ASSERT_EQ(editor->defaultName(), QStringLiteral("a1"));
    Rig::settle();
    QFont small = editor->canvas()->font();
    small.setPixelSize(10);
    // The place where the monitor's name is expected: 6 right of and 4 below the box's corner, as
    // wide as the text in the canvas font at 10 pixels. If the canvas draws the name elsewhere or
    // in another size, these numbers have to follow, or the check looks at the wrong pixels.
    const QRect name(int(box.left()) + 6, int(box.top()) + 4,
                     QFontMetrics(small).horizontalAdvance(S::monitor() + QStringLiteral(" 1")),
                     QFontMetrics(small).height());
    // Grabbed anew, because the first picture may date from before a1 became the default.
    const QImage named = editor->canvas()->grab().toImage();
    int amber = 0;
    for (int y = name.top(); y <= name.bottom(); ++y)
        for (int x = name.left(); x <= name.right(); ++x) {
            const QColor c = named.pixelColor(x, y);
            // Adds 1 for an amber pixel and 0 for another. The bound for green is lower than the
            // one used for the border, so somewhat darker pixels of the star are counted too.
            amber += c.red() > 200 && c.green() > 120 && c.blue() < 80;
        }
    EXPECT_EQ(amber, 0) << "the default star is drawn over the monitor's name";
    // The lower bound 0.05 lies above the room of 0.02 here, a pair for which std::clamp has no
    // defined result.
    EXPECT_EQ(LayoutEditor::clampRoom(0.5, 0.05, 0.02), 0.02) << "the room left wins over the lower bound";
    // The alpha comes first in the text: 80 is 128 in decimal, followed by full red and no green
    // or blue. Text that is no colour gives opaque black, as the next line shows.
    EXPECT_EQ(LayoutEditor::parseColor(QStringLiteral("#80FF0000")), QColor(255, 0, 0, 128));
    EXPECT_EQ(LayoutEditor::parseColor(QStringLiteral("zz")), QColor(0, 0, 0));
}

// Changes a new area first with the mouse and then by typing. The two ways have different lower
// limits, 0.05 for dragging the handle and 0.01 for a typed size.
TEST_F(LayoutEditorPage, AddDragResizeAndTypedPixels)
{
    QTest::mouseClick(rig->find<QPushButton>(QStringLiteral("edAdd")), Qt::LeftButton);
    ASSERT_EQ(editor->selectedName(), QStringLiteral("a2"));
    const LayoutEditor::Editing &added = area(QStringLiteral("a2"));
    EXPECT_DOUBLE_EQ(added.x, 0.05);
    EXPECT_DOUBLE_EQ(added.w, 0.4);
    EXPECT_EQ(added.layer, 0);
    EXPECT_EQ(added.bgColor, QStringLiteral("#000000"));
    // The fractions times the monitor: 0.05 of 1920 is 96, 0.05 of 1080 is 54, 0.4 of 1920 is 768
    // and 0.4 of 1080 is 432.
    EXPECT_EQ(coords(), (QStringList{"96", "54", "768", "432"}));

    // Dragged far past the right edge it stops at x = 1 - w; resized far down it stops at the edge.
    Rig::settle();
    const QRectF r = editor->canvas()->areaRect(added);
    drag(r.center().toPoint(), r.center().toPoint() + QPoint(2000, 0));
    EXPECT_DOUBLE_EQ(area(QStringLiteral("a2")).x, 1 - 0.4);
    // Taken after the move, since the handle has moved along with the area.
    const QRectF handle = editor->canvas()->handleRect(area(QStringLiteral("a2")));
    // Far up and to the left, so both sides would become negative without a lower limit.
    drag(handle.center().toPoint(), handle.center().toPoint() - QPoint(5000, 5000));
    EXPECT_DOUBLE_EQ(area(QStringLiteral("a2")).w, 0.05) << "resizing stops at 0.05";
    EXPECT_DOUBLE_EQ(area(QStringLiteral("a2")).h, 0.05);

    // Typed: a width of 1 pixel gives the 0.01 floor; 0 or nothing leaves the width.
    type(field("edX"), QStringLiteral("0"));
    type(field("edW"), QStringLiteral("1"));
    // One pixel of 1920 is about 0.0005, below the floor, so 0.01 is kept.
    EXPECT_DOUBLE_EQ(area(QStringLiteral("a2")).w, 0.01);
    type(field("edW"), QStringLiteral("0"));
    // Emptying the field and typing 0 are two edits, and neither counts as a width, so the value
    // from before stays.
    EXPECT_DOUBLE_EQ(area(QStringLiteral("a2")).w, 0.01);
    type(field("edW"), QString());
    EXPECT_DOUBLE_EQ(area(QStringLiteral("a2")).w, 0.01);
    type(field("edX"), QStringLiteral("99999"));
    // The last digits ask for far more than the monitor's width. The limit is 1 minus the width of
    // 0.01, so x becomes 0.99.
    EXPECT_DOUBLE_EQ(area(QStringLiteral("a2")).x, 1 - 0.01) << "against the right edge";
    type(field("edX"), QStringLiteral("-5"));
    // The field turns the minus away as it is typed and the 5 goes in, so the text holds a valid
    // number and not a negative one.
    EXPECT_EQ(field("edX")->text(), QStringLiteral("5")) << "the minus cannot be typed";

    // Names: a1 and A2 give a3; a2 alone gives a1.
    type(field("edNameField"), QStringLiteral("A2"));
    QTest::mouseClick(rig->find<QPushButton>(QStringLiteral("edAdd")), Qt::LeftButton);
    // The free name is sought without regard to case: A2 uses up a2, so the next one is a3.
    EXPECT_EQ(editor->selectedName(), QStringLiteral("a3"));
}

TEST_F(LayoutEditorPage, NamesColoursAndTheLastArea)
{
    // With one area the button is disabled, and the click must change nothing.
    QTest::mouseClick(rig->find<QPushButton>(QStringLiteral("edRemove")), Qt::LeftButton);
    EXPECT_EQ(editor->areas().size(), 1);
    QTest::mouseClick(rig->find<QPushButton>(QStringLiteral("edAdd")), Qt::LeftButton);
    ASSERT_EQ(editor->selectedName(), QStringLiteral("a2"));

    // Typed letter by letter: "defaul" is taken, "default" is refused and stays as the error.
    type(field("edNameField"), QStringLiteral("default"));
    // Every shorter beginning of the word is a valid name and is taken on the way, so the area
    // keeps the last one accepted when the full word is refused.
    EXPECT_EQ(editor->selectedName(), QStringLiteral("defaul"));
    EXPECT_EQ(editor->error(), S::edErrInvalidName());
    type(field("edNameField"), QStringLiteral("a-_ 1"));
    EXPECT_EQ(field("edNameField")->text(), QStringLiteral("a1")) << "only letters and digits can be typed";
    // The dash, the underscore and the blank are dropped as they are typed, which leaves a1, the
    // name of the other area.
    EXPECT_EQ(editor->error(), QStringLiteral("Duplicated name: a1"));
    type(field("edNameField"), QStringLiteral("9x"));
    EXPECT_EQ(editor->error(), S::edErrInvalidName()) << "a name starting with a digit is refused";
    type(field("edNameField"), QString::fromLatin1(QByteArray(300, 'b')));
    // At 300 letters the editor still accepts the name. The error is printed if it does not.
    EXPECT_EQ(editor->selectedName(), QString::fromLatin1(QByteArray(300, 'b')))
        << (editor->error().isEmpty() ? "" : editor->error().toStdString());
    type(field("edNameField"), QStringLiteral("a2"));
    EXPECT_TRUE(editor->error().isEmpty());

    type(field("edColor"), QStringLiteral("#12345"));
    // Five digits are no colour. The three and four digits passed through while typing are not
    // taken either, or the colour would no longer be black.
    EXPECT_EQ(area(QStringLiteral("a2")).bgColor, QStringLiteral("#000000"));
    type(field("edColor"), QStringLiteral("#80FF0000"));
    EXPECT_EQ(area(QStringLiteral("a2")).bgColor, QStringLiteral("#80FF0000"));
    type(field("edLayer"), QStringLiteral("-"));
    // A lone minus is the start of a number and not one yet, so the layer stays at 0 until a digit
    // follows.
    EXPECT_EQ(area(QStringLiteral("a2")).layer, 0);
    type(field("edLayer"), QStringLiteral("-3"));
    EXPECT_EQ(area(QStringLiteral("a2")).layer, -3);

    // Renaming to A1 while a1 exists passes the editor's exact check and fails at the save.
    type(field("edNameField"), QStringLiteral("A1"));
    // The editor compares names exactly, so A1 beside a1 brings no error while typing. The check
    // at the save ignores case and refuses it.
    EXPECT_TRUE(editor->error().isEmpty());
    QTest::mouseClick(rig->find<QPushButton>(QStringLiteral("edSave")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !editor->error().isEmpty(); }));
    EXPECT_EQ(editor->error(), QStringLiteral("Invalid layout: duplicated area name A1"));
    // The refused layout must not have been stored in part: what is stored is still the default
    // that SetUp applied.
    EXPECT_EQ(rig->config->layout, AreaLayout::defaultLayout()) << "nothing saved";
    EXPECT_TRUE(rig->find<QPushButton>(QStringLiteral("edSave"))->isEnabled());
}

TEST_F(LayoutEditorPage, SaveMovesTheAreaWindowsAndAsksForADefault)
{
    // Two areas side by side, both open on screen. Their windows on the display are the area windows
    // the renderer manager places (the renderer of the stage tree runs only under the Console).
    QTest::mouseClick(rig->find<QPushButton>(QStringLiteral("edAdd")), Qt::LeftButton);
    // 960 of 1920 pixels is 0.5, the left edge of the right half. With the width and height typed
    // below, a2 fills the upper right quarter.
    type(field("edX"), QStringLiteral("960"));
    type(field("edY"), QStringLiteral("0"));
    type(field("edW"), QStringLiteral("960"));
    type(field("edH"), QStringLiteral("540"));
    // The fields belong to the selected area, so from here on the typing changes a1, which is cut
    // to the left half.
    editor->_select(QStringLiteral("a1"));
    type(field("edW"), QStringLiteral("960"));
    rig->view->failSaves = QStringLiteral("store is read-only");
    QTest::mouseClick(rig->find<QPushButton>(QStringLiteral("edSave")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return editor->error() == QStringLiteral("store is read-only"); }))
        << "a failing save shows its failure";
    EXPECT_TRUE(rig->find<QPushButton>(QStringLiteral("edSave"))->isEnabled()) << "and the button works again";
    // The edits are still in the editor after the failed save, so the second save below sends them
    // without typing them again.
    rig->view->failSaves.clear();

    QTest::mouseClick(rig->find<QPushButton>(QStringLiteral("edSave")), Qt::LeftButton);
    // The stored layout changes before the page reports success, so both are waited for, this one
    // first.
    ASSERT_TRUE(waitUntil([] { return rig->config->layout.areas.size() == 2; }));
    ASSERT_TRUE(waitUntil([] { return rig->panel()->message() == S::edSaveOk(); }));
    runTask(rig->service->openAllAreas(), 30000);
    std::optional<QRect> a2;
    // Each area window carries the title GPArea- and the area's name. Starting a renderer takes
    // time, so the wait is long.
    ASSERT_TRUE(waitUntil([&] { return (a2 = windowGeometry(QStringLiteral("GPArea-a2"))).has_value(); }, 30000))
        << "the window of a2 shows: " <<
        [] {
            // This lambda and the one after it run only if the assertion fails, because GoogleTest
            // does not evaluate the streamed message otherwise. They cost a passing run nothing.
            QProcess names;
            names.start(QStringLiteral("sh"),
                        {QStringLiteral("-c"), QStringLiteral("for w in $(xdotool search --name .); do xdotool "
                                                              "getwindowname $w; xdotool getwindowgeometry $w; done")});
            names.waitForFinished(10000);
            return names.readAllStandardOutput().toStdString();
        }()
        // The end of the run logs (the renderers' among them) says why a window never came.
        << [] {
               QProcess logs;
               logs.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("tail -n 80 ") + RunLog::folder()
                                                                           + QStringLiteral("/*")});
               logs.waitForFinished(10000);
               return logs.readAllStandardOutput().toStdString();
           }();
    // The fractions 0.5, 0, 0.5 and 0.5 on a monitor of 1920 by 1080 must come out as these pixels
    // on the display.
    EXPECT_EQ(*a2, QRect(960, 0, 960, 540));

    // The default area deleted and a2 moved: the save asks for a default first.
    editor->_select(QStringLiteral("a1"));
    QTest::mouseClick(rig->find<QPushButton>(QStringLiteral("edRemove")), Qt::LeftButton);
    ASSERT_FALSE(editor->defaultName()) << "the deleted area was the default";
    // With a1 gone the selection goes to the area that is left.
    ASSERT_EQ(editor->selectedName(), QStringLiteral("a2"));
    editor->_select(QStringLiteral("a2"));
    type(field("edY"), QStringLiteral("540"));
    // 540 of 1080 pixels is 0.5.
    ASSERT_DOUBLE_EQ(area(QStringLiteral("a2")).y, 0.5) << field("edY")->text().toStdString();
    QTest::mouseClick(rig->find<QPushButton>(QStringLiteral("edSave")), Qt::LeftButton);
    QDialog *dialog = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (dialog = rig->find<QDialog>(QStringLiteral("edDefaultDialog"))); }));
    QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("edDefaultCancel")), Qt::LeftButton);
    // A save that should not happen gives nothing to wait for. The events are run for a short
    // while, so that a wrong save would have had time to show up.
    gp::test::processEventsFor(100);
    EXPECT_TRUE(rig->config->layout.contains(QStringLiteral("a1"))) << "cancelled: nothing saved";

    QTest::mouseClick(rig->find<QPushButton>(QStringLiteral("edSave")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return (dialog = rig->find<QDialog>(QStringLiteral("edDefaultDialog"))); }));
    QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("edDefaultSave")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([] { return rig->config->layout.defaultArea == QStringLiteral("a2"); }));
    // Both changes made in the editor arrive with this one save: a1 is gone and a2 has moved.
    EXPECT_FALSE(rig->config->layout.contains(QStringLiteral("a1")));
    EXPECT_DOUBLE_EQ(rig->config->layout.byName(QStringLiteral("a2"))->y, 0.5) << "the moved area is saved";

    // A double click closes an open area and opens it again; an area of the copy alone is not sent.
    Rig::settle();
    const QRectF box = editor->canvas()->areaRect(area(QStringLiteral("a2")));
    QTest::mouseDClick(editor->canvas(), Qt::LeftButton, {}, box.center().toPoint());
    // The window belongs to another process, so its closing is waited for.
    EXPECT_TRUE(waitUntil([] { return !rig->service->isAreaOpen(QStringLiteral("a2")); }, 15000));
    QTest::mouseClick(rig->find<QPushButton>(QStringLiteral("edAdd")), Qt::LeftButton);
    // The new area exists in the editor's copy and not in the stored layout, so the service could
    // not open it. The page answers with a message.
    editor->_toggleOpen(*editor->selectedName());
    EXPECT_EQ(rig->panel()->message(), QStringLiteral("Save the layout before opening this area"));
    // Leaves no area window behind for the tests that follow.
    runTask(rig->renderers->closeAll(), 10000);
}

// Covers two switches: start with the system, kept as an entry file, and reopening at launch,
// which can be used only with a console ID.
TEST_F(SettingsPages, StartupSwitchesLogAndFollowTheConsoleId)
{
    QFile::remove(Autostart::entryPath());
    // Console ID 0 stands for none set, which makes the reopen block unusable.
    runTask(rig->service->applyBenchId(0), 30000);
    rig->show({QStringLiteral("startup")});
    auto *autostart = rig->find<QAbstractButton>(QStringLiteral("autostartSwitch"));
    ASSERT_TRUE(autostart);
    EXPECT_FALSE(autostart->isChecked());
    EXPECT_FALSE(rig->find(QStringLiteral("reopenLine"))->isEnabled()) << "no console ID";
    EXPECT_FALSE(rig->find(QStringLiteral("restoreNeedBench"))->isHidden());

    QTest::mouseClick(autostart, Qt::LeftButton);
    EXPECT_TRUE(autostart->isChecked());
    EXPECT_TRUE(Autostart::isEnabled());
    // Read once right after the click, so the three lines must have been written by the time the
    // click returns.
    const QString log = rig->devLog();
    EXPECT_TRUE(log.contains(QStringLiteral("[CFG] tap autostart=true")));
    // The duration differs from run to run, so it is matched as a pattern and not as a number.
    EXPECT_TRUE(log.contains(QRegularExpression(QStringLiteral(R"(\[CFG\] autostart native \+\d+ms ok=true)"))));
    EXPECT_TRUE(log.contains(QRegularExpression(QStringLiteral(R"(\[CFG\] autostart cloud trigger \+\d+ms total)"))));
    // Switching it on again writes nothing: the entry is already right.
    const QDateTime written = QFileInfo(Autostart::entryPath()).lastModified();
    // Time has to pass before the second call, or a rewrite could leave the same modification time
    // and go unnoticed.
    QTest::qWait(20);
    EXPECT_TRUE(Autostart::enable());
    EXPECT_EQ(QFileInfo(Autostart::entryPath()).lastModified(), written);

    // Removed behind the page's back: the next notification of the service shows it.
    QFile::remove(Autostart::entryPath());
    // The file's removal gives no signal of its own. The page reads the entry again when the view
    // reports a change, so the signal is sent by hand.
    emit rig->view->changed();
    EXPECT_TRUE(waitUntil([&] { return !autostart->isChecked(); }));

    // The system refuses: the switch stays off.
    const QString folder = QFileInfo(Autostart::entryPath()).path();
    QDir(folder).removeRecursively();
    // A plain file now takes the place of the folder, so the entry cannot be created inside it and
    // switching on has to fail.
    ASSERT_TRUE(writeFile(folder, "not a folder"));
    QTest::mouseClick(autostart, Qt::LeftButton);
    EXPECT_FALSE(autostart->isChecked());
    EXPECT_TRUE(rig->devLog().contains(QRegularExpression(QStringLiteral(R"(autostart native \+\d+ms ok=false)"))));
    // Removes the plain file, so the path is free for a folder again.
    QFile::remove(folder);

    // A console ID makes the block usable without reopening the page. The tap comes right after the
    // device's start, before the values that start saved have come back from the device library: they
    // must not undo it.
    runTask(rig->service->applyBenchId(7), 30000);
    ASSERT_TRUE(waitUntil([] { return rig->find(QStringLiteral("reopenLine"))->isEnabled(); }));
    EXPECT_TRUE(rig->find(QStringLiteral("restoreNeedBench"))->isHidden());
    // Remembered so that the checks work whichever way the setting was stored before.
    const bool reopen = rig->config->reopenOnLaunch;
    QTest::mouseClick(rig->find(QStringLiteral("reopenLine")), Qt::LeftButton, {}, QPoint(10, 10));
    ASSERT_TRUE(waitUntil([&] { return rig->config->reopenOnLaunch != reopen; }));
    // The saves begun by the device's start must have come back before the check below, as it is
    // their return that could overwrite the tap.
    ASSERT_TRUE(waitUntil([] { return DeviceServiceTestAccess(rig->service).startConfigSaves().isEmpty(); }));
    // The key itself does not matter. Waiting for one more write gives the store time to deal with
    // those before it.
    runTask(PreferenceStore::instance().remove(QStringLiteral("flush")), 5000);
    EXPECT_EQ(rig->config->reopenOnLaunch, !reopen) << "the tap was undone";
    EXPECT_EQ(rig->find<QAbstractButton>(QStringLiteral("reopenSwitch"))->isChecked(), !reopen);
    EXPECT_TRUE(rig->devLog().contains(QStringLiteral("[CFG] tap reopen=") + (reopen ? "false" : "true")));
    EXPECT_FALSE(rig->devLog().contains(QStringLiteral("reopen config from cloud")))
        << "the values start saved were taken for the cloud's";
    // Stored as off again, so later tests do not inherit the tap.
    runTask(rig->config->saveReopenOnLaunch(false));
}

TEST_F(SettingsPages, CacheStatisticsClearingAndTheSwitch)
{
    // Caching is switched on first and the cache emptied after it, so the counts below come from
    // the files written here.
    runTask(rig->service->setCacheEnabled(true));
    MediaCache::clearAll();
    const QString dir = MediaCache::dir();
    // 1572864 bytes is 1.5 times 1048576, shown on the page as 1.5 MB.
    ASSERT_TRUE(writeFile(dir + QStringLiteral("/old.bin"), QByteArray(1572864, 'x')));
    // The ending .part marks an unfinished download, which the statistics leave out.
    ASSERT_TRUE(writeFile(dir + QStringLiteral("/load.bin.part"), "partial"));
    QFile old(dir + QStringLiteral("/old.bin"));
    ASSERT_TRUE(old.open(QIODevice::ReadWrite));
    // One day old, so well within the seven days the button below keeps. Qt sets a file's time
    // through an open file, hence the opening above.
    old.setFileTime(QDateTime::currentDateTime().addDays(-1), QFileDevice::FileModificationTime);
    old.close();

    rig->show({QStringLiteral("cache")});
    // Two files lie in the folder, and the count is 1 because the unfinished one is not counted.
    EXPECT_EQ(rig->find<QLabel>(QStringLiteral("cacheCount"))->text(), QStringLiteral("1"));
    EXPECT_EQ(rig->find<QLabel>(QStringLiteral("cacheBytes"))->text(), QStringLiteral("1.5 MB"));
    EXPECT_EQ(rig->find<QLabel>(QStringLiteral("cacheMax"))->text(), QStringLiteral("2048.0 MB"));

    QTest::mouseClick(rig->find<QPushButton>(QStringLiteral("cacheClear7")), Qt::LeftButton);
    EXPECT_EQ(rig->panel()->message(), QStringLiteral("1 files cleared")) << "only the unfinished download";
    EXPECT_TRUE(QFile::exists(dir + QStringLiteral("/old.bin")));
    // The count is the same as before the clearing, since the file removed was not part of it.
    EXPECT_EQ(rig->find<QLabel>(QStringLiteral("cacheCount"))->text(), QStringLiteral("1"));

    QTest::mouseClick(rig->find<QAbstractButton>(QStringLiteral("cacheSwitch")), Qt::LeftButton);
    // Switching the cache off empties it too. The message marks the end of that, after which the
    // numbers can be read.
    ASSERT_TRUE(waitUntil([] { return rig->panel()->message() == S::cacheClearedOnDisable(); }));
    EXPECT_FALSE(rig->config->cacheEnabled);
    EXPECT_EQ(rig->find<QLabel>(QStringLiteral("cacheCount"))->text(), QStringLiteral("0"));
    EXPECT_EQ(rig->find<QLabel>(QStringLiteral("cacheBytes"))->text(), QStringLiteral("0.0 MB"));
    EXPECT_TRUE(rig->devLog().contains(QStringLiteral("[CFG] tap cache=false")));
    // Switched on again for the tests that share these settings.
    QTest::mouseClick(rig->find<QAbstractButton>(QStringLiteral("cacheSwitch")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([] { return rig->config->cacheEnabled; }));
    EXPECT_EQ(CachePage::_mb(0), QStringLiteral("0.0 MB"));
}

TEST_F(SettingsPages, AboutPageChangesTheConsoleId)
{
    // Without a console ID the page has to show its text for none, and the edit field has to open
    // empty.
    runTask(rig->service->applyBenchId(0), 30000);
    rig->show({QStringLiteral("about")});
    EXPECT_EQ(rig->find<QLabel>(QStringLiteral("benchValue"))->text(), QStringLiteral("not set"));
    EXPECT_EQ(rig->find<QLabel>(QStringLiteral("vendor"))->text(), QStringLiteral("默岚（Morvane）"));
    EXPECT_EQ(rig->find<QLabel>(QStringLiteral("version"))->text(), QStringLiteral("1.0.2"));
    // The update check asks the cloud (here a closed loopback port): nothing found, and it says so.
    QTest::mouseClick(rig->find<QPushButton>(QStringLiteral("checkUpdate")), Qt::LeftButton);
    // The request has to fail before the message appears, so the wait is longer than usual.
    ASSERT_TRUE(waitUntil([] { return rig->panel()->message() == S::aboutNoUpdate(); }, 20000));
    EXPECT_TRUE(rig->find<QPushButton>(QStringLiteral("checkUpdate"))->isEnabled());
    auto *experience = rig->find<QAbstractButton>(QStringLiteral("experienceSwitch"));
    EXPECT_TRUE(experience->isChecked()) << "on when nothing is stored";
    QTest::mouseClick(experience, Qt::LeftButton);
    // The value is written after the click returns, so the store is asked until it holds the new
    // one.
    EXPECT_TRUE(waitUntil(
        [] { return PreferenceStore::instance().getBool(QString::fromLatin1(AboutPage::kExperienceKey)) == false; }));

    QTest::mouseClick(rig->find(QStringLiteral("benchEdit")), Qt::LeftButton);
    QLineEdit *field = rig->find<QLineEdit>(QStringLiteral("benchField"));
    // The form is the field's parent widget. Showing and hiding it is how the page enters and
    // leaves editing, and the success check below looks at the same widget.
    ASSERT_FALSE(field->parentWidget()->isHidden()) << "the edit form shows";
    EXPECT_TRUE(field->text().isEmpty());
    struct Case {
        const char *typed;
        bool valid;
    };
    // 4294967296 is one more than the largest 32-bit number, 4294967295. Cut to 32 bits it would
    // become 0, so it has to be refused as too large.
    for (const Case &c : {Case{"0", false}, Case{"x", false}, Case{"", false}, Case{"4294967296", false}}) {
        field->clear();
        QTest::keyClicks(field, QString::fromLatin1(c.typed));
        QTest::mouseClick(rig->find<QPushButton>(QStringLiteral("benchSave")), Qt::LeftButton);
        EXPECT_EQ(rig->find<QLabel>(QStringLiteral("benchError"))->text(), S::benchInvalid()) << c.typed;
        EXPECT_FALSE(rig->find(QStringLiteral("benchError"))->isHidden()) << c.typed;
    }
    EXPECT_EQ(rig->service->benchId(), 0u) << "nothing applied";

    // A save that fails re-enables the button and shows why.
    rig->view->failSaves = QStringLiteral("device busy");
    field->clear();
    QTest::keyClicks(field, QStringLiteral("007"));
    QTest::mouseClick(rig->find<QPushButton>(QStringLiteral("benchSave")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([] { return rig->find<QLabel>(QStringLiteral("benchError"))->text() == "device busy"; }));
    EXPECT_TRUE(rig->find<QPushButton>(QStringLiteral("benchSave"))->isEnabled());
    // The field still holds 007, so the next click saves it without typing it again.
    rig->view->failSaves.clear();

    // Holds the save for 300 milliseconds. Without it the disabled button and its text could be
    // over before they are looked at.
    rig->view->holdMs = 300;
    QTest::mouseClick(rig->find<QPushButton>(QStringLiteral("benchSave")), Qt::LeftButton);
    EXPECT_FALSE(rig->find<QPushButton>(QStringLiteral("benchSave"))->isEnabled()) << "disabled while registering";
    EXPECT_EQ(rig->find<QPushButton>(QStringLiteral("benchSave"))->text(), S::benchSaving());
    // The form closes after the save has gone through, so this waits for success and not just for
    // the button.
    ASSERT_TRUE(waitUntil([] { return rig->find(QStringLiteral("benchField"))->parentWidget()->isHidden(); }, 30000));
    EXPECT_EQ(rig->service->benchId(), 7u) << "007 applies the console ID 7";
    EXPECT_EQ(rig->find<QLabel>(QStringLiteral("benchValue"))->text(), QStringLiteral("7"));
    // A new console ID restarts the device. The test ends with it online, as those after it
    // expect.
    EXPECT_TRUE(waitUntil([] { return rig->service->status() == QLatin1String("online"); }, 30000));
}

// Goes through both modes, refused values, a failing save and a real reconnect. The device must
// end on the same private broker, or the tests after it would have no connection.
TEST_F(SettingsPages, PrivateNetworkPageValidatesAndReconnects)
{
    rig->show({QStringLiteral("pvt")});
    // The mark is a label inside the card of the chosen mode, so finding it there tells which mode
    // the page took from the store.
    ASSERT_TRUE(rig->find(QStringLiteral("modeBroker"))->findChild<QLabel *>(QStringLiteral("checked")))
        << "the stored mode is checked";
    EXPECT_EQ(rig->find<QLineEdit>(QStringLiteral("field_bk.port"))->text(), QString::number(rig->broker.port()))
        << "a stored number shows as its text";

    // The gateway mode shows its fields, the client label of the mode and the unsigned warning.
    QTest::mouseClick(rig->find(QStringLiteral("modeGateway")), Qt::LeftButton, {}, QPoint(10, 10));
    // The fields may exist while hidden, so visibility is waited for and not just presence.
    ASSERT_TRUE(waitUntil([] {
        return rig->find(QStringLiteral("field_gw.ip")) && rig->find(QStringLiteral("field_gw.ip"))->isVisible();
    }));
    EXPECT_FALSE(rig->find(QStringLiteral("field_bk.host"))->isVisible());
    EXPECT_TRUE(rig->find(QStringLiteral("pvtUnsigned"))->isVisible()) << "no secret: LAN requests are unsigned";
    QTest::keyClicks(rig->find<QLineEdit>(QStringLiteral("field_us.secret")), QStringLiteral("s3cret"));
    EXPECT_FALSE(rig->find(QStringLiteral("pvtUnsigned"))->isVisible());
    EXPECT_EQ(rig->find<QLineEdit>(QStringLiteral("field_us.secret"))->echoMode(), QLineEdit::Password);
    bool clientLabel = false;
    // The label has no object name used here, so it is found by its text among the labels that are
    // visible in this mode.
    for (QLabel *label : rig->find(QStringLiteral("pvtPage"))->findChildren<QLabel *>())
        clientLabel |= label->isVisible() && label->text() == QStringLiteral("Client（开放端口，默认 80）");
    EXPECT_TRUE(clientLabel);

    // Bad values are refused with a message and nothing is stored.
    const QString storedBroker = rig->service->readPvtConfig().broker.dump().c_str();
    struct Case {
        const char *field;
        const char *typed;
    };
    // 65536 is one above the highest port and 0 one below the lowest. The address with a blank
    // inside stands for text pasted along with it.
    for (const Case &c : {Case{"field_gw.port", "0"}, Case{"field_gw.port", "65536"}, Case{"field_gw.port", "x"},
                          Case{"field_gw.ip", "10.0.0.1 x"}}) {
        QLineEdit *edit = rig->find<QLineEdit>(QString::fromLatin1(c.field));
        // setText goes round what the field allows to be typed, so the bad value reaches the check
        // made at the save.
        edit->setText(QString::fromLatin1(c.typed));
        QTest::mouseClick(rig->find<QPushButton>(QStringLiteral("pvtSave")), Qt::LeftButton);
        EXPECT_TRUE(rig->find(QStringLiteral("pvtError"))->isVisible()) << c.typed;
        EXPECT_TRUE(rig->find<QLabel>(QStringLiteral("pvtError"))->text().endsWith(QString::fromLatin1(c.typed)));
        // Emptied again, so that in the next round one field alone is wrong and the message must
        // name its value.
        edit->clear();
    }
    // Compared as text with what was stored before the loop: a refused save must not have written
    // the broker's values.
    EXPECT_EQ(QString::fromStdString(rig->service->readPvtConfig().broker.dump()), storedBroker);
    EXPECT_EQ(rig->service->readPvtConfig().mode, QStringLiteral("broker"));
    EXPECT_TRUE(PvtPage::validate({{QStringLiteral("bk.host"), QStringLiteral("my broker")}}).contains(u"blanks"));

    // The object building: empty fields left out, ports and plat as integers (0 when not a number).
    const QHash<QString, QString> texts{{QStringLiteral("gw.ip"), QStringLiteral(" 10.0.0.9 ")},
                                        {QStringLiteral("gw.port"), QStringLiteral("8080")},
                                        {QStringLiteral("us.client"), QStringLiteral("81")}};
    // The blanks around the address are trimmed, gw.pwd has no text and is left out, and us.client
    // is not among the keys asked for. The gw. in front is dropped from the names, and the port
    // turns from text into the number 8080.
    EXPECT_EQ(PvtPage::intify(
                  PvtPage::gwOf({QStringLiteral("gw.ip"), QStringLiteral("gw.port"), QStringLiteral("gw.pwd")}, texts),
                  {QStringLiteral("port")}),
              (Json{{"ip", "10.0.0.9"}, {"port", 8080}}));

    // Back to the broker mode and saved: stored, restarted, online again on the same broker.
    QTest::mouseClick(rig->find(QStringLiteral("modeBroker")), Qt::LeftButton, {}, QPoint(10, 10));
    ASSERT_TRUE(waitUntil([] {
        return rig->find(QStringLiteral("field_bk.topic")) && rig->find(QStringLiteral("field_bk.topic"))->isVisible();
    }));
    // The secret typed earlier would be saved as a credential. It is removed so that the stored
    // user object is empty at the end.
    rig->find<QLineEdit>(QStringLiteral("field_us.secret"))->clear();
    rig->view->failSaves = QStringLiteral("storage locked");
    QTest::mouseClick(rig->find<QPushButton>(QStringLiteral("pvtSave")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([] { return rig->find<QLabel>(QStringLiteral("pvtError"))->text() == "storage locked"; }));
    EXPECT_TRUE(rig->find<QPushButton>(QStringLiteral("pvtSave"))->isEnabled()) << "a failed save can be tried again";
    // The page keeps its contents after the failure, so the same save is simply tried again.
    rig->view->failSaves.clear();

    // Keeps the save under way long enough to see the button's text and its disabled state.
    rig->view->holdMs = 300;
    QTest::mouseClick(rig->find<QPushButton>(QStringLiteral("pvtSave")), Qt::LeftButton);
    EXPECT_EQ(rig->find<QPushButton>(QStringLiteral("pvtSave"))->text(), QStringLiteral("Reconnecting…"));
    EXPECT_FALSE(rig->find<QPushButton>(QStringLiteral("pvtSave"))->isEnabled());
    // The button works again when the save has ended, which makes it the sign to wait for before
    // reading what was stored.
    ASSERT_TRUE(waitUntil([] { return rig->find<QPushButton>(QStringLiteral("pvtSave"))->isEnabled(); }, 30000));
    EXPECT_TRUE(rig->devLog().contains(QStringLiteral("[CFG] tap pvt=broker")));
    EXPECT_TRUE(rig->devLog().contains(QRegularExpression(QStringLiteral(R"(\[CFG\] pvt applied \+\d+ms)"))));
    // Read back through the service and not from the page, so it shows what was really stored.
    const DeviceService::PvtConfig stored = rig->service->readPvtConfig();
    EXPECT_EQ(stored.mode, QStringLiteral("broker"));
    EXPECT_EQ(stored.broker.value("port", 0), rig->broker.port());
    EXPECT_TRUE(stored.user.empty()) << "no credentials typed";
    // The save restarts the device, and the next test needs it online.
    EXPECT_TRUE(waitUntil([] { return rig->service->status() == QLatin1String("online"); }, 30000));
}

} // namespace

// The web engine linked into the program must be torn down with the application inside main.
int main(int argc, char **argv)
{
    // Qt requires this to be set before the application object exists. The web engine needs the
    // shared contexts.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // A local of main, so it is destroyed when main returns and not during the static cleanup
    // after it.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new gp::test::RigEnvironment<Rig>(&rig, &rigError));
    // Sets up the registered environment before the first test and tears it down after the last.
    // The rig therefore lives entirely within the lifetime of the application object above.
    return RUN_ALL_TESTS();
}

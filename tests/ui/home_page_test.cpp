// Drives the Console window's home page and the pages reached from it with simulated clicks, and
// checks the widgets, the config and the log. Each test fills the fixture's service or config,
// calls open(), acts, and then polls with waitUntil, because saves are coroutines and pages may be
// rebuilt in the event loop. Widgets are looked up by object name inside the polled condition,
// since a pointer taken earlier may belong to a widget that has been replaced. Where a test is
// about rebuilding, it holds QPointers, which turn null when their widget is deleted. The tests
// expect a display without a tray host.
#define GP_TEST_QT_APP QApplication
#include <QApplication>

#include "console/console_window.h"
#include "core/settings/app_config.h"
#include "base/run_log.h"
#include "display/console_app.h"
#include "display/agent_page.h"
#include "display/console_service_view.h"
#include "display/menu_panel.h"
#include "display/theme.h"
#include "l10n/s.h"
#include "platform/preference_store.h"
#include "platform/window_channel.h"

#include "fixed_service_view.h"
#include "qt_test_support.h"
#include "web_engine_main.h"

#include <QAbstractButton>
#include <QClipboard>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QProcess>
#include <QPointer>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTest>
#include <QSystemTrayIcon>
#include <QTextEdit>
#include <QToolTip>
#include <QToolButton>
#include <QVBoxLayout>

using gp::test::TempHome;
using gp::test::waitUntil;

namespace {

using HomePageTest = ConsoleWindowFixture;

// Checks the QR code from the outside: the window is saved as a picture and a separate decoder has
// to read the address back from it.
TEST_F(HomePageTest, ScreenshotShowsTheIdentityAndADecodableQrCode)
{
    service.id = 12345;
    service.state = QStringLiteral("online");
    service.address = QStringLiteral("192.168.1.20");
    open();
    QLabel *identity = find<QLabel>("identity");
    ASSERT_TRUE(identity);
    ASSERT_TRUE(waitUntil([&] { return find("qr") && find("qr")->isVisible(); })) << "the home page shows its QR code";
    EXPECT_EQ(identity->text(), QStringLiteral("ID 12345"));
    EXPECT_TRUE(identity->isVisible());
    // mapTo turns the label's corner into window coordinates, so this fails if any part of the
    // label lies outside the window.
    EXPECT_TRUE(window->rect().contains(QRect(identity->mapTo(window.get(), QPoint(0, 0)), identity->size())));
    EXPECT_TRUE(find<QLabel>("statusDot")->styleSheet().contains(QStringLiteral("#4CAF50")));

    const QString shot = home.path(QStringLiteral("home.png"));
    ASSERT_TRUE(window->grab().save(shot));
    QProcess zbar;
    // Needs the zbarimg program on the PATH; if it cannot start, waitForFinished returns false and
    // the test stops at the next line. The raw option prints the payload without a type prefix,
    // and trimmed() below removes the line end.
    zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), shot});
    ASSERT_TRUE(zbar.waitForFinished(20000));
    EXPECT_EQ(QString::fromUtf8(zbar.readAllStandardOutput()).trimmed(),
              MenuPanel::remoteAddress(12345, QStringLiteral("192.168.1.20")));
    // The decoded text was compared with the same function that the test calls, so the query part
    // is also pinned as a literal here.
    EXPECT_TRUE(MenuPanel::remoteAddress(12345, QStringLiteral("192.168.1.20"))
                    .endsWith(QStringLiteral("/remote/?id=12345&lip=192.168.1.20&from=software")));
    // An empty LAN address leaves the lip parameter out altogether instead of sending it without a
    // value.
    EXPECT_TRUE(MenuPanel::remoteAddress(7, QString()).endsWith(QStringLiteral("/remote/?id=7&from=software")));
}

TEST_F(HomePageTest, LanAddressesWrapAndTheBadgeAndQrOpenTheirPages)
{
    service.id = 12345;
    service.addresses = {QStringLiteral("192.168.1.20"), QStringLiteral("10.0.0.2"), QStringLiteral("172.16.0.3")};
    open();
    ASSERT_TRUE(waitUntil([&] { return find("lanIps") && find("lanIps")->isVisible(); }));
    // Runs the pending layout passes now; the positions read below would otherwise be those from
    // before the labels were arranged.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QList<QLabel *> ips = find("lanIps")->findChildren<QLabel *>();
    ASSERT_EQ(ips.size(), 3);
    EXPECT_EQ(ips[0]->y(), ips[1]->y()) << "two addresses side by side";
    // QRect::right() is the last pixel inside the label, hence the + 1. A label at x 0 that is 70
    // wide has right() 69, so its neighbour must start at 69 + 1 + 8 = 78.
    EXPECT_EQ(ips[1]->x(), ips[0]->geometry().right() + 1 + 8) << "8 apart";
    EXPECT_GT(ips[2]->y(), ips[0]->y()) << "the third wraps within the 160-unit box";
    for (QLabel *ip : ips)
        EXPECT_LE(ip->geometry().right(), find("lanIps")->width());

    // The active-remote box opens the remotes page.
    QTest::mouseClick(find("activeRemote"), Qt::LeftButton, {}, QPoint(4, 4));
    EXPECT_EQ(panel()->pages(), QStringList{QStringLiteral("remotes")});
    panel()->_back();
    // The home page may not be back as soon as _back() returns, so the badge is awaited before it
    // is clicked.
    ASSERT_TRUE(waitUntil([&] { return find("modeBadge") != nullptr; }));

    // The badge opens the access-mode detail dialog; its settings action opens the private page.
    QTest::mouseClick(find("modeBadge"), Qt::LeftButton);
    QDialog *dialog = nullptr;
    // The assignment inside the condition keeps the dialog from the pass that found it, and the
    // checks below use that pointer.
    ASSERT_TRUE(waitUntil([&] { return (dialog = window->findChild<QDialog *>(QStringLiteral("pvtDetail"))); }));
    EXPECT_EQ(dialog->findChild<QLabel *>(QStringLiteral("pvtDetailLine0"))->text(),
              QStringLiteral("Server: reg.example"));
    QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("pvtDetailSettings")), Qt::LeftButton);
    EXPECT_EQ(panel()->pages(), QStringList{QStringLiteral("pvt")});
    panel()->_back();

    // The QR code opens the full-screen QR page, which a tap closes.
    ASSERT_TRUE(waitUntil([&] { return find("qr") && find("qr")->isVisible(); }));
    QTest::mouseClick(find("qr"), Qt::LeftButton, {}, QPoint(20, 20));
    ASSERT_TRUE(waitUntil([&] { return find("qrPage") && find("qrPage")->isVisible(); }));
    QTest::mouseClick(find("qrPage"), Qt::LeftButton, {}, QPoint(5, 5));
    // Waits for the page to be deleted, not just hidden, since find() also returns hidden widgets.
    EXPECT_TRUE(waitUntil([&] { return find("qrPage") == nullptr; }));
}

TEST_F(HomePageTest, HideToTrayWithoutATrayHostSaysSoAndTheWindowStays)
{
    open();
    // A precondition: with a tray host the click could really hide the window, and the checks
    // below would mean nothing.
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()) << "no tray host on this display";
    QTest::mouseClick(find<QToolButton>("hideToTray"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([] { return QToolTip::isVisible(); })) << "nothing tells why the window stayed";
    EXPECT_EQ(QToolTip::text(), S::trayUnavailable());
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->isMinimized());
    // A tooltip belongs to the whole application, so it is taken down here to keep it out of the
    // next test.
    QToolTip::hideText();
}

// The service's id stays 0 at first, which counts as no id yet: the title shows a waiting text,
// the dot is grey and no QR code is built.
TEST_F(HomePageTest, WithoutADeviceIdTheHeaderWaitsAndTheHomeIsEmpty)
{
    open();
    EXPECT_EQ(find<QLabel>("identity")->text(), QStringLiteral("Connecting…"));
    EXPECT_FALSE(find("qr"));
    EXPECT_EQ(find<QLabel>("status")->text(), QStringLiteral("boot"));
    EXPECT_TRUE(find<QLabel>("statusDot")->styleSheet().contains(QStringLiteral("#9E9E9E")));

    service.id = 99;
    // Setting the field alone tells the window nothing; this signal makes it read the service
    // again.
    emit service.changed();
    ASSERT_TRUE(waitUntil([&] { return find("qr") != nullptr; })) << "the id arrives at the next notification";
    EXPECT_EQ(find<QLabel>("identity")->text(), QStringLiteral("ID 99"));
}

TEST_F(HomePageTest, LanguageSwitchTurnsTheWindowOver)
{
    open();
    QToolButton *language = find<QToolButton>("language");
    ASSERT_TRUE(language);
    // The button names the language it switches to, so it shows the Chinese sign while the window
    // is English, and EN afterwards.
    EXPECT_EQ(language->text(), QStringLiteral("中"));
    QTest::mouseClick(language, Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] {
        // Both halves are needed: the saved locale and the text on screen may change at different
        // moments. The label is looked up on every pass in case the switch replaced it.
        return config->locale == QLatin1String("zh") && find<QLabel>("identity")->text() == QStringLiteral("正在连接…");
    }));
    EXPECT_EQ(find<QToolButton>("language")->text(), QStringLiteral("EN"));
}

// pages() lists the open pages with the lowest first; an empty list means that the home page
// shows.
TEST_F(HomePageTest, PageStackTilesAndBack)
{
    open();
    QTest::mouseClick(find<QToolButton>("settingsEntry"), Qt::LeftButton);
    ASSERT_EQ(panel()->pages(), QStringList{QStringLiteral("settings")});
    EXPECT_EQ(find<QLabel>("pageTitle")->text(), QStringLiteral("Settings"));
    for (const char *id : {"layout", "startup", "remotes", "cache", "pvt", "speech", "about"})
        EXPECT_TRUE(window->findChild<QWidget *>(QStringLiteral("tile_") + QString::fromLatin1(id))) << id;

    // A tile opens its page; an id without a registered page says so and opens nothing.
    QWidget *tile = find("tile_layout");
    QTest::mouseClick(tile, Qt::LeftButton, {}, tile->rect().center());
    EXPECT_EQ(panel()->pages(), (QStringList{QStringLiteral("settings"), QStringLiteral("layout")}));
    panel()->_back();
    panel()->_open(QStringLiteral("no-such-page"));
    // Going back took "layout" off, and the unknown id added nothing, so only "settings" is left.
    EXPECT_EQ(panel()->pages(), QStringList{QStringLiteral("settings")});
    EXPECT_EQ(panel()->message(), QStringLiteral("This page is not available yet"));

    QTest::mouseClick(find<QToolButton>("back"), Qt::LeftButton);
    EXPECT_TRUE(panel()->pages().isEmpty());
    panel()->_back();
    EXPECT_TRUE(panel()->pages().isEmpty()) << "back on an empty stack changes nothing";
    EXPECT_EQ(MenuPanel::_pageTitle(QStringLiteral("agent")), QStringLiteral("Agent Center"));
    EXPECT_EQ(MenuPanel::_pageTitle(QStringLiteral("cache")), S::tileCache());
}

// Covers the colour rule for a single line and then the cut to the newest lines.
TEST_F(HomePageTest, LogStripColoursAndTheNewestFifty)
{
    struct Case {
        const char *line;
        QColor colour;
    };
    const Case cases[] = {
        {"[APP] setup failed: x", QColor(0xE5, 0x73, 0x73)}, {"[ERR] boom", QColor(0xE5, 0x73, 0x73)},
        {"[MQTT] connected", QColor(255, 255, 255, 97)},     {"[MQTT] connect fail", QColor(0xE5, 0x73, 0x73)},
        {"[NTP] sync", QColor(255, 255, 255, 97)},           {"[APP] Fail", QColor(255, 255, 255, 179)},
    };
    // The cases fix the order of the rules: "fail" in a line wins over its tag, so "[MQTT] connect
    // fail" is red while "[MQTT] connected" is dim. The match is case-sensitive, so "[APP] Fail"
    // keeps the ordinary colour of its tag.
    for (const Case &c : cases)
        EXPECT_EQ(MenuPanel::_logColor(QString::fromLatin1(c.line)), c.colour) << c.line;

    open();
    EXPECT_EQ(find<QLabel>("logNewest")->text(), QStringLiteral("No logs"));
    for (int i = 0; i < 200; ++i)
        service.lines.append(QStringLiteral("[APP] line %1").arg(i));
    emit service.changed();
    ASSERT_TRUE(waitUntil([&] { return find<QLabel>("logNewest")->text() == QStringLiteral("[APP] line 199"); }));
    panel()->setLogExpanded(true);
    const QString shown = find<QTextEdit>("logList")->toPlainText();
    EXPECT_TRUE(shown.contains(QStringLiteral("line 150")));
    EXPECT_FALSE(shown.contains(QStringLiteral("line 149")));
    EXPECT_TRUE(shown.trimmed().endsWith(QStringLiteral("line 199")));
}

// New lines must change the log list in place: replacing the widget or its whole text would lose
// the selection and the scroll position.
TEST_F(HomePageTest, NewLogLinesKeepTheSelectionAndTheRestOfThePanel)
{
    service.id = 12345;
    for (int i = 0; i < 80; ++i)
        service.lines.append(QStringLiteral("[APP] line %1").arg(i));
    open();
    ASSERT_TRUE(waitUntil([&] { return find("qr") != nullptr; }));
    panel()->setLogExpanded(true);
    QTextEdit *list = find<QTextEdit>("logList");
    ASSERT_TRUE(list);
    QScrollBar *bar = list->verticalScrollBar();
    // The maximum has to be above 0 first; before the text is laid out both values are 0 and the
    // comparison would pass by itself.
    ASSERT_TRUE(waitUntil([&] { return bar->maximum() > 0 && bar->value() == bar->maximum(); }))
        << "the list opens at its end";
    // Expanding the log shrinks the home page, which is then laid out anew for its size; that
    // settles first, so only what the log lines do is measured.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QPointer<QWidget> header = find("header"), qr = find("qr");

    // The user scrolls up and selects an older line.
    QTextCursor selection = list->document()->find(QStringLiteral("[APP] line 40"));
    ASSERT_FALSE(selection.isNull());
    list->setTextCursor(selection);
    list->ensureCursorVisible();
    // The view must be away from the end here, because at the end new lines are followed and the
    // selected line would move.
    ASSERT_LT(bar->value(), bar->maximum());
    // cursorRect() is relative to the viewport, so an unchanged top means that the line did not
    // move on screen, even though three lines above it are removed.
    const int lineTop = list->cursorRect().top();

    // Each round adds one line and drops the oldest, so the service's list stays at 80 entries and
    // its length alone does not show that something is new.
    for (int i = 80; i < 83; ++i) {
        service.lines.append(QStringLiteral("[APP] line %1").arg(i));
        service.lines.removeFirst();
        emit service.changed();
    }
    ASSERT_TRUE(waitUntil([&] { return find<QLabel>("logNewest")->text() == QStringLiteral("[APP] line 82"); }));
    // Gives a rebuild that was only queued the time to happen, so that the checks below would
    // notice it.
    gp::test::processEventsFor(50);
    EXPECT_EQ(find<QTextEdit>("logList"), list);
    EXPECT_EQ(list->textCursor().selectedText(), QStringLiteral("[APP] line 40")) << "the selection survives";
    EXPECT_NEAR(list->cursorRect().top(), lineTop, 2) << "the selected line stays where it was in the view";
    const QString shown = list->toPlainText();
    EXPECT_TRUE(shown.startsWith(QStringLiteral("[APP] line 33\n"))) << "the newest 50 lines";
    EXPECT_TRUE(shown.endsWith(QStringLiteral("[APP] line 82")));
    // Either pointer would be null if its widget had been deleted while the lines came in.
    EXPECT_TRUE(header && qr) << "a log line does not rebuild the header or the home page";

    // At the end of the list, new lines are followed.
    bar->setValue(bar->maximum());
    service.lines.append(QStringLiteral("[APP] line 83"));
    emit service.changed();
    ASSERT_TRUE(waitUntil([&] { return list->toPlainText().endsWith(QStringLiteral("line 83")); }));
    EXPECT_EQ(bar->value(), bar->maximum());
}

TEST_F(HomePageTest, SavedAreaContentsKeepTheHomePageAndASettingItShowsBuildsItAgain)
{
    // Every content order saves the areas' contents; building the home page again for each held
    // the event loop, and with it the page server, for tens of milliseconds.
    service.id = 12345;
    open();
    ASSERT_TRUE(waitUntil([&] { return find("qr") != nullptr; }));
    // Widgets given to deleteLater() are removed now, so the pointers taken next are to widgets
    // that are meant to stay.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QPointer<QWidget> header = find("header"), qr = find("qr");
    config->contents["a1"] = Json{{"url", "tpl://text/{\"content\":\"Hello\"}"}};
    gp::test::runTask(config->saveContents());
    config->contentParams["text_a1"] = Json{{"content", "Hello"}};
    gp::test::runTask(config->saveContentParams());
    gp::test::processEventsFor(50);
    // Plain event processing can leave deferred deletions waiting. Without this call a page that
    // was replaced could still be alive, and the check below would pass wrongly.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(header && qr) << "saved contents do not rebuild the header or the home page";

    // The opposite case: this setting is shown on the home page, so here the old QR widget must go
    // and a new one must appear.
    gp::test::runTask(config->saveAgentEnabled(!config->agentEnabled));
    EXPECT_TRUE(waitUntil([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return !qr && find("qr") != nullptr;
    })) << "the agent switch on the home page follows the setting";
}

TEST_F(HomePageTest, TitleBarClosesThroughTheWindowAndHidesThroughTheChannel)
{
    open();
    int closes = 0;
    // Counts close events and swallows them: ignore() together with returning true keeps the event
    // from reaching the window, so it stays open for the second half of the test.
    struct CloseCounter : QObject {
        int *count;
        explicit CloseCounter(int *c) : count(c) {}
        bool eventFilter(QObject *, QEvent *event) override
        {
            if (event->type() != QEvent::Close)
                return false;
            ++*count;
            event->ignore();
            return true;
        }
    } counter(&closes);
    window->installEventFilter(&counter);
    QTest::mouseClick(find<QToolButton>("close"), Qt::LeftButton);
    EXPECT_EQ(closes, 1);
    window->removeEventFilter(&counter);

    // No tray host on the virtual display: the channel refuses and the window stays.
    const WindowChannelReply reply = WindowChannel::invoke(QStringLiteral("hideToTray"));
    EXPECT_EQ(reply.kind, WindowChannelReply::Error);
    EXPECT_EQ(reply.code, QStringLiteral("tray_failed"));
    EXPECT_EQ(reply.message, QStringLiteral("failed to create tray icon"));
    QTest::mouseClick(find<QToolButton>("hideToTray"), Qt::LeftButton);
    EXPECT_TRUE(window->isVisible());
    // The integer 1 is not accepted as the argument, and the call is answered with an error code
    // instead of being converted.
    EXPECT_EQ(WindowChannel::invoke(QStringLiteral("setFullScreen"), 1).code, QStringLiteral("bad_args"));
    // An unknown method has a reply kind of its own, distinct from a known method that failed.
    EXPECT_EQ(WindowChannel::invoke(QStringLiteral("other")).kind, WindowChannelReply::NotImplemented);
}

TEST_F(HomePageTest, CfgApplyLogsTheTapAndTheTimeTaken)
{
    // cfgApply logs the tap, awaits the action and then logs the time taken. The action here does
    // nothing, so only the logging is tested.
    gp::test::runTask(cfgApply(QStringLiteral("mode"), QStringLiteral("remote"), []() -> QCoro::Task<> { co_return; }));
    gp::test::runTask(cfgApply(QStringLiteral("ctrlcode"), false, []() -> QCoro::Task<> { co_return; }));
    const QString log = devLog();
    EXPECT_TRUE(log.contains(QStringLiteral("[CFG] tap mode=remote")));
    // The duration differs from run to run, so the pattern accepts any number of milliseconds.
    EXPECT_TRUE(log.contains(QRegularExpression(QStringLiteral(R"(\[CFG\] mode applied \+\d+ms)"))));
    EXPECT_TRUE(log.contains(QStringLiteral("[CFG] tap ctrlcode=false")));

    // A failing action: the failure passes through and no second line is written.
    EXPECT_THROW(gp::test::runTask(cfgApply(QStringLiteral("x"), true,
                                            []() -> QCoro::Task<> {
                                                // The co_return after the throw is never reached,
                                                // but it makes the lambda a coroutine. The exception
                                                // is therefore kept in the task and comes out where
                                                // cfgApply awaits it.
                                                throw std::runtime_error("no");
                                                co_return;
                                            })),
                 std::runtime_error);
    EXPECT_FALSE(devLog().contains(QStringLiteral("[CFG] x applied")));
}

// In remote mode there is no menu panel, so panel() must not be used until the mode is "screen"
// again.
TEST_F(HomePageTest, RemoteModeShowsTheTitleBarWithTheWayBack)
{
    open();
    gp::test::runTask(config->saveMode(QStringLiteral("remote")));
    ASSERT_TRUE(waitUntil([&] { return app->menuPanel() == nullptr && find("remotePage"); }));
    QToolButton *back = nullptr;
    for (QToolButton *button : window->findChildren<QToolButton *>()) {
        // The button is found by its tooltip, which is also what tells a user that this is the way
        // back.
        if (button->toolTip() == S::switchToScreen())
            back = button;
    }
    ASSERT_TRUE(back);

    // The language switch turns the bar and the shell's own texts over, without leaving the mode.
    ASSERT_TRUE(waitUntil([&] { return find("noPackage") && find("noPackage")->isVisible(); }))
        << "no remote package in this home";
    EXPECT_EQ(find<QPushButton>("noPackageRetry")->text(), QStringLiteral("Retry"));
    QTest::mouseClick(find<QToolButton>("language"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] {
        return find<QToolButton>("language") && find<QToolButton>("language")->text() == "EN";
    })) << "the switch shows the other language";
    EXPECT_EQ(find<QLabel>("title")->text(), QStringLiteral("光帆"));
    EXPECT_EQ(find<QToolButton>("hideToTray")->toolTip(), QStringLiteral("隐藏到托盘"));
    EXPECT_EQ(find<QToolButton>("reload")->toolTip(), QStringLiteral("刷新页面"));
    EXPECT_EQ(find<QToolButton>("switchToScreen")->toolTip(), S::switchToScreen());
    EXPECT_EQ(find<QPushButton>("noPackageRetry")->text(), QStringLiteral("重试"));
    EXPECT_TRUE(find<QLabel>("noPackageText")->text().startsWith(QStringLiteral("遥控器页面")));
    // The bar was built again: the button found before is gone, and the new one shows.
    back = nullptr;
    // The pointer was cleared first, so a result can only come from this search. Asking for
    // visibility skips an old button that is still waiting to be deleted.
    ASSERT_TRUE(waitUntil([&] {
        for (QToolButton *button : window->findChildren<QToolButton *>()) {
            if (button->toolTip() == S::switchToScreen() && button->isVisible())
                back = button;
        }
        return back != nullptr;
    })) << "no way back in the new language";
    QTest::mouseClick(back, Qt::LeftButton);
    // The saved mode and the rebuilt panel are both awaited, as one may be there before the other.
    ASSERT_TRUE(waitUntil([&] { return config->mode == QLatin1String("screen") && app->menuPanel() != nullptr; }));
}

} // namespace

namespace {

TEST_F(HomePageTest, AgentCenterShowsTheAddressAndACodeAndLimitsAreas)
{
    // Set in memory and not saved, which is enough because it happens before open() builds the
    // window from this config.
    config->layout = AreaLayout::parse(QStringLiteral(
        R"({"areas":[{"name":"a1","x":0,"y":0,"w":0.5,"h":1},{"name":"a2","x":0.5,"y":0,"w":0.5,"h":1}]})"));
    service.agents = 2;
    open();
    // Remembered before the page opens, since opening it is what makes the new code.
    const QString before = config->agentPairCode;
    panel()->_open(QStringLiteral("agent"));
    ASSERT_TRUE(waitUntil([&] { return find<QLabel>("pairCode") != nullptr; }));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{6}$")).match(config->agentPairCode).hasMatch());
    EXPECT_NE(config->agentPairCode, before) << "each opening makes a new code";
    EXPECT_TRUE(find<QLabel>("pairCode")->text().endsWith(config->agentPairCode));
    EXPECT_EQ(find<QLabel>("agentClients")->text(), QStringLiteral("2"));
    // The service is off: the prompt and the preview wait for it.
    EXPECT_FALSE(find<QPushButton>("copyPrompt")->isEnabled());
    EXPECT_FALSE(find<QPushButton>("previewWorkspace")->isEnabled());
    ASSERT_TRUE(waitUntil([&] { return find<QLabel>("pairCode") && find<QLabel>("pairCode")->isVisible(); }));
    // Lets the page finish painting for the picture saved next. The picture is for people to look
    // at; the result of saving it is not checked.
    gp::test::processEventsFor(200);
    window->grab().save(qEnvironmentVariable("GP_BUILD_DIR") + QStringLiteral("/agent_center.png"));

    // Every area allowed (an empty list); taking a2 out lists a1; putting it back empties the list.
    find<QAbstractButton>("area_a2")->click();
    ASSERT_TRUE(waitUntil([&] { return config->agentAllowedAreas == QStringList{QStringLiteral("a1")}; }));
    // Waits for the switch to show the stored state before it is clicked again; a click on a
    // switch that still looks on would not mean "allow again".
    ASSERT_TRUE(
        waitUntil([&] { return find<QAbstractButton>("area_a2") && !find<QAbstractButton>("area_a2")->isChecked(); }));
    find<QAbstractButton>("area_a2")->click();
    ASSERT_TRUE(waitUntil([&] { return config->agentAllowedAreas.isEmpty(); }));
    // Taking out both leaves an empty list, which allows every area: the switches say so.
    find<QAbstractButton>("area_a2")->click();
    ASSERT_TRUE(waitUntil([&] { return config->agentAllowedAreas == QStringList{QStringLiteral("a1")}; }));
    find<QAbstractButton>("area_a1")->click();
    ASSERT_TRUE(waitUntil([&] { return config->agentAllowedAreas.isEmpty(); }));
    // The switches follow the stored list and not the last clicks: both were switched off, yet an
    // empty list allows every area, so both have to come on again.
    EXPECT_TRUE(waitUntil([&] {
        return find<QAbstractButton>("area_a1")->isChecked() && find<QAbstractButton>("area_a2")->isChecked();
    })) << "every area is allowed again";

    find<QAbstractButton>("agentEnabled")->click();
    ASSERT_TRUE(waitUntil([&] { return config->agentEnabled; }));
    // Enabling the service may rebuild the buttons, so the button is looked up on each pass and
    // only then tested.
    ASSERT_TRUE(
        waitUntil([&] { return find<QPushButton>("copyPrompt") && find<QPushButton>("copyPrompt")->isEnabled(); }));

    // The line shows the stored code: the copied prompt's new one, and none once an agent used it.
    const QString opened = config->agentPairCode;
    QTest::mouseClick(find<QPushButton>("copyPrompt"), Qt::LeftButton);
    // The code is read from the config on each pass because copying replaces it; the clipboard has
    // to hold the new one.
    ASSERT_TRUE(waitUntil([&] { return QApplication::clipboard()->text().contains(config->agentPairCode); }));
    EXPECT_NE(config->agentPairCode, opened);
    EXPECT_EQ(find<QLabel>("pairCode")->text(), QStringLiteral("Pairing code: ") + config->agentPairCode);
    // Uses the code up as a pairing agent would, without needing a connection.
    gp::test::runTask(config->consumeAgentPairCode());
    EXPECT_TRUE(waitUntil([&] { return !find<QLabel>("pairCode")->isVisible(); })) << "a used code is not shown";

    // The prompt is Chinese whatever the window's language, and carries the address, port and code.
    const QString prompt = AgentPage::connectionPrompt(QStringLiteral("127.0.0.1"), 9770, QStringLiteral("123456"));
    EXPECT_TRUE(prompt.startsWith(QStringLiteral("\u8bf7"))) << prompt.toStdString();
    // The documentation and the socket share one host and port and differ in scheme and path, so a
    // changed port has to reach both.
    EXPECT_TRUE(prompt.contains(QStringLiteral("http://127.0.0.1:9770/agent/v1/docs")));
    EXPECT_TRUE(prompt.contains(QStringLiteral("ws://127.0.0.1:9770/agent/v1")));
    EXPECT_TRUE(prompt.contains(QStringLiteral("123456")));
}

} // namespace

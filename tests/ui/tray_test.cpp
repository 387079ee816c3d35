// The Console window's tray icon on a virtual display that has a tray host (trayer): hidden into
// the tray, brought back by a left click on the icon, and the framed window's geometry.
#define GP_TEST_QT_APP QApplication
#include <QApplication>

#include "console/console_window.h"
#include "platform/window_channel.h"

#include "qt_test_support.h"
#include "screen_pixels.h"
#include "web_engine_main.h"

#include <QPointer>
#include <QProcess>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>

using gp::test::waitUntil;

namespace {

// The suite runs one trayer process for its tests, while SetUp builds a new ConsoleWindow for each
// of them. The tests drive the window through WindowChannel::invoke, as a caller of the channel
// would, and through xdotool clicks at the place where the host draws the icon. They then read the
// outcome from the window's visibility, its geometry and its QSystemTrayIcon child. A test body
// needs both the host and an exposed window, so SetUp asserts them in that order.
class TrayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        host = new QProcess;
        host->setProcessChannelMode(QProcess::ForwardedChannels);
        host->start(QStringLiteral("trayer"),
                    {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                     QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("request"),
                     QStringLiteral("--height"), QStringLiteral("32")});
        // This waits for the process to start, not for its tray to be ready; SetUp polls
        // isSystemTrayAvailable for that.
        host->waitForStarted(5000);
    }
    static void TearDownTestSuite()
    {
        host->terminate();
        if (!host->waitForFinished(5000))
            host->kill();
        delete std::exchange(host, nullptr);
    }
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so the tests may use window
        // without a null check.
        ASSERT_EQ(host->state(), QProcess::Running) << "trayer is installed by scripts/setup";
        ASSERT_TRUE(waitUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000)) << "the tray host is up";
        window = std::make_unique<ConsoleWindow>();
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }

    // The child is looked up afresh on every call, so the result turns null once the window has
    // deleted its icon.
    QSystemTrayIcon *icon() const { return window->findChild<QSystemTrayIcon *>(); }
    // A real click on the icon where the tray host shows it.
    bool clickIcon(const char *button)
    {
        QRect at;
        // A new icon may have no usable geometry yet. Clicking then would hit an arbitrary point,
        // so the call polls and gives up with false.
        if (!waitUntil([&] { return icon() && (at = icon()->geometry()).isValid() && !at.isEmpty(); }, 5000))
            return false;
        const QPoint centre = at.center();
        // execute blocks until xdotool exits and returns a negative value when it cannot start or
        // crashes, so comparing with 0 covers those cases too.
        return QProcess::execute(QStringLiteral("xdotool"),
                                 {QStringLiteral("mousemove"), QString::number(centre.x()), QString::number(centre.y()),
                                  QStringLiteral("click"), QString::fromLatin1(button)})
               == 0;
    }

    // Left clicks until the window is back: the host may take a moment to embed a new icon.
    bool restoreByClick()
    {
        return waitUntil(
            [&] {
                // Visibility is tested first, so a window that is already back gets no further
                // click. After a click the inner wait gives it 500 to appear; if it doesn't, the
                // outer poll clicks again until 8000 has run out.
                return window->isVisible() || (clickIcon("1") && waitUntil([&] { return window->isVisible(); }, 500));
            },
            8000);
    }

    static inline QProcess *host = nullptr;
    std::unique_ptr<ConsoleWindow> window;
};

TEST_F(TrayTest, HidesIntoTheTrayAndALeftClickBringsTheWindowBack)
{
    // The second call finds the window already hidden. It must still report success and must not
    // add another icon.
    for (int i = 0; i < 2; ++i) {
        const WindowChannelReply reply = WindowChannel::invoke(QStringLiteral("hideToTray"));
        EXPECT_EQ(reply.kind, WindowChannelReply::Success) << reply.code.toStdString();
    }
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(window->findChildren<QSystemTrayIcon *>().size(), 1) << "one icon after two calls";
    ASSERT_TRUE(icon() && icon()->isVisible());
    gp::test::screenshot().save(qEnvironmentVariable("GP_BUILD_DIR") + QStringLiteral("/tray_icon.png"));

    // A right click does nothing; a left click restores the window and removes the icon.
    ASSERT_TRUE(clickIcon("3"));
    // The pause gives a wrong reaction to the right click time to arrive; checked at once, the
    // expectations below would pass without proving anything.
    gp::test::processEventsFor(300);
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(window->trayIconAdded());
    ASSERT_TRUE(restoreByClick());
    EXPECT_FALSE(window->trayIconAdded());
    EXPECT_FALSE(icon());
}

TEST_F(TrayTest, AMinimisedWindowComesBackRestoredAndClosingRemovesTheIcon)
{
    // Minimising first means that making the window visible is not enough on the way back: the
    // minimised state has to be cleared as well.
    window->showMinimized();
    ASSERT_EQ(WindowChannel::invoke(QStringLiteral("hideToTray")).kind, WindowChannelReply::Success);
    ASSERT_TRUE(restoreByClick());
    EXPECT_FALSE(window->isMinimized());

    ASSERT_EQ(WindowChannel::invoke(QStringLiteral("hideToTray")).kind, WindowChannelReply::Success);
    // QPointer becomes null when its object is deleted, so the icon can still be checked after the
    // window that owned it is gone.
    QPointer<QSystemTrayIcon> shown = icon();
    ASSERT_TRUE(shown);
    window.reset();
    EXPECT_FALSE(shown) << "the icon goes with the window";
}

TEST_F(TrayTest, FullScreenFillsTheMonitorAndFramedIsCentred)
{
    const QRect monitor = window->screen()->geometry();
    ASSERT_EQ(monitor, QRect(0, 0, 1920, 1080));
    ASSERT_EQ(WindowChannel::invoke(QStringLiteral("setFullScreen"), true).kind, WindowChannelReply::Success);
    EXPECT_TRUE(waitUntil([&] { return window->geometry() == monitor; })) << window->geometry().x();
    ASSERT_EQ(WindowChannel::invoke(QStringLiteral("setFullScreen"), false).kind, WindowChannelReply::Success);
    // Centring 1024x640 on the 1920x1080 monitor gives x = (1920 - 1024) / 2 = 448 and y = (1080 -
    // 640) / 2 = 220, which is why the monitor size is asserted first.
    EXPECT_TRUE(waitUntil([&] { return window->geometry() == QRect(448, 220, 1024, 640); }))
        << window->geometry().x() << "," << window->geometry().y() << " " << window->width() << "x" << window->height();
    EXPECT_TRUE(window->isVisible());
    // A string in place of the bool must be refused with a code, not converted to true.
    EXPECT_EQ(WindowChannel::invoke(QStringLiteral("setFullScreen"), QStringLiteral("yes")).code,
              QStringLiteral("bad_args"));
}

} // namespace

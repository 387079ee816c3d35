// The remote ui state tells its listeners only of changes; the channel pill reads the application's
// colour texts; the title bar follows the remote application's view between list and detail.
#define GP_TEST_QT_APP QApplication
#include <QApplication>

#include "core/settings/app_config.h"
#include "display/console_title_bar.h"
#include "l10n/s.h"
#include "remote/chan_pill.h"
#include "remote/remote_ui_state.h"

#include "qt_test_support.h"

#include <QLabel>
#include <QToolButton>

#include <gtest/gtest.h>

using gp::test::processEventsFor;
using gp::test::TempHome;

namespace {

// Counts the changed signal after each call, so the running total shows which calls were silent
// and which were not.
TEST(RemoteUiState, TellsListenersOnlyOfChanges)
{
    RemoteUiState ui;
    int changes = 0;
    QObject::connect(&ui, &RemoteUiState::changed, [&] { ++changes; });
    // A new state is already the list view with both other texts empty, so this call repeats it
    // and the count stays 0.
    ui.update(QStringLiteral("list"), {}, {});
    EXPECT_EQ(changes, 0);
    ui.update(QStringLiteral("detail"), QStringLiteral("7"), QStringLiteral("Hall"));
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(ui.isDetail());
    // Only the last text differs from the call before, and that alone is a change: 1 becomes 2.
    ui.update(QStringLiteral("detail"), QStringLiteral("7"), QStringLiteral("Lobby"));
    EXPECT_EQ(changes, 2);
    // Empty texts with #888888 for both colours equal the starting values, so nothing is sent.
    ui.updateChan(QString(), QStringLiteral("#888888"), QString(), QStringLiteral("#888888"));
    EXPECT_EQ(changes, 2);
    ui.updateChan(QStringLiteral("online"), QStringLiteral("#3fb950"), QString(), QStringLiteral("#888888"));
    EXPECT_EQ(changes, 3);
}

TEST(ChanPill, ColourTexts)
{
    // The fallback for text that is not a colour: white with alpha 97, about 38% of 255.
    const QColor white38(255, 255, 255, 97);
    // The leading # may be missing or doubled. Of eight digits the first two are dropped, so
    // #803fb950 gives an opaque 3fb950. A colour name such as green is not looked up and gets the
    // fallback, as does empty text.
    const struct {
        const char *text;
        QColor colour;
    } cases[] = {
        {"#3fb950", QColor(0x3f, 0xb9, 0x50)},
        {"3FB950", QColor(0x3f, 0xb9, 0x50)},
        {"#803fb950", QColor(0x3f, 0xb9, 0x50)},
        {"##3fb950", QColor(0x3f, 0xb9, 0x50)},
        {"green", white38},
        {"", white38},
    };
    for (const auto &item : cases)
        EXPECT_EQ(ChanPill::_c(QString::fromLatin1(item.text)), item.colour) << item.text;
}

// The names of the bar's buttons that are shown.
QStringList buttonsOf(ConsoleTitleBar &bar)
{
    QStringList names;
    for (QToolButton *button : bar.findChildren<QToolButton *>()) {
        // isHidden() reads the widget's own flag, so the direct parent is checked too: a button in
        // a hidden container does not count.
        if (!button->isHidden() && !button->objectName().isEmpty() && button->parent()
            && !button->parentWidget()->isHidden())
            names << button->objectName();
    }
    // Sorting frees the result from the order of the widget tree; expected lists must be
    // alphabetical.
    names.sort();
    return names;
}

TEST(TitleBar, FollowsTheRemoteView)
{
    TempHome home;
    AppConfig config;
    RemoteUiState ui;
    // The actions capture these counters by reference, so they are declared before the bar and
    // outlive it.
    int reloads = 0;
    int backs = 0;
    ConsoleTitleBar::Actions actions;
    actions.switchToScreen = [] {};
    actions.reload = [&] { ++reloads; };
    actions.backToList = [&] { ++backs; };
    ConsoleTitleBar bar(&config, actions, nullptr, &ui);
    bar.show();
    processEventsFor(50);
    EXPECT_EQ(buttonsOf(bar),
              (QStringList{QStringLiteral("close"), QStringLiteral("hideToTray"), QStringLiteral("language"),
                           QStringLiteral("minimise"), QStringLiteral("reload"), QStringLiteral("switchToScreen")}));
    // findChildren also returns hidden widgets, so in the list view the pill must not exist at
    // all.
    EXPECT_TRUE(bar.findChildren<ChanPill *>().isEmpty());

    ui.update(QStringLiteral("detail"), QStringLiteral("7"), QStringLiteral("Hall"));
    processEventsFor(50);
    // Detail adds backToList and drops language and switchToScreen, so six buttons become five.
    EXPECT_EQ(buttonsOf(bar),
              (QStringList{QStringLiteral("backToList"), QStringLiteral("close"), QStringLiteral("hideToTray"),
                           QStringLiteral("minimise"), QStringLiteral("reload")}));
    EXPECT_EQ(bar.findChild<QLabel *>(QStringLiteral("title"))->text(), S::remoteTitle());
    ASSERT_EQ(bar.findChildren<ChanPill *>().size(), 1);
    // The two texts differ, which proves that lanText takes the second pair.
    ui.updateChan(QStringLiteral("off"), QStringLiteral("#888888"), QStringLiteral("online"),
                  QStringLiteral("#3fb950"));
    processEventsFor(50);
    EXPECT_EQ(bar.findChild<QLabel *>(QStringLiteral("lanText"))->text(), QStringLiteral("online"));

    bar.findChild<QToolButton *>(QStringLiteral("backToList"))->click();
    bar.findChild<QToolButton *>(QStringLiteral("reload"))->click();
    processEventsFor(50);
    EXPECT_EQ(backs, 1);
    EXPECT_EQ(reloads, 1);
}

} // namespace

// The web engine linked into the program must be torn down with the application inside main.
int main(int argc, char **argv)
{
    // Qt needs this attribute set before the application object is constructed.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

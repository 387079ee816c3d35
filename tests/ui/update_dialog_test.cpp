// The update dialog as the device service's hook shows it in the Console window: offered, forced
// with its countdown, busy while the edition installs, and the failure message; the About page's
// check and the profile line of the home page.
#define GP_TEST_QT_APP QApplication
#include <QApplication>

#include "base/signal_wait.h"
#include "core/reports/device_profile.h"
#include "display/application_update_dialog.h"
#include "l10n/s.h"

#include "fixed_service_view.h"
#include "screen_pixels.h"
#include "web_engine_main.h"
#include "x_input.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

using gp::test::waitUntil;

namespace {

// The tests hand an ApplicationEdition to the service's hook, which leads through the window's
// update presenter to the dialog, and then act on the dialog's buttons or keys. The answer travels
// back to the fixture's service, whose accepts, dismissals and checks counters show what the
// user's choice caused. A test can replace service.accept to control how an installation runs, or
// set service.found to decide what a check returns. open() has to come before the hook is used,
// because the window installs it.
class UpdateDialogTest : public ConsoleWindowFixture {
protected:
    ApplicationEdition edition(const char *version, bool forced, const char *changes = "")
    {
        ApplicationEdition e;
        e.version = QString::fromUtf8(version);
        e.forced = forced;
        e.changes = QString::fromUtf8(changes);
        e.downloadUrl = QStringLiteral("http://127.0.0.1:9/p");
        return e;
    }
    // This may be null when no dialog exists, so dialogShown tests the pointer before asking for
    // visibility.
    ApplicationUpdateDialog *dialog() const { return app->updatePresenter()->dialog(); }
    bool dialogShown() const { return dialog() && dialog()->isVisible(); }
    template <typename T = QWidget>
    T *inDialog(const char *name) const
    {
        // Null means either no dialog or no child of that name. A check that a widget is absent
        // therefore proves something only after dialogShown has been waited for.
        return dialog() ? dialog()->findChild<T *>(QString::fromLatin1(name)) : nullptr;
    }
    void shoot(const char *name) const
    {
        // Pending paint events run first, so the picture holds the dialog's current state.
        gp::test::processEventsFor(100);
        gp::test::screenshot().save(qEnvironmentVariable("GP_BUILD_DIR")
                                    + QStringLiteral("/%1.png").arg(QString::fromLatin1(name)));
    }
};

TEST_F(UpdateDialogTest, OffersAnEditionAndForgetsItOnLater)
{
    open();
    ASSERT_TRUE(service.hook) << "the window points the service's hook at its presenter";
    service.hook(edition("1.0.3", false));
    ASSERT_TRUE(waitUntil([&] { return dialogShown(); }));
    EXPECT_TRUE(dialog()->isModal());
    EXPECT_EQ(dialog()->windowTitle(), QStringLiteral("Update available"));
    EXPECT_EQ(inDialog<QLabel>("updateTitle")->text(), QStringLiteral("Update available"));
    EXPECT_EQ(inDialog<QLabel>("updateVersion")->text(), QStringLiteral("1.0.3"));
    EXPECT_FALSE(inDialog("updateChanges")) << "no notes, no notes line";
    EXPECT_FALSE(inDialog("updateWarning"));
    // Unlike the notes and the warning, the progress widget exists from the start and is merely
    // hidden until the update is accepted.
    EXPECT_FALSE(inDialog("updateProgress")->isVisible());
    EXPECT_EQ(inDialog<QPushButton>("updateLater")->text(), QStringLiteral("Later"));
    EXPECT_EQ(inDialog<QPushButton>("updateNow")->text(), QStringLiteral("Update now"));
    shoot("update_dialog_offered");

    // A second edition while the dialog shows changes nothing on screen.
    ApplicationUpdateDialog *first = dialog();
    service.hook(edition("1.0.4", false, "More"));
    gp::test::processEventsFor(100);
    // The same pointer and the old version text together show that the second edition neither
    // replaced the dialog nor rewrote it.
    EXPECT_EQ(dialog(), first);
    EXPECT_EQ(inDialog<QLabel>("updateVersion")->text(), QStringLiteral("1.0.3"));

    QTest::mouseClick(inDialog<QPushButton>("updateLater"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !dialogShown(); }));
    EXPECT_EQ(service.dismissals, 1);
    EXPECT_EQ(service.accepts, 0);
    // The presenter must stop counting itself as showing, or the next edition would be ignored
    // like the one above.
    EXPECT_FALSE(app->updatePresenter()->showing());

    // The next check offers it again.
    service.hook(edition("1.0.3", false, "Fixes"));
    ASSERT_TRUE(waitUntil([&] { return dialogShown(); }));
    EXPECT_EQ(inDialog<QLabel>("updateChanges")->text(), QStringLiteral("Fixes"));
}

TEST_F(UpdateDialogTest, UpdateNowIsBusyThenReportsAFailure)
{
    open();
    bool release = false;
    service.accept = [&]() -> QCoro::Task<> {
        while (!release) {
            SignalWait pause(20);
            // Awaiting hands control back to the event loop. A plain loop would block the thread
            // that has to set release.
            co_await std::move(pause);
        }
        throw std::runtime_error("package invalid");
    };
    service.hook(edition("1.0.3", false));
    ASSERT_TRUE(waitUntil([&] { return dialogShown(); }));
    // A real press: the window keeps itself above others, but not above its own dialog.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog()));
    // QTest::mouseClick would send the event straight to the button even if another window covered
    // it; the X pointer reaches whichever window is on top.
    ASSERT_TRUE(gp::test::xClick(inDialog<QPushButton>("updateNow")));
    ASSERT_TRUE(waitUntil([&] { return dialog()->busy(); }));
    // shownOnScreen samples every third pixel in both directions and wants at least nine tenths of
    // them to match the dialog's own rendering, so a window lying over it makes this fail.
    EXPECT_TRUE(waitUntil([&] { return gp::test::shownOnScreen(dialog()); })) << "the progress is in sight";
    EXPECT_FALSE(inDialog<QPushButton>("updateLater")->isEnabled());
    EXPECT_FALSE(inDialog<QPushButton>("updateNow")->isEnabled());
    EXPECT_TRUE(inDialog("updateProgress")->isVisible());
    EXPECT_EQ(inDialog<QLabel>("updatePreparing")->text(), QStringLiteral("Preparing update…"));
    QTest::keyClick(dialog(), Qt::Key_Escape);
    EXPECT_TRUE(dialogShown()) << "no escape while the edition installs";
    // The button is disabled by now, so the extra click must not start a second installation:
    // accepts stays at 1.
    QTest::mouseClick(inDialog<QPushButton>("updateNow"), Qt::LeftButton);
    EXPECT_EQ(service.accepts, 1);
    shoot("update_dialog_busy");

    release = true;
    ASSERT_TRUE(waitUntil([&] { return !dialogShown(); }));
    // The panel shows a general message, not the text of the exception thrown above.
    ASSERT_TRUE(
        waitUntil([&] { return panel()->message() == QStringLiteral("Update failed, please try again later"); }));
    // A failed installation is reported to the service as a dismissal too, although Later was
    // never pressed.
    EXPECT_EQ(service.dismissals, 1);
    EXPECT_FALSE(app->updatePresenter()->showing());
}

TEST_F(UpdateDialogTest, AForcedEditionCountsDownAndStartsByItself)
{
    open();
    service.hook(edition("2.0.0", true, "Security fix"));
    ASSERT_TRUE(waitUntil([&] { return dialogShown(); }));
    EXPECT_EQ(dialog()->windowTitle(), QStringLiteral("Update required"));
    EXPECT_FALSE(inDialog("updateLater"));
    EXPECT_FALSE(inDialog("updateNow"));
    // Escape and close() are separate ways out of a dialog, and a forced edition has to withstand
    // both.
    QTest::keyClick(dialog(), Qt::Key_Escape);
    dialog()->close();
    EXPECT_TRUE(dialogShown()) << "a forced edition cannot be sent away";
    shoot("update_dialog_forced");

    QStringList warnings;
    ASSERT_TRUE(waitUntil(
        [&] {
            // The condition doubles as a recorder: each poll adds the warning text if it is new,
            // so repeated polls within one countdown step leave one entry.
            if (QLabel *warning = inDialog<QLabel>("updateWarning"); warning && !warnings.contains(warning->text()))
                warnings.append(warning->text());
            return service.accepts == 1;
        },
        9000));
    QStringList expected;
    for (int n = 5; n >= 1; --n)
        expected.append(S::updateForcedWarning(n));
    // List equality depends on order and length. The texts for 5, 4, 3, 2, 1 must appear in that
    // sequence, and a skipped step or an additional recorded text fails the test.
    EXPECT_EQ(warnings, expected);
    // The accept succeeded without ending anything here: the dialog closes with true.
    ASSERT_TRUE(waitUntil([&] { return !dialogShown(); }));
    EXPECT_EQ(service.dismissals, 0);
}

TEST_F(UpdateDialogTest, AboutPageChecksAndTheHomePageShowsTheProfile)
{
    // The name and remark are stored before open(), so they are already there when the home page
    // builds its profile line.
    gp::test::runTask(
        PreferenceStore::instance().setString(QString::fromLatin1(DeviceProfile::kNameKey), QStringLiteral("Lobby")));
    gp::test::runTask(PreferenceStore::instance().setString(QString::fromLatin1(DeviceProfile::kRemarkKey),
                                                            QStringLiteral("Front desk")));
    open();
    ASSERT_TRUE(waitUntil([&] { return find<QLabel>("profileLine"); }));
    // With no ID the line says "not set", and the stored name and remark are joined by a middle
    // dot.
    EXPECT_EQ(find<QLabel>("profileLine")->text(), QStringLiteral("Console ID: not set | Lobby \u00b7 Front desk"));

    panel()->_open(QStringLiteral("about"));
    ASSERT_TRUE(waitUntil([&] { return find<QPushButton>("checkUpdate"); }));
    QTest::mouseClick(find<QPushButton>("checkUpdate"), Qt::LeftButton);
    // service.found has not been set yet, so the check ends in a panel message instead of a
    // dialog.
    ASSERT_TRUE(waitUntil([&] { return panel()->message() == QStringLiteral("No update available"); }));
    EXPECT_EQ(service.checks, 1);

    // The same button now finds an edition and must bring up the dialog, with the second check
    // counted.
    service.found = edition("1.0.3", false);
    QTest::mouseClick(find<QPushButton>("checkUpdate"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return dialogShown(); }));
    EXPECT_EQ(service.checks, 2);
}

} // namespace

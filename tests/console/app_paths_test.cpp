/*
 * Checks that AppPaths follows the folders of a TempHome, that makePrivateDir creates owner-only
 * folders, that a ScopedClock swaps what Clock::current() answers, and that runTask and waitUntil
 * drive coroutines and timers. TempHome and ScopedClock act for as long as the object lives, so
 * the inner blocks below mark the point where an override has to end.
 */
#include "base/clock.h"
#include "base/app_paths.h"
#include "qt_test_support.h"

#include <QFileInfo>
#include <QTimer>
#include <qcoro/qcorotimer.h>

#include <sys/stat.h>

using namespace gp::test;

TEST(AppPaths, FollowsTheEnvironmentOfATemporaryHome)
{
    TempHome home;
    EXPECT_EQ(AppPaths::configHome(), home.path("config"));
    EXPECT_EQ(AppPaths::dataHome(), home.path("data"));
    EXPECT_EQ(AppPaths::cacheHome(), home.path("cache"));
    EXPECT_EQ(AppPaths::runtimeDir(), home.path("run"));
    EXPECT_EQ(AppPaths::preferencesDir(), home.path("config/Morvane/Glimmerpane"));
    EXPECT_EQ(AppPaths::appSupportDir(), home.path("data/Morvane/Glimmerpane"));
    EXPECT_EQ(AppPaths::programDir(), home.path("app/console"));
}

TEST(AppPaths, IgnoresRelativeOrEmptyXdgValuesAndFallsBackBelowHome)
{
    TempHome home;
    // These must come after TempHome so that they are the values AppPaths reads. A relative path
    // and an empty text both count as unset.
    qputenv("XDG_CONFIG_HOME", "relative/config");
    qputenv("XDG_DATA_HOME", "");
    EXPECT_EQ(AppPaths::configHome(), home.path(".config"));
    EXPECT_EQ(AppPaths::dataHome(), home.path(".local/share"));
}

TEST(AppPaths, RealProgramFolderComesBackWhenTheOverrideEnds)
{
    {
        TempHome home;
        // Shows that the override took hold; without this the check after the block would pass
        // even if TempHome changed nothing.
        ASSERT_NE(AppPaths::programDir(), QCoreApplication::applicationDirPath());
    }
    EXPECT_EQ(AppPaths::programPath(), QCoreApplication::applicationFilePath());
}

TEST(AppPaths, PrivateFolderIsOwnerOnly)
{
    TempHome home;
    const QString dir = home.path("a/b/c");
    ASSERT_TRUE(AppPaths::makePrivateDir(dir));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(dir).constData(), &st), 0);
    // st_mode also carries the file type, so the mask keeps just the permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A plain file in the way is not a folder.
    QFile blocker(home.path("file"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_FALSE(AppPaths::makePrivateDir(home.path("file/sub")));
}

TEST(Clock, InstalledClockIsWhatServicesSeeUntilTheScopeEnds)
{
    ManualClock manual(1'000);
    const qint64 before = Clock::current().nowMs();
    {
        ScopedClock scope(manual);
        EXPECT_EQ(Clock::current().nowMs(), 1'000);
        // The scope refers to this same object, so a change made here shows at once through
        // Clock::current(): 1000 + 250 = 1250.
        manual.advanceMs(250);
        EXPECT_EQ(Clock::current().nowMs(), 1'250);
        manual.setNow(QDateTime(QDate(2026, 3, 1), QTime(0, 0, 1)));
        EXPECT_EQ(Clock::current().nowLocal().date(), QDate(2026, 3, 1));
    }
    EXPECT_GE(Clock::current().nowMs(), before);
}

namespace {
QCoro::Task<int> afterTimer()
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(5);
    co_await timer;
    co_return 7;
}
QCoro::Task<> failing()
{
    co_await afterTimer();
    throw std::runtime_error("boom");
}
} // namespace

TEST(QtTestSupport, RunsCoroutinesAndPassesTheirFailuresOn)
{
    EXPECT_EQ(runTask(afterTimer()), 7);
    EXPECT_THROW(runTask(failing()), std::runtime_error);
    bool fired = false;
    // The flag is captured by reference, and the timer can fire only while waitUntil lets the
    // event loop run.
    QTimer::singleShot(5, [&] { fired = true; });
    EXPECT_TRUE(waitUntil([&] { return fired; }, 2000));
}

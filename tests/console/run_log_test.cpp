/*
 * Drives the static RunLog inside a temporary home with a hand-set clock, then reads the log files
 * back from disk to compare names, texts, stamps and modes. RunLog keeps its state between calls,
 * so the fixture resets it before and after a test; otherwise an earlier folder or pending boot
 * mark could leak into the next one. Tests that need a special folder, older files or a blocked
 * path prepare them before RunLog::init, whose outcome they check. Expected file names and stamps
 * are worked out from the clock the test has set.
 */
#include "base/app_paths.h"
#include "base/clock.h"
#include "base/run_log.h"
#include "qt_test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <sys/stat.h>

using namespace gp::test;

namespace {

// A file that cannot be opened reads as empty text, so a missing log and an empty one look alike
// here; tests that need the difference ask QFile::exists.
QString readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// The newline that closes the last line makes split() add an empty element, which is dropped:
// "a\nb\n" gives a and b. Empty text splits into one empty element, so a missing file gives an
// empty list. Only one element goes, so a blank line written at the end would still be counted.
QStringList linesOf(const QString &path)
{
    QStringList lines = readAll(path).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// The text after the 23-character time stamp and its blank.
QStringList textsOf(const QString &path)
{
    QStringList out;
    // mid() yields empty text for a line shorter than the stamp, so a malformed line shows up as a
    // mismatch.
    for (const QString &line : linesOf(path))
        out << line.mid(24);
    return out;
}

class RunLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        RunLog::reset();
        // Noon keeps the small clock steps of the tests inside one day, so the file names stay at
        // 20260520 unless a test moves the clock itself.
        clock.setNow(QDateTime(QDate(2026, 5, 20), QTime(12, 0, 0)));
    }
    void TearDown() override { RunLog::reset(); }

    // Asks for the folder at each call, so the path also holds after a fallback to another folder.
    QString logFile(const char *kind, const QString &day) const
    {
        return RunLog::folder() + QLatin1Char('/') + QLatin1String(kind) + QLatin1Char('-') + day
               + QStringLiteral(".log");
    }

    TempHome home;
    ManualClock clock;
    // Must stay below clock: it is initialised from it, and members are destroyed in reverse
    // order, so clock is still alive when this one goes.
    ScopedClock scope{clock};
};

} // namespace

TEST_F(RunLogTest, LinesBeforeInitAreDroppedButBootMarksArriveWithTheirOwnTimes)
{
    RunLog::write(QStringLiteral("[APP] too early"));
    RunLog::bootMark(QStringLiteral("main"));
    clock.advanceMs(120);
    RunLog::bootMark(QStringLiteral("config"));
    clock.advanceMs(30);
    RunLog::init();
    RunLog::bootMark(QStringLiteral("window"));

    EXPECT_EQ(RunLog::folder(), home.path("app/console/logs"));
    // Offsets count from the first mark, not from init: 120 ms for the second, 120 + 30 = 150 ms
    // for the one made after init. Marks made before init are held until it runs, while the early
    // write() leaves no trace.
    EXPECT_EQ(textsOf(logFile("dev", "20260520")),
              (QStringList{"[BOOT] main +0ms", "[BOOT] config +120ms", "[BOOT] window +150ms"}));
    EXPECT_FALSE(QFile::exists(logFile("renderer", "20260520"))) << "boot marks and early lines stay out of it";
    EXPECT_FALSE(QFile::exists(RunLog::folder() + "/.probe"));
}

TEST_F(RunLogTest, WriteGoesToBothFilesAndWriteDevOnlyToTheDeveloperLog)
{
    RunLog::init();
    // The Chinese text checks the encoding as well: readAll decodes the file as UTF-8.
    RunLog::write(QStringLiteral("[APP] 启动 ok"));
    RunLog::writeDev(QStringLiteral("[CFG] persist locale +3ms"));

    const QStringList app = linesOf(logFile("renderer", "20260520"));
    const QStringList dev = linesOf(logFile("dev", "20260520"));
    ASSERT_EQ(app.size(), 1);
    ASSERT_EQ(dev.size(), 2);
    EXPECT_EQ(app[0], QStringLiteral("2026-05-20 12:00:00.000 [APP] 启动 ok"));
    EXPECT_EQ(dev[0], app[0]);
    EXPECT_EQ(dev[1], QStringLiteral("2026-05-20 12:00:00.000 [CFG] persist locale +3ms"));
}

TEST_F(RunLogTest, LogsAndTheirFolderAreForTheUserAloneUnderANormalUmask)
{
    // With this mask, files created with 0666 end up as 0644 and folders created with 0777 as
    // 0755, so the tighter modes expected below have to come from RunLog. The mask belongs to the
    // whole process, hence the saved value.
    const mode_t saved = ::umask(022);
    // A file of the day left readable by an earlier run, and a fresh one.
    const QString folder = QFileInfo(AppPaths::programDir() + QStringLiteral("/logs")).absoluteFilePath();
    ASSERT_TRUE(QDir().mkpath(folder));
    ::chmod(QFile::encodeName(folder).constData(), 0755);
    // Carries the clock's date, so RunLog has to go on with this file. Setting the mode only when
    // a file is created would leave it at 0644.
    QFile old(folder + QStringLiteral("/dev-20260520.log"));
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.close();
    ::chmod(QFile::encodeName(old.fileName()).constData(), 0644);

    RunLog::init();
    RunLog::write(QStringLiteral("[APP] order"));
    ::umask(saved);

    // The mask strips the file type bits. A path that cannot be examined gives -1, which matches
    // no expected mode, so a missing file fails the check.
    auto modeOf = [](const QString &path) {
        struct stat st {};
        return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
    };
    EXPECT_EQ(RunLog::folder(), folder);
    EXPECT_EQ(modeOf(folder), 0700);
    EXPECT_EQ(modeOf(logFile("dev", "20260520")), 0600) << "an older file is closed to others too";
    EXPECT_EQ(modeOf(logFile("renderer", "20260520")), 0600);
}

TEST_F(RunLogTest, FirstLineAfterMidnightStartsTheNewDaysFiles)
{
    // 100 ms before midnight: the step of 200 ms lands at 00:00:00.100 and changes year, month and
    // day at once.
    clock.setNow(QDateTime(QDate(2026, 12, 31), QTime(23, 59, 59, 900)));
    RunLog::init();
    RunLog::write(QStringLiteral("[APP] old year"));
    clock.advanceMs(200);
    RunLog::write(QStringLiteral("[APP] new year"));

    for (const char *kind : {"renderer", "dev"}) {
        EXPECT_EQ(textsOf(logFile(kind, "20261231")), QStringList{"[APP] old year"}) << kind;
        EXPECT_EQ(textsOf(logFile(kind, "20270101")), QStringList{"[APP] new year"}) << kind;
    }
    // value(0) returns empty text for an empty list, so a missing file fails the comparison below
    // instead of indexing out of range.
    const QString stamp = linesOf(logFile("dev", "20270101")).value(0).left(23);
    EXPECT_EQ(stamp, QStringLiteral("2027-01-01 00:00:00.100"));
}

TEST_F(RunLogTest, StampsFollowTheClockWithinASecondAcrossItAndBackwards)
{
    RunLog::init();
    const QDate day(2026, 5, 20);
    // The order matters: the same second twice, the next second, then 1.95 s backwards, then 1 ms
    // on. A seconds part reused from the line before would fail at the third or fourth entry.
    const std::pair<QTime, const char *> cases[] = {
        {QTime(12, 0, 0, 5), "2026-05-20 12:00:00.005"},    {QTime(12, 0, 0, 999), "2026-05-20 12:00:00.999"},
        {QTime(12, 0, 1, 0), "2026-05-20 12:00:01.000"},    {QTime(11, 59, 59, 50), "2026-05-20 11:59:59.050"},
        {QTime(11, 59, 59, 51), "2026-05-20 11:59:59.051"},
    };
    for (const auto &[time, stamp] : cases) {
        clock.setNow(QDateTime(day, time));
        // Each line carries its expected stamp as its text, so the check can compare the two
        // halves of a line.
        RunLog::writeDev(QString::fromLatin1(stamp));
    }
    const QStringList lines = linesOf(logFile("dev", "20260520"));
    // Without this an empty log would pass, as the loop below would have nothing to compare.
    ASSERT_EQ(lines.size(), qsizetype(std::size(cases)));
    for (const QString &line : lines)
        EXPECT_EQ(line.left(23), line.mid(24)) << "the stamp is the instant the line was written";
}

TEST_F(RunLogTest, UnwritableProgramFolderFallsBackToApplicationSupport)
{
    // A plain file where the program's folder should be: no "logs" can be made there, even as root.
    QFile blocker(home.path("blocked"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    AppPaths::setProgramPathOverride(home.path("blocked/Console"));

    RunLog::init();
    RunLog::writeDev(QStringLiteral("[CONSOLE] hello"));
    EXPECT_EQ(RunLog::folder(), home.path("data/Morvane/Glimmerpane/logs"));
    EXPECT_EQ(textsOf(logFile("dev", "20260520")), QStringList{"[CONSOLE] hello"});
}

TEST_F(RunLogTest, CleanupDeletesOnlyOurLogsOlderThanSevenDays)
{
    const QString folder = home.path("app/console/logs");
    QDir().mkpath(folder);
    struct Case {
        const char *name;
        bool folder;
        bool stays;
    };
    // The clock stands at 20 May, so the cut-off is 20 - 7 = 13 May and a file of that day stays.
    // The later entries are spared for different reasons: a recent date, no date in the name,
    // another extension, being a folder, or an unknown prefix.
    const Case cases[] = {
        {"dev-20260512.log", false, false},      // D-8
        {"dev-20260513.log", false, true},       // D-7, the cut-off day
        {"dev-20260520.log", false, true},       // today
        {"renderer-20251231.log", false, false}, // previous year
        {"player-20260101.log", false, false},   // never written by us, cleaned all the same
        {"renderer-20260519.log", false, true},  {"notes.log", false, true},
        {"dev-20260501.txt", false, true},       {"dev-20260501.log", true, true}, // a folder, not a file
        {"other-20200101.log", false, true},
    };
    for (const Case &c : cases) {
        const QString path = folder + QLatin1Char('/') + QLatin1String(c.name);
        if (c.folder) {
            ASSERT_TRUE(QDir().mkpath(path));
        } else {
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        }
    }
    RunLog::init();
    for (const Case &c : cases)
        EXPECT_EQ(QFileInfo::exists(folder + QLatin1Char('/') + QLatin1String(c.name)), c.stays) << c.name;
}

TEST_F(RunLogTest, LosingTheFolderLosesLinesWithoutFailingTheCaller)
{
    RunLog::init();
    RunLog::writeDev(QStringLiteral("[APP] one"));
    ASSERT_TRUE(QDir(RunLog::folder()).removeRecursively());
    // Has no folder to write to: the call must return normally and must not bring the file back.
    RunLog::write(QStringLiteral("[APP] two"));
    EXPECT_FALSE(QFile::exists(logFile("dev", "20260520")));
}

TEST_F(RunLogTest, ALogFileDeletedWhileInUseIsMadeAgainByTheNextLine)
{
    RunLog::init();
    RunLog::write(QStringLiteral("[APP] one"));
    // Only one of the two files goes. The next line starts it afresh with the second text alone,
    // while the other file is appended to and keeps both.
    ASSERT_TRUE(QFile::remove(logFile("dev", QStringLiteral("20260520"))));
    RunLog::write(QStringLiteral("[APP] two"));
    EXPECT_EQ(textsOf(logFile("dev", QStringLiteral("20260520"))), QStringList{QStringLiteral("[APP] two")});
    EXPECT_EQ(textsOf(logFile("renderer", QStringLiteral("20260520"))),
              (QStringList{QStringLiteral("[APP] one"), QStringLiteral("[APP] two")}));
}

#include "base/run_log.h"

#include "base/clock.h"
#include "base/app_paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

#include <memory>

namespace {
struct State {
    QString folder;
    QString day;
    // Open while the day lasts: every order writes a few lines, and opening the file for each cost
    // the event loop more than the write.
    std::unique_ptr<QFile> appFile;
    std::unique_ptr<QFile> devFile;
    std::optional<qint64> bootBase;
    QStringList bootPending;
    // The time stamp's head ("yyyy-MM-dd HH:mm:ss.") and the day, made once per second: turning an
    // instant into local time asks the system for its zone every time.
    std::optional<qint64> stampSecond;
    QString stampHead;
    QString stampDay;
};
State &state()
{
    static State s;
    return s;
}

// A file someone deleted while it was open is made again, as a fresh open would.
bool stillLinked(const QFile &file)
{
    struct stat info {};
    return ::fstat(file.handle(), &info) == 0 && info.st_nlink > 0;
}
} // namespace

QString RunLog::_dayOf(const QDateTime &localTime)
{
    return localTime.toString(QStringLiteral("yyyyMMdd"));
}

QString RunLog::folder()
{
    return state().folder;
}

void RunLog::reset()
{
    state() = State{};
}

// Logs hold every order: their folder and files are for the user alone, whatever the umask.
constexpr QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

bool RunLog::_probe(const QString &folder)
{
    if (!AppPaths::makePrivateDir(folder))
        return false;
    QFile probe(folder + QStringLiteral("/.probe"));
    if (!probe.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    probe.close();
    return probe.remove();
}

void RunLog::init()
{
    QString chosen = AppPaths::programDir() + QStringLiteral("/logs");
    if (!_probe(chosen)) {
        chosen = AppPaths::appSupportDir() + QStringLiteral("/logs");
        if (!AppPaths::makePrivateDir(chosen))
            return;
    }
    State &s = state();
    s.folder = chosen;
    s.appFile.reset();
    s.devFile.reset();
    if (!_cleanExpired(chosen))
        return;
    const QStringList pending = s.bootPending;
    s.bootPending.clear();
    for (const QString &line : pending)
        writeDev(line);
}

bool RunLog::_cleanExpired(const QString &folder)
{
    const QFileInfo info(folder);
    if (!info.isDir() || !info.isReadable() || !info.isExecutable())
        return false;
    const QDateTime weekAgo = QDateTime::fromMSecsSinceEpoch(Clock::current().nowMs() - 604800LL * 1000);
    const QString cutoff = QLatin1Char('-') + _dayOf(weekAgo) + QStringLiteral(".log");
    const QDir dir(folder);
    const QStringList names = dir.entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : names) {
        const bool ours = name.startsWith(QLatin1String("renderer-")) || name.startsWith(QLatin1String("player-"))
                          || name.startsWith(QLatin1String("dev-"));
        if (!ours || !name.endsWith(QLatin1String(".log")))
            continue;
        // Plain character order on "-<day>.log" puts every earlier day before the cut-off.
        if (name.mid(name.indexOf(QLatin1Char('-'))) < cutoff)
            QFile::remove(dir.filePath(name));
    }
    return true;
}

void RunLog::_append(bool toApplicationLog, const QString &text)
{
    State &s = state();
    if (s.folder.isEmpty())
        return;
    const qint64 nowMs = Clock::current().nowMs();
    const qint64 second = nowMs >= 0 ? nowMs / 1000 : -((-nowMs + 999) / 1000);
    if (s.stampSecond != second) {
        const QDateTime start = QDateTime::fromMSecsSinceEpoch(second * 1000);
        s.stampSecond = second;
        s.stampHead = start.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss."));
        s.stampDay = _dayOf(start);
    }
    const QString &day = s.stampDay;
    if (day != s.day) {
        s.day = day;
        s.appFile.reset();
        s.devFile.reset();
    }
    std::unique_ptr<QFile> &file = toApplicationLog ? s.appFile : s.devFile;
    if (file && !stillLinked(*file))
        file.reset();
    if (!file) {
        auto opened = std::make_unique<QFile>(
            s.folder + (toApplicationLog ? QStringLiteral("/renderer-") : QStringLiteral("/dev-")) + day
            + QStringLiteral(".log"));
        // Unbuffered: each line is in the file when the call returns.
        if (!opened->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered, kOwnerOnly))
            return;
        // A file left by an earlier run may still be readable by others.
        opened->setPermissions(kOwnerOnly);
        file = std::move(opened);
    }
    const QString line = s.stampHead + QStringLiteral("%1").arg(nowMs - second * 1000, 3, 10, QLatin1Char('0'))
                         + QLatin1Char(' ') + clipped(text) + QLatin1Char('\n');
    file->write(line.toUtf8());
}

QString RunLog::clipped(const QString &text, qsizetype maxChars)
{
    if (text.size() <= maxChars)
        return text;
    qsizetype cut = maxChars;
    // Never between the two halves of a surrogate pair.
    if (cut > 0 && text.at(cut - 1).isHighSurrogate())
        --cut;
    return text.left(cut) + QStringLiteral("... (%1 characters)").arg(text.size());
}

void RunLog::write(const QString &text)
{
    _append(true, text);
    _append(false, text);
}

void RunLog::writeDev(const QString &text)
{
    _append(false, text);
}

void RunLog::bootMark(const QString &label)
{
    State &s = state();
    const qint64 now = Clock::current().nowMs();
    if (!s.bootBase)
        s.bootBase = now;
    const QString line = QStringLiteral("[BOOT] ") + label + QStringLiteral(" +") + QString::number(now - *s.bootBase)
                         + QStringLiteral("ms");
    if (s.folder.isEmpty())
        s.bootPending.append(line);
    else
        writeDev(line);
}

/*
 * Takes a package from its address to a running updater script. downloadAndStage() makes a private
 * work folder, then runs fetchVerified(), unpack() and checkLayout() in that order; each returns
 * an empty text on success, and the first failure ends the run and removes the folder. On success
 * the folder is left to the caller, who passes the staged path to applyAndRestart(). That writes
 * the script into a second private folder and starts it, and the script deletes both folders when
 * it is done.
 */
#include "core/updates/ota_updater.h"

#include "base/failure.h"
#include "base/run_log.h"
#include "platform/windows_layout.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

namespace {

void log(const QString &text)
{
    RunLog::writeDev(QStringLiteral("[OTA] ") + text);
}

// Waits for the Console to end, copies the staged tree over the installation with a copy of the
// old files kept aside, puts them back when the copy fails, starts the launcher either way and
// removes its folders. Every path arrives as an argument and is used quoted.
const char kScript[] = R"(#!/bin/sh
pid=$1 staged=$2 root=$3 launcher=$4 work=$5 own=$6 log=$7
exec >>"$log" 2>&1 </dev/null
echo "[UPDATER] $(date '+%F %T') waiting for the Console ($pid) to end"
n=0
while kill -0 "$pid" 2>/dev/null && [ "$n" -lt 600 ]; do
  sleep 0.1
  n=$((n + 1))
done
if kill -0 "$pid" 2>/dev/null; then
  echo "[UPDATER] the Console did not end; nothing replaced"
elif ! mkdir "$work/backup" || ! cp -a "$root/." "$work/backup/"; then
  echo "[UPDATER] cannot keep a copy of the installation; nothing replaced"
elif cp -a "$staged/." "$root/"; then
  echo "[UPDATER] installed"
else
  echo "[UPDATER] copy failed, putting the old files back"
  cp -a "$work/backup/." "$root/" && echo "[UPDATER] old files back"
fi
echo "[UPDATER] starting the launcher"
"$launcher" >/dev/null 2>&1 &
rm -rf -- "$work" "$own"
)";

// Hashes from the open file without loading it whole. A file that cannot be read gives an empty
// text, which never matches because fetchVerified() refuses an empty expected digest.
QString sha256Of(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file))
        return {};
    return QString::fromLatin1(hash.result().toHex());
}

// An entry's path inside the target: relative, without "." or ".." segments; "" for the root
// itself ("./"); none when refused.
std::optional<QString> safeRelative(const char *raw)
{
    if (!raw)
        return std::nullopt;
    const QString path = QString::fromUtf8(raw);
    if (path.isEmpty() || path.startsWith(u'/') || path.contains(u'\\'))
        return std::nullopt;
    QStringList kept;
    // "./console//Console" becomes "console/Console". A ".." is refused even where it would stay
    // inside, as in "a/../b", so the result never needs resolving.
    for (const QString &segment : path.split(u'/', Qt::SkipEmptyParts)) {
        if (segment == QLatin1String(".."))
            return std::nullopt;
        if (segment != QLatin1String("."))
            kept.append(segment);
    }
    return kept.join(u'/');
}

// True when a link at relative path entry with that target stays inside the tree.
bool linkStaysInside(const QString &entry, const char *target)
{
    if (!target || !*target || target[0] == '/')
        return false;
    // Walks the target from the folder that holds the link. For entry "a/b/link" the walk starts
    // at a/b: "../c" ends at a/c and passes, while "../../../c" runs out of folders at the third
    // step and is refused.
    QStringList at = entry.split(u'/');
    at.removeLast();
    for (const QString &segment : QString::fromUtf8(target).split(u'/', Qt::SkipEmptyParts)) {
        if (segment == QLatin1String("..")) {
            // Tested at each step, so a target that leaves the tree and comes back in is refused
            // too.
            if (at.isEmpty())
                return false;
            at.removeLast();
        } else if (segment != QLatin1String(".")) {
            at.append(segment);
        }
    }
    return true;
}

using ArchivePtr = std::unique_ptr<struct archive, int (*)(struct archive *)>;

} // namespace

const QStringList OtaUpdater::kRequiredFiles = {QStringLiteral("Glimmerpane"), QStringLiteral("console/Console"),
                                                QStringLiteral("console/Area"), QStringLiteral("renderer/Renderer")};
// The folder matters here: "console/Area" is a required file, while "renderer/Area" marks the
// former layout.
const QStringList OtaUpdater::kLegacyFiles = {QStringLiteral("console/Glimmerpane"), QStringLiteral("renderer/Area")};

OtaUpdater::OtaUpdater()
    : tempRoot(QDir::tempPath()), installRoot(WindowsLayout::installRoot()),
      launcherPath(WindowsLayout::launcherPath()), logFolder(RunLog::folder())
{}

QString OtaUpdater::makePrivateFolder(const QString &prefix) const
{
    // mkdtemp replaces the six X in place, so the pattern has to be a writable buffer, and the
    // same buffer holds the final path afterwards.
    QByteArray pattern = QFile::encodeName(tempRoot + u'/' + prefix + QStringLiteral("XXXXXX"));
    // mkdtemp makes the folder 0700.
    if (!::mkdtemp(pattern.data()))
        throw StateError(QStringLiteral("cannot create a private folder in ") + tempRoot + QStringLiteral(": ")
                         + QString::fromLocal8Bit(std::strerror(errno)));
    return QFile::decodeName(pattern);
}

QCoro::Task<std::optional<QString>> OtaUpdater::downloadAndStage(QString url, QString sha256)
{
    const QString work = makePrivateFolder(QStringLiteral("glimmerpane_ota_"));
    // Nothing copies from a folder whose package was refused: it goes at once.
    struct Cleanup {
        // While this is set, leaving the coroutine by return or by exception deletes the folder.
        // Clearing it is what keeps the staged tree.
        QString folder;
        ~Cleanup()
        {
            if (!folder.isEmpty())
                QDir(folder).removeRecursively();
        }
    } cleanup{work};

    const QString package = work + QStringLiteral("/pkg.zip");
    if (const QString failure = co_await fetchVerified(url, sha256, package); !failure.isEmpty()) {
        log(failure);
        co_return std::nullopt;
    }
    log(QStringLiteral("extract %1 bytes").arg(QFileInfo(package).size()));
    // Must stay a direct child of work: applyAndRestart() finds the work folder as the parent of
    // the staged one. The folder is new, which gives unpack() the empty target it expects.
    const QString staged = work + QStringLiteral("/staged");
    if (!QDir().mkdir(staged)) {
        log(QStringLiteral("download/stage failed: cannot create ") + staged);
        co_return std::nullopt;
    }
    if (const QString failure = unpack(package, staged); !failure.isEmpty()) {
        log(QStringLiteral("download/stage failed: ") + failure);
        co_return std::nullopt;
    }
    // Runs before the permissions are set, so the loop below finds each required file in place.
    if (const QString failure = checkLayout(staged); !failure.isEmpty()) {
        log(QStringLiteral("bad package: ") + failure);
        co_return std::nullopt;
    }
    // Archives from other systems carry no modes: the programs are made executable here.
    for (const QString &program : kRequiredFiles)
        QFile::setPermissions(staged + u'/' + program, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                           | QFileDevice::ExeOwner | QFileDevice::ReadGroup
                                                           | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                                           | QFileDevice::ExeOther);
    QFile::remove(package);
    // From here the folder belongs to the caller, and the updater script removes it at its end.
    cleanup.folder.clear();
    co_return staged;
}

QCoro::Task<QString> OtaUpdater::fetchVerified(QString url, QString sha256, QString file)
{
    // sha256Of() returns lower-case hex and the comparison is exact, so spaces and capitals in the
    // given digest are evened out first.
    const QString expected = sha256.trimmed().toLower();
    // Refused before any request is sent: a package without a digest is not even downloaded.
    if (expected.isEmpty())
        co_return QStringLiteral("package refused: no sha256 given");
    log(QStringLiteral("download ") + url);
    const HttpAnswer answer = co_await HttpClient::download(QUrl(url), file, limits);
    // A status other than 200 is reported ahead of the error text, so a missing package reads as
    // "http 404".
    if (answer.answered() && answer.status != 200)
        co_return QStringLiteral("http %1").arg(answer.status);
    if (!answer.error.isEmpty())
        co_return QStringLiteral("download/stage failed: ") + answer.error;
    // Computed from the file on disk, the same one that is unpacked later, and not from the data
    // as it arrived.
    const QString actual = sha256Of(file);
    if (actual != expected)
        co_return QStringLiteral("sha256 mismatch: expected ") + expected + QStringLiteral(", got ") + actual;
    co_return QString();
}

// Copies entry by entry from a reader to a disk writer, and returns at the first refused or failed
// entry. Files written until then stay in target, so the caller has to discard the folder on
// failure.
QString OtaUpdater::unpack(const QString &archivePath, const QString &target)
{
    ArchivePtr reader(archive_read_new(), archive_read_free);
    // The format is recognised from the content, so the file's name and ending play no part.
    archive_read_support_filter_all(reader.get());
    archive_read_support_format_all(reader.get());
    if (archive_read_open_filename(reader.get(), QFile::encodeName(archivePath).constData(), 64 * 1024) != ARCHIVE_OK)
        return QStringLiteral("cannot read the archive: ") + QString::fromUtf8(archive_error_string(reader.get()));
    // libarchive's own guards as well: no writing through links, no "..". Entry names are checked
    // here and then written under the target's absolute path.
    ArchivePtr writer(archive_write_disk_new(), archive_write_free);
    // ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS cannot be added to these flags: the entry names are
    // rewritten to absolute paths below, and the writer would refuse them all.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS
                                                     | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    const QString root = QDir(target).absolutePath();
    int entries = 0;
    for (;;) {
        archive_entry *entry = nullptr;
        const int next = archive_read_next_header(reader.get(), &entry);
        if (next == ARCHIVE_EOF)
            break;
        // libarchive's codes are negative and get lower as they get worse. Anything below
        // ARCHIVE_WARN is a failure, while plain warnings let the entry through; the same test is
        // used for the calls below.
        if (next < ARCHIVE_WARN)
            return QStringLiteral("archive damaged: ") + QString::fromUtf8(archive_error_string(reader.get()));
        const char *rawPath = archive_entry_pathname(entry);
        const std::optional<QString> safe = safeRelative(rawPath);
        if (!safe)
            return QStringLiteral("entry refused: ") + QString::fromUtf8(rawPath ? rawPath : "");
        // The archive's own root folder: target already exists, and the entry does not count as
        // content.
        if (safe->isEmpty())
            continue;
        const QString relative = *safe;
        const mode_t type = archive_entry_filetype(entry);
        // Tested before the type, because a hard link is marked by its link name and not by a file
        // type of its own. That name is relative to the archive root, not to the entry's folder,
        // so it gets the same check and the same absolute prefix as an entry path.
        if (const char *hardlink = archive_entry_hardlink(entry)) {
            const std::optional<QString> linked = safeRelative(hardlink);
            if (!linked || linked->isEmpty())
                return QStringLiteral("link refused: ") + relative;
            archive_entry_set_hardlink(entry, QFile::encodeName(root + u'/' + *linked).constData());
        } else if (type == AE_IFLNK) {
            // The link's target is only checked and then written as it stands, so it remains
            // relative and still fits after the tree is copied to the installation.
            if (!linkStaysInside(relative, archive_entry_symlink(entry)))
                return QStringLiteral("link refused: ") + relative + QStringLiteral(" -> ")
                       + QString::fromUtf8(archive_entry_symlink(entry));
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            // Turns away devices, pipes and sockets, which have no place in an install tree.
            return QStringLiteral("entry refused: ") + relative + QStringLiteral(" (not a file or folder)");
        }
        archive_entry_set_pathname(entry, QFile::encodeName(root + u'/' + relative).constData());
        // The archive's own modes are dropped, special bits included. No file leaves here
        // executable, so a caller whose package holds programs has to set that itself, as
        // downloadAndStage() does.
        archive_entry_set_perm(entry, type == AE_IFDIR ? 0755 : 0644);
        if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN)
            return QStringLiteral("cannot write ") + relative + QStringLiteral(": ")
                   + QString::fromUtf8(archive_error_string(writer.get()));
        // An entry of unknown size, as in a streamed archive, has to be read to find out whether
        // it has data. A known size of 0 has none and skips the loop.
        if (archive_entry_size_is_set(entry) == 0 || archive_entry_size(entry) > 0) {
            const void *block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                const int read = archive_read_data_block(reader.get(), &block, &size, &offset);
                if (read == ARCHIVE_EOF)
                    break;
                if (read < ARCHIVE_WARN)
                    return QStringLiteral("archive damaged: ") + QString::fromUtf8(archive_error_string(reader.get()));
                // The offset goes along with each block, so gaps in a sparse file stay at their
                // place.
                if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN)
                    return QStringLiteral("cannot write ") + relative + QStringLiteral(": ")
                           + QString::fromUtf8(archive_error_string(writer.get()));
            }
        }
        if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN)
            return QStringLiteral("cannot finish ") + relative + QStringLiteral(": ")
                   + QString::fromUtf8(archive_error_string(writer.get()));
        ++entries;
    }
    // Closed by hand although the deleter would do it too: folder times and modes are only applied
    // at this point, and the deleter would swallow an error.
    if (archive_write_close(writer.get()) < ARCHIVE_WARN)
        return QStringLiteral("cannot finish the files: ") + QString::fromUtf8(archive_error_string(writer.get()));
    // An archive holding nothing but "./" counts as empty too.
    return entries > 0 ? QString() : QStringLiteral("the archive is empty");
}

// Names the first problem found, for example "console/Area missing". Required files are tested
// before the former ones, so a package in the old layout may be reported as incomplete.
QString OtaUpdater::checkLayout(const QString &staged)
{
    for (const QString &file : kRequiredFiles) {
        if (!QFileInfo(staged + u'/' + file).isFile())
            return file + QStringLiteral(" missing");
    }
    for (const QString &file : kLegacyFiles) {
        if (QFileInfo::exists(staged + u'/' + file))
            return QStringLiteral("legacy ") + file;
    }
    return {};
}

QCoro::Task<> OtaUpdater::applyAndRestart(QString staged, qint64 consolePid)
{
    // Separate from the staging folder, so a failed start can remove the script alone.
    const QString own = makePrivateFolder(QStringLiteral("glimmerpane_updater_"));
    const QString script = own + QStringLiteral("/glimmerpane_updater_%1.sh").arg(consolePid);
    QFile file(script);
    // sizeof counts the terminating null, which must not end up in the script. The flush brings
    // out a write error, such as a full disk, before the script is started.
    if (!file.open(QIODevice::WriteOnly) || file.write(kScript) != qint64(sizeof(kScript) - 1) || !file.flush()) {
        QDir(own).removeRecursively();
        throw StateError(QStringLiteral("cannot write the updater script: ") + file.errorString());
    }
    file.close();
    QFile::setPermissions(script, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // "/tmp/x/staged" gives "/tmp/x". The script keeps its backup there and deletes the whole
    // folder at the end, so staged must lie directly in a folder that holds nothing else of value.
    const QString work = QFileInfo(staged).path();
    const QString folder = logFolder.isEmpty() ? RunLog::folder() : logFolder;
    // The script sends its output to this path first of all, and a shell given an empty name would
    // stop there. /dev/null keeps the update going without a log.
    const QString logFile = folder.isEmpty() ? QStringLiteral("/dev/null")
                                             : folder + QStringLiteral("/glimmerpane_updater_%1.log").arg(consolePid);
    // The order is the script's interface: after the script itself come $1 to $7 as pid, staged,
    // root, launcher, work, own and log. A change here needs the same change in the script's first
    // lines.
    const QStringList arguments = {script, QString::number(consolePid), staged, installRoot, launcherPath, work, own,
                                   logFile};
    log(QStringLiteral("updater ") + script);
    // Detached, because the script has to outlive this process.
    if (!QProcess::startDetached(QStringLiteral("/bin/sh"), arguments)) {
        QDir(own).removeRecursively();
        throw StateError(QStringLiteral("cannot start the updater"));
    }
    // Nothing is awaited here; this statement is what makes the function a coroutine, so its
    // errors reach the caller through the task.
    co_return;
}

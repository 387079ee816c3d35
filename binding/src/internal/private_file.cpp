/*
 * Creates owner-only folders and replaces files by way of a temporary neighbour. writePrivateFile
 * writes and syncs the temporary, renames it over the target and then syncs the folder. The order
 * matters: renaming before the data is on disk could leave an incomplete file under the target's
 * name after a crash.
 */
#include "binding/src/internal/private_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mvbind {
namespace {

bool writeAll(int fd, const QByteArray &content)
{
    const char *data = content.constData();
    qsizetype left = content.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(left));
        if (n < 0) {
            // A signal stopped the call before any byte was written, so the same range is tried
            // again.
            if (errno == EINTR)
                continue;
            return false;
        }
        // write may take fewer bytes than asked for; the loop continues with the rest.
        data += n;
        left -= n;
    }
    return true;
}

void syncFolder(const QString &folder)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

bool makePrivateFolders(const QString &folder)
{
    const QString path = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    if (QFileInfo(path).isDir())
        return true;
    const QString parent = QFileInfo(path).absolutePath();
    // Parents are made first; the recursion ends at an existing folder or at the root, which is
    // its own parent.
    if (parent != path && !makePrivateFolders(parent))
        return false;
    if (::mkdir(QFile::encodeName(path).constData(), 0700) == 0)
        return true;
    // Another process may have created the folder since the check above, which counts as success.
    return errno == EEXIST && QFileInfo(path).isDir();
}

bool writePrivateFile(const QString &file, const QByteArray &content)
{
    const QByteArray target = QFile::encodeName(file);
    const QByteArray temporary = target + ".tmp";
    ::unlink(temporary.constData());
    // O_EXCL requires a new file, so the 0600 mode applies and no leftover is reused; the unlink
    // above clears what an interrupted run left.
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    const bool written = writeAll(fd, content) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(temporary.constData(), target.constData()) != 0) {
        ::unlink(temporary.constData());
        return false;
    }
    // The rename is an entry in the folder, so the folder is synced too; a failure here does not
    // change the result.
    syncFolder(QFileInfo(file).absolutePath());
    return true;
}

} // namespace mvbind

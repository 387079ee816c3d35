/*
 * Writes a file through a sibling .tmp file and a rename, using POSIX calls directly to control
 * mode, flags and syncs. The blocking function does the work and reports errors as text; the
 * coroutine runs that same function on a one-thread pool and brings its result back through a
 * promise.
 */
#include "platform/atomic_file.h"

#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QPromise>
#include <QThreadPool>

#include "base/signal_wait.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// One thread keeps queued writes in order; a direct call of writeFileAtomically runs outside that
// order. The pool is never deleted, so no static destructor waits for it at exit.
QThreadPool &writerPool()
{
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool;
        p->setMaxThreadCount(1);
        return p;
    }();
    return *pool;
}

QString systemError(const char *step, const QString &path)
{
    return QStringLiteral("%1 %2: %3").arg(QLatin1String(step), path, QString::fromLocal8Bit(std::strerror(errno)));
}
} // namespace

bool fileHolds(const QString &path, const QByteArray &bytes)
{
    QFile current(path);
    // Comparing sizes first avoids reading a file that cannot match.
    return current.open(QIODevice::ReadOnly) && current.size() == bytes.size() && current.readAll() == bytes;
}

QString writeFileAtomically(const QString &path, const QByteArray &bytes, unsigned mode, DiskSync sync)
{
    const QString tmp = path + QStringLiteral(".tmp");
    const QByteArray tmpName = QFile::encodeName(tmp);
    const QByteArray finalName = QFile::encodeName(path);

    // O_TRUNC empties a .tmp left by a crash; O_NOFOLLOW makes the open fail if that name is a
    // symbolic link.
    const int fd = ::open(tmpName.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0)
        return systemError("cannot create", tmp);
    auto fail = [&](const char *step) {
        // The text is built first because close and unlink may change errno.
        const QString error = systemError(step, tmp);
        ::close(fd);
        ::unlink(tmpName.constData());
        return error;
    };
    // The mode given to open is cut by the umask and ignored for an existing file.
    if (::fchmod(fd, mode) != 0)
        return fail("cannot set the mode of");
    qsizetype done = 0;
    while (done < bytes.size()) {
        // A write may take only part: if 4 of 10 bytes go out, the next round starts at offset 4
        // with 6 left.
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail("cannot write");
        done += n;
    }
    if (sync == DiskSync::wait && ::fsync(fd) != 0)
        return fail("cannot flush");
    // Not through fail, which would close the descriptor a second time.
    if (::close(fd) != 0) {
        const QString error = systemError("cannot close", tmp);
        ::unlink(tmpName.constData());
        return error;
    }
    if (::rename(tmpName.constData(), finalName.constData()) != 0) {
        const QString error = systemError("cannot replace", path);
        ::unlink(tmpName.constData());
        return error;
    }
    if (sync == DiskSync::skip)
        return {};
    // The rename itself reaches the disk with the folder's entry.
    const QByteArray dirName = QFile::encodeName(QFileInfo(path).absolutePath());
    const int dirFd = ::open(dirName.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return {};
}

QCoro::Task<QString> writeFileAtomicallyOffLoop(QString path, QByteArray bytes, unsigned mode, DiskSync sync)
{
    auto promise = std::make_shared<QPromise<QString>>();
    QFuture<QString> future = promise->future();
    QFutureWatcher<QString> watcher;
    // The finished signal arrives through this thread's event loop, so it cannot slip in between
    // the check below and the wait.
    watcher.setFuture(future);
    writerPool().start([promise, path, bytes, mode, sync] {
        promise->start();
        promise->addResult(writeFileAtomically(path, bytes, mode, sync));
        promise->finish();
    });
    // The watcher reports on this thread, from the event loop.
    if (!future.isFinished())
        co_await SignalWait(-1).on(&watcher, &QFutureWatcherBase::finished, 1);
    co_return future.result();
}

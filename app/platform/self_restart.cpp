#include "platform/self_restart.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

long monotonicMs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return long(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

} // namespace

bool startAfterExit(const QString &program, const QStringList &arguments, int waitLimitMs, QString *error)
{
    // Everything the child needs is made before the fork: after it, only calls that are safe in a
    // copy of a threaded process run.
    std::vector<QByteArray> texts{QFile::encodeName(program)};
    for (const QString &argument : arguments)
        texts.push_back(argument.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    const pid_t caller = ::getpid();

    const pid_t waiter = ::fork();
    if (waiter < 0) {
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    if (waiter > 0)
        return true;

    // The waiter: out of the caller's session, its copies of the caller's descriptors (the
    // single-instance lock among them) closed when the program starts.
    ::setsid();
    ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
    // The caller is gone once this process has another parent.
    const long deadline = monotonicMs() + waitLimitMs;
    while (::getppid() == caller && monotonicMs() < deadline)
        ::poll(nullptr, 0, 20);
    ::execv(argv[0], argv.data());
    ::_exit(127);
}

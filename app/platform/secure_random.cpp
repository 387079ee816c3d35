#include "platform/secure_random.h"

#include <cerrno>
#include <stdexcept>
#include <sys/random.h>

QByteArray secureRandomBytes(qsizetype count)
{
    QByteArray out(count, Qt::Uninitialized);
    qsizetype done = 0;
    while (done < count) {
        const ssize_t n = ::getrandom(out.data() + done, size_t(count - done), 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // No secure source: never fall back to a guessable one.
            throw std::runtime_error("getrandom failed");
        }
        done += n;
    }
    return out;
}

quint32 secureRandomBelow(quint32 bound)
{
    if (bound == 0)
        throw std::invalid_argument("bound must be above 0");
    // Reject the top partial range so every result is equally likely.
    const quint64 range = quint64(1) << 32;
    const quint64 limit = range - range % bound;
    for (;;) {
        const QByteArray bytes = secureRandomBytes(4);
        quint32 value = 0;
        for (char b : bytes)
            value = (value << 8) | quint8(b);
        if (value < limit)
            return value % bound;
    }
}

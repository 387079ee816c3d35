/*
 * Sends a line straight through the socket's descriptor without blocking, and leaves whatever the
 * kernel does not take to the Qt socket's own buffer.
 */
#include "core/renderer/line_writer.h"

#include <QTcpSocket>

#include <cerrno>
#include <sys/socket.h>

void writeLineNow(QTcpSocket *socket, const QByteArray &line)
{
    qsizetype done = 0;
    // Only when nothing of the socket's own is waiting: the bytes keep their order.
    if (socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() == 0) {
        const qintptr fd = socket->socketDescriptor();
        while (fd >= 0 && done < line.size()) {
            const ssize_t n =
                ::send(int(fd), line.constData() + done, size_t(line.size() - done), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += n;
        }
    }
    // If 40 of 100 bytes went out, the remaining 60 are queued here.
    if (done < line.size())
        socket->write(line.constData() + done, line.size() - done);
}

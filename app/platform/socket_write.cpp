#include "platform/socket_write.h"

#include <QTcpSocket>

#include <cerrno>
#include <sys/socket.h>

bool writeNow(QTcpSocket *socket, const QByteArray &bytes)
{
    const bool connected = socket->state() == QAbstractSocket::ConnectedState;
    qsizetype done = 0;
    // Only when nothing of the socket's own is waiting: the bytes keep their order. An encrypting
    // socket's descriptor carries its records, never the plain bytes.
    if (connected && socket->bytesToWrite() == 0 && !socket->inherits("QSslSocket")) {
        const qintptr fd = socket->socketDescriptor();
        while (fd >= 0 && done < bytes.size()) {
            const ssize_t n =
                ::send(int(fd), bytes.constData() + done, size_t(bytes.size() - done), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                return false;
            if (n <= 0)
                break;
            done += n;
        }
    }
    if (done < bytes.size() && socket->write(bytes.constData() + done, bytes.size() - done) < 0)
        return false;
    return connected;
}

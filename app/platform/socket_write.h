#pragma once
// Puts bytes on a connected socket at once instead of on the event loop's next turn, without
// running any of the socket's signals from inside the caller: a partial write is left to the socket's
// own buffer. False when the write failed at once (the socket is not connected, or the peer is gone:
// nothing is buffered then); the socket reports its end later as it always does. An encrypting
// socket always goes through its own write.
#include <QByteArray>

class QTcpSocket;

bool writeNow(QTcpSocket *socket, const QByteArray &bytes);

#pragma once
// Puts bytes on a connected socket at once instead of on the event loop's next turn, without
// running any of the socket's signals from inside the caller: a failed or partial write is left to
// the socket's own buffer, which reports it later as it always does. An encrypting socket always goes
// through its own write.
#include <QByteArray>

class QTcpSocket;

void writeNow(QTcpSocket *socket, const QByteArray &bytes);

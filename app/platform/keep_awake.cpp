/*
 * Starts the xdg-screensaver tool as a detached process, skipping window id 0 and a repeat of the
 * last successful id.
 */
#include "platform/keep_awake.h"

#include <QProcess>
#include <QStringList>

void KeepAwake::keepDisplayOn(quint64 windowId)
{
    static quint64 suspendedFor = 0;
    if (windowId == 0 || windowId == suspendedFor)
        return;
    // The id is passed in hex (255 becomes 0xff); a failed start is not remembered, so the next
    // call tries again.
    if (QProcess::startDetached(QStringLiteral("xdg-screensaver"),
                                {QStringLiteral("suspend"), QStringLiteral("0x") + QString::number(windowId, 16)}))
        suspendedFor = windowId;
}

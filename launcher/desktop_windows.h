#pragma once
// The top-level windows of the X display, as the splash needs them: the process that owns each, its
// title, and whether it is on screen or minimised. Works with and without a window manager.
#include <QByteArray>
#include <QList>

struct DesktopWindow {
    quint32 id = 0;
    qint64 pid = 0; // 0 when the window does not say
    QByteArray title;
    bool viewable = false;  // mapped and on screen
    bool minimised = false; // iconic, or hidden by a window manager
};

// Empty without a display.
QList<DesktopWindow> desktopWindows();

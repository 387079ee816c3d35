#pragma once
// The Console's start: logging, legacy clean-up, settings, the window, the display model, the
// renderer line server and manager, the device service, the user interface, the monitors, the
// device's start, saved areas, the web view environment and the links of the command line.
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <utility>

class QWidget;

namespace console {

// Runs the start sequence for the host's (hidden) top-level window. The window is destroyed by
// the close path, which ends the host's event loop. A failing step is logged and ends the start;
// before the user interface is up it also ends the event loop with exit code 1.
QCoro::Task<> main(QStringList arguments, QWidget *window);

// Hands the arguments of a second start to this instance: the window comes forward and a link
// among them is handled as one given at start.
void onSecondStart(const QStringList &arguments);

// The always-on-top rule around minimising: a Console restored after a minimise comes back on top
// and focused, and stays on top until it next loses focus.
class TopmostOnBlur {
public:
    // Focus went away. While minimised it is part of the minimise itself (on X11 it can arrive
    // after the state change) and must not cancel the raise on restore.
    void onWindowBlur(bool minimised)
    {
        if (!minimised)
            _minimisedSinceBlur = false;
    }
    void onWindowMinimize() { _minimisedSinceBlur = true; }
    // True when the restored window is to be raised: always-on-top on, then focus.
    bool onWindowRestore() { return std::exchange(_minimisedSinceBlur, false); }

private:
    bool _minimisedSinceBlur = false;
};

// Bounds saved under "consoleBounds" when their centre lies on one of the monitors.
bool _restoreConsoleBounds(QWidget *window);

} // namespace console

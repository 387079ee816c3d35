#pragma once
// The Console's start: logging, legacy clean-up, settings, the window, the display model, the
// renderer line server and manager, the device service, the user interface, the monitors, the
// device's start, saved areas, the web view environment and the links of the command line.
#include <QStringList>
#include <qcoro/qcorotask.h>

class QWidget;

namespace console {

// Runs the start sequence for the host's (hidden) top-level window. The window is destroyed by
// the close path, which ends the host's event loop.
QCoro::Task<> main(QStringList arguments, QWidget *window);

// Hands the arguments of a second start to this instance: the window comes forward and a link
// among them is handled as one given at start.
void onSecondStart(const QStringList &arguments);

// Bounds saved under "consoleBounds" when their centre lies on one of the monitors.
bool _restoreConsoleBounds(QWidget *window);

} // namespace console

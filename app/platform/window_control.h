#pragma once
// Top-level windows of other programs, found by their title: the Console places, hides and closes
// the placeholder windows this way. The X11 body speaks EWMH/ICCCM so it works with and without a
// window manager; tests may hand the renderer manager another implementation.
#include <QString>
#include <QtGlobal>

class QWidget;

class WindowControl {
public:
    using WindowId = quint32;

    virtual ~WindowControl() = default;

    // The first top-level window titled exactly so, or 0.
    virtual WindowId find(const QString &title) = 0;
    // Moves and sizes the window (device pixels), keeps it above others and shows it.
    virtual bool place(WindowId window, int x, int y, int width, int height) = 0;
    virtual void hide(WindowId window) = 0;
    // Asks the window to close, as its close button would.
    virtual void close(WindowId window) = 0;
    // Keeps a shown window out of task bars.
    virtual void keepOffTaskbar(WindowId window) = 0;
    // Keeps the window above others (raising it now) or lets others cover it again.
    virtual void setAbove(WindowId window, bool above)
    {
        (void)window;
        (void)above;
    }

    // The X11 implementation (a process-wide instance; without a display it finds nothing).
    static WindowControl &x11();
};

// One of the Console's own windows, when shown: kept above others (raised now) or not.
void setAlwaysOnTop(QWidget *window, bool on);

// Shows one of the Console's own windows (restoring it when minimised), optionally above others
// first so it lands above the renderers, then raises and focuses it.
void bringForward(QWidget *window, bool keepAbove = false);

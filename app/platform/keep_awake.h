#pragma once
// Keeps the display awake for the life of the Console window: xdg-screensaver suspends the screen
// saver and power saving while the given window exists. Asking again is harmless.
#include <QtGlobal>

class KeepAwake {
public:
    KeepAwake() = delete;
    static void keepDisplayOn(quint64 windowId);
};

#pragma once
// The window layer for tests without a display: no placeholder window is ever found.
#include "platform/window_control.h"

namespace gp::test {

class NoWindows : public WindowControl {
public:
    WindowId find(const QString &) override { return 0; }
    bool place(WindowId, int, int, int, int) override { return false; }
    void hide(WindowId) override {}
    void close(WindowId) override {}
    void keepOffTaskbar(WindowId) override {}
};

} // namespace gp::test

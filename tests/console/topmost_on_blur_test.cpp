// The always-on-top rule around minimising, for the orders in which window managers deliver the
// focus loss and the state change.
#include "main_console.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TopmostOnBlur, RestoreRaisesOnlyAfterAMinimise)
{
    // m: minimised, b: focus lost while shown, B: focus lost while minimised, r: restored
    // (true when the window is raised).
    struct Case {
        const char *events;
        bool raised;
    };
    const Case cases[] = {
        {"bmr", true},   // focus goes first, then the state change
        {"mBr", true},   // X11: the state change first, then the focus loss
        {"br", false},   // restored without a minimise
        {"mrbr", false}, // the flag is spent by the first restore
        {"mBrbmBr", true},
    };
    for (const Case &c : cases) {
        console::TopmostOnBlur topmost;
        bool raised = false;
        for (const char *event = c.events; *event; ++event) {
            switch (*event) {
            case 'm': topmost.onWindowMinimize(); break;
            case 'b': topmost.onWindowBlur(false); break;
            case 'B': topmost.onWindowBlur(true); break;
            case 'r': raised = topmost.onWindowRestore(); break;
            }
        }
        EXPECT_EQ(raised, c.raised) << c.events;
    }
}

} // namespace

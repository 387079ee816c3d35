#pragma once
// Controls of a web or control command (scroll, zoom, volume, ...), read from the members left over
// once the display members are ruled out.
#include "base/json.h"

#include <QList>
#include <QString>
#include <optional>

enum class ControlAction {
    scroll,
    scrollX,
    scrollY,
    zoom,
    pan,
    fit,
    size,
    padding,
    page,
    volume,
    seek,
    play,
    pause,
    stop,
    toggle,
    back,
    forward,
    reset,
    refresh,
    interval,
    send,
    clear,
    unknown,
};

// Exact, case-sensitive; any other word is unknown.
ControlAction controlActionOf(const QString &word);
// The wire word ("scroll_x"); "" for unknown.
QString controlActionWord(ControlAction action);

struct ControlCommand {
    ControlAction action = ControlAction::unknown;
    // [a, b] reals, a real, an integer, a text or any JSON value ("send"); none for the actions
    // without a value.
    std::optional<Json> value;
    bool delta = false;

    bool operator==(const ControlCommand &other) const = default;
};

struct ControlParseResult {
    QList<ControlCommand> commands; // in member order; empty on error
    std::optional<QString> msg;

    bool ok() const { return !msg; }
};

// One command per member of the controls object; the first bad member fails the whole object.
ControlParseResult parseControlCommands(const Json &controls, bool delta);

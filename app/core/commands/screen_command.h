#pragma once
// The "screen" wrapper: add, change, open, close, show, hide and list display areas.
#include "core/layout/area_def.h"
#include "base/json.h"

#include <QString>
#include <optional>

enum class ScreenAction {
    add,
    update,
    rename,
    remove,
    clear,
    open,
    close,
    show,
    hide,
    setDefault,
    list,
    display,
    infoOne
};

struct ScreenCommand {
    ScreenAction action = ScreenAction::list;
    std::optional<QString> area;
    std::optional<QString> name;  // rename only
    std::optional<Json> position; // add and update only; as received
};

struct ScreenParseResult {
    std::optional<ScreenCommand> command;
    std::optional<QString> msg;

    bool ok() const { return command.has_value(); }
};

ScreenParseResult parseScreenCommand(const Json &value);

// A pixel position of a screen order as a checked area; throws FormatError.
AreaDef areaFromPosition(const QString &name, const Json &position, double screenWidth, double screenHeight,
                         const QString &bgColor = QStringLiteral("#000000"));

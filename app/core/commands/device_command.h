#pragma once
// The "web" and "control" wrappers of a command object: one member set, one parser. An object with
// any of "url", "cookie", "header", "data" asks for a page; any other object holds controls (or,
// with nothing but "area" and "delta", asks for the area's current content).
#include "core/layout/display_spec.h"
#include "base/json.h"

#include <QStringList>
#include <optional>

struct DeviceCommand {
    QStringList areas; // empty: the default area
    bool delta = false;
    std::optional<DisplaySpec> spec;
    bool query = false;
    std::optional<Json> pluginCommand; // {"name","cmd","params"}
    Json controls = Json::object();    // members left for parseControlCommands
};

struct CommandParseResult {
    std::optional<DeviceCommand> command;
    std::optional<QString> msg;

    static CommandParseResult failed(const QString &message) { return {std::nullopt, message}; }
    bool ok() const { return command.has_value(); }
};

CommandParseResult parseDeviceCommand(const Json &value);

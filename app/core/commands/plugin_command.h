#pragma once
// The "plugin" wrapper (show a cloud plugin, or send a live command to one already shown) and the
// plugin show page addresses, including "plugin://slug:lang?query" short links.
#include "core/commands/device_command.h"

CommandParseResult parsePluginCommand(const Json &value);

// The show page of a slug, with "?v=" + version when given (a JSON number).
QString pluginShowUrl(const QString &slug, const std::optional<Json> &version);
// "plugin://" short links become show page addresses; anything else is returned unchanged.
QString resolvePluginUrl(const QString &address);

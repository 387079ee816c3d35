/*
 * Tries the forms of a cache request in turn, flag, word and object, and returns the first that
 * fits.
 */
#include "core/commands/cache_command.h"

#include "base/coerce.h"

std::optional<CacheCommand> parseCacheCommand(const Json &value)
{
    if (const auto enabled = coerceBool(value))
        return CacheToggle{*enabled};
    if (value.is_string() && qstr(value).toLower() == u"clear")
        return CacheClearAll{};
    // An object with a second member is refused. {"clear": 7} gives seven days; a negative number
    // gives no command.
    if (value.is_object() && value.size() == 1 && value.contains("clear")) {
        const Json &clear = value["clear"];
        if (clear.is_string() && qstr(clear).toLower() == u"all")
            return CacheClearAll{};
        if (const auto days = coerceInt(clear); days && *days >= 0)
            return CacheClearOlder{*days};
    }
    return std::nullopt;
}

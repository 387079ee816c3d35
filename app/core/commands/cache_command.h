#pragma once
// The "cache" wrapper: switch the media cache, clear it, or clear what is older than some days.
#include "base/json.h"

#include <optional>
#include <variant>

struct CacheToggle {
    bool enabled = true;
    bool operator==(const CacheToggle &) const = default;
};
struct CacheClearAll {
    bool operator==(const CacheClearAll &) const = default;
};
struct CacheClearOlder {
    qint64 days = 0;
    bool operator==(const CacheClearOlder &) const = default;
};

using CacheCommand = std::variant<CacheToggle, CacheClearAll, CacheClearOlder>;

// None when the value is no cache request (the order then answers "invalid param: cache").
std::optional<CacheCommand> parseCacheCommand(const Json &value);

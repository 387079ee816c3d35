// Small stateless helpers shared by every native part: JSON values to text and numbers, embedding
// a text as a JSON value, lenient object parsing, and splitting texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace mv {

using json = nlohmann::json;

// Objects nested deeper than this are not accepted by parse_json_object: deep trees would
// otherwise exhaust the stack when they are later written or copied.
inline constexpr int kMaxJsonDepth = 512;

// The trimmed text itself when it is one JSON value, else the whole text as a JSON string.
// Throws json::type_error when the text must become a string and is not valid UTF-8.
std::string json_embed_text(std::string_view text);

// Compact JSON text; text that is not UTF-8 is written with replacement characters.
std::string json_compact(const json &value);
std::string json_to_text(const json &value);
std::int64_t json_to_int64(const json &value);
std::int32_t json_to_int(const json &value);
std::uint32_t json_to_uint(const json &value);

// The parsed object, or a discarded value for anything else; never throws.
json parse_json_object(std::string_view text);

// At most max parts (0: no limit); the last part keeps the remainder.
std::vector<std::string> split_text(std::string_view text, std::string_view separator, std::uint64_t max = 0);

// The top-level "mid" of a message read from its front, as far as the text is well formed: found even
// when the text is cut short or goes wrong after the mid. A text mid as it stands, a number as written.
std::optional<std::string> read_leading_mid(std::string_view text);

// A log line's text: at most max bytes of its head (cut at a character boundary) and its full size.
inline constexpr std::size_t kLogTextBytes = 2048;
std::string clip_for_log(std::string_view text, std::size_t max = kLogTextBytes);

// Nesting depth of arrays and objects in a JSON text, counted outside strings.
int json_nesting_depth(std::string_view text);

} // namespace mv

/*
 * Converts between loosely typed JSON values and plain text or integers, and holds helpers for
 * bounded parsing, log clipping and splitting. Integer conversions first turn the value into text
 * with json_to_text() and then read its leading digits, so the number 12 and the string "12" give
 * the same result. Parsing reports bad input through a discarded or absent value instead of an
 * exception.
 */
#include "core/text_json.h"

#include <limits>

namespace mv {
namespace {

bool is_trim_space(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Wider than the trim set above: vertical tab and form feed count as well.
bool is_c_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Leading digits of a decimal text: white space skipped, optional sign; the magnitude saturates.
struct LeadingNumber {
    bool negative = false;
    std::uint64_t magnitude = 0;
    bool overflow = false;
};

LeadingNumber read_leading_number(std::string_view text)
{
    LeadingNumber n;
    std::size_t i = 0;
    while (i < text.size() && is_c_space(text[i]))
        ++i;
    // The index moves past either sign, but only '-' sets the flag.
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        n.negative = text[i++] == '-';
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const std::uint64_t digit = std::uint64_t(text[i] - '0');
        // Tests before multiplying, so nothing wraps. With magnitude 1844674407370955161, a digit
        // 5 still fits and gives the 64-bit maximum, while a digit 6 saturates.
        if (n.magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            n.overflow = true;
            n.magnitude = std::numeric_limits<std::uint64_t>::max();
        } else if (!n.overflow) {
            n.magnitude = n.magnitude * 10 + digit;
        }
    }
    return n;
}

} // namespace

// Text that already is valid JSON is passed through without its outer white space; anything else,
// empty text included, becomes a quoted JSON string with its white space kept. So ` 12 ` gives
// `12` and ` hi ` gives `" hi "`. Text that is not UTF-8 raises.
std::string json_embed_text(std::string_view text)
{
    std::size_t begin = 0, end = text.size();
    while (begin < end && is_trim_space(text[begin]))
        ++begin;
    while (end > begin && is_trim_space(text[end - 1]))
        --end;
    const std::string_view trimmed = text.substr(begin, end - begin);
    // accept() validates without building a tree, so any depth is safe here.
    if (!trimmed.empty() && json::accept(trimmed.begin(), trimmed.end()))
        return std::string(trimmed);
    return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::strict);
}

std::string json_to_text(const json &value)
{
    switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded: return {};
    case json::value_t::string: return value.get_ref<const std::string &>();
    case json::value_t::boolean: return value.get<bool>() ? "1" : "0";
    case json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
    case json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
    case json::value_t::number_float: {
        const double d = value.get<double>();
        // Only convert when the value is inside the int64 range; the cast is undefined outside it.
        if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
            const auto i = static_cast<std::int64_t>(d);
            // Whole numbers lose their fraction mark: 3.0 becomes "3", while 2.5 does not survive
            // the round trip and stays "2.5".
            if (static_cast<double>(i) == d)
                return std::to_string(i);
        }
        return value.dump();
    }
    default: return json_compact(value);
    }
}

std::string json_compact(const json &value)
{
    // Bytes that are not UTF-8 become the replacement character, so this does not raise on them.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Saturates at both ends of the range. "12abc" gives 12, true gives 1, and text without leading
// digits gives 0.
std::int64_t json_to_int64(const json &value)
{
    const LeadingNumber n = read_leading_number(json_to_text(value));
    constexpr std::uint64_t kMax = std::uint64_t(std::numeric_limits<std::int64_t>::max());
    if (n.negative) {
        // A magnitude of exactly 2^63 lands here too, and the minimum is then the exact value;
        // negating it below would overflow.
        if (n.magnitude > kMax)
            return std::numeric_limits<std::int64_t>::min();
        return -std::int64_t(n.magnitude);
    }
    return n.magnitude > kMax ? std::numeric_limits<std::int64_t>::max() : std::int64_t(n.magnitude);
}

std::int32_t json_to_int(const json &value)
{
    // Keeps the low 32 bits instead of saturating: 4294967295 becomes -1.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(json_to_int64(value)));
}

std::uint32_t json_to_uint(const json &value)
{
    const LeadingNumber n = read_leading_number(json_to_text(value));
    // The magnitude is limited before the sign is applied, so a large negative number also gives
    // the maximum.
    if (n.magnitude > std::numeric_limits<std::uint32_t>::max())
        return std::numeric_limits<std::uint32_t>::max();
    const auto m = std::uint32_t(n.magnitude);
    // A negative number wraps: -1 gives 4294967295.
    return n.negative ? std::uint32_t(0u - m) : m;
}

// Counts brackets without parsing. Those inside strings are skipped, and an escaped quote does not
// end a string, so {"a":["]"]} has depth 2.
int json_nesting_depth(std::string_view text)
{
    int depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > deepest)
                deepest = depth;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

json parse_json_object(std::string_view text)
{
    try {
        // The depth is checked before the parser builds a tree, so deeply nested input is turned
        // away without allocating for it.
        if (json_nesting_depth(text) > kMaxJsonDepth)
            return json(json::value_t::discarded);
        json value = json::parse(text.begin(), text.end(), nullptr, false);
        if (value.is_object())
            return value;
    } catch (...) {
        // Only allocation can throw here; the caller sees "not an object" either way.
    }
    return json(json::value_t::discarded);
}

namespace {

// Watches the parse events for the mid at the top level and stops the parse once it is seen.
class MidReader final : public json::json_sax_t {
public:
    // Stays empty when the member is missing, null, a boolean or a container.
    std::optional<std::string> mid;

    bool null() override { return value(std::nullopt); }
    bool boolean(bool) override { return value(std::nullopt); }
    bool number_integer(number_integer_t v) override { return value(std::to_string(v)); }
    bool number_unsigned(number_unsigned_t v) override { return value(std::to_string(v)); }
    // Takes the number's source text, so its spelling is kept.
    bool number_float(number_float_t, const string_t &text) override { return value(text); }
    bool string(string_t &v) override { return value(v); }
    bool binary(binary_t &) override { return value(std::nullopt); }
    bool start_object(std::size_t) override { return open(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t &k) override
    {
        // Set anew at every key, so a "mid" inside a nested object does not match.
        at_mid_ = depth_ == 1 && k == "mid";
        return true;
    }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override { return false; }

private:
    // Returning false stops the parser. That happens at the mid, so the first of several wins, and
    // at a bare top-level value, where depth is 0.
    bool value(std::optional<std::string> v)
    {
        if (!at_mid_ || depth_ != 1)
            return depth_ > 0;
        mid = std::move(v);
        return false;
    }
    bool open()
    {
        // A value under "mid" that is an object or array is no mid; nothing more is needed.
        if (at_mid_ && depth_ == 1)
            return false;
        ++depth_;
        return depth_ > 0;
    }
    bool close()
    {
        --depth_;
        // False once the outermost container closes, so text behind it is not read.
        return depth_ > 0;
    }

    int depth_ = 0;
    bool at_mid_ = false;
};

} // namespace

// What follows the mid need not be valid or complete: {"mid":7,"x": still gives "7".
std::optional<std::string> read_leading_mid(std::string_view text)
{
    MidReader reader;
    try {
        json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json, false);
    } catch (...) {
        // Only allocation can throw here; whatever was read stands.
    }
    return reader.mid;
}

// `max` limits the kept head only; the note with the full size is added to it. Four bytes "aéb"
// with max 2 give "a... (4 bytes)", as the cut would fall inside the é.
std::string clip_for_log(std::string_view text, std::size_t max)
{
    if (text.size() <= max)
        return std::string(text);
    std::size_t cut = max;
    // Back up over continuation bytes so the head ends on a whole character.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return std::string(text.substr(0, cut)) + "... (" + std::to_string(text.size()) + " bytes)";
}

// `max` limits the number of parts, 0 meaning no limit; the last part keeps the unsplit rest.
// "a,b,c" with max 2 gives "a" and "b,c".
std::vector<std::string> split_text(std::string_view text, std::string_view separator, std::uint64_t max)
{
    std::vector<std::string> parts;
    // An empty separator matches at every position without moving on, so the text is returned
    // whole.
    if (separator.empty()) {
        parts.emplace_back(text);
        return parts;
    }
    std::size_t pos = 0;
    for (;;) {
        if (max != 0 && parts.size() >= max - 1)
            break;
        const std::size_t hit = text.find(separator, pos);
        if (hit == std::string_view::npos)
            break;
        parts.emplace_back(text.substr(pos, hit - pos));
        pos = hit + separator.size();
    }
    // Added even when empty: "a," gives "a" and "", and empty text gives one empty part.
    parts.emplace_back(text.substr(pos));
    return parts;
}

} // namespace mv

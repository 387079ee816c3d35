/*
 * Parses JSON text into a tree of JsonLite values, converts and edits those values, and writes
 * them back as compact text. JsonLite::parse drives a JsonLiteReader, whose methods share one text
 * and one position and move it past whatever they accept. After a failed read the position is
 * meaningless and the whole parse gives a Null value. Numbers stay as their source text until
 * as_int converts them.
 */
#include "protocol/json_lite.h"

#include <limits>

#include "protocol/export_conventions.h"

namespace mv {
namespace {

// The range from tab to carriage return also takes in vertical tab and form feed.
bool is_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}
bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Splits the code point into groups of 6 bits behind a lead byte that tells the length: 0x20AC
// becomes E2 82 AC. Surrogates are not checked here; read_string has already paired or refused
// them.
void append_utf8(std::string &out, std::uint32_t cp)
{
    if (cp < 0x80) {
        out.push_back(char(cp));
    } else if (cp < 0x800) {
        out.push_back(char(0xC0 | (cp >> 6)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(char(0xE0 | (cp >> 12)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (cp >> 18)));
        out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    }
}

void dump_into(const JsonLite &v, std::string &out)
{
    switch (v.tag) {
    case JsonLite::Bool: out += v.flag ? "true" : "false"; break;
    // The stored text goes out as it is, so 1.50 stays 1.50.
    case JsonLite::Number: out += v.text; break;
    case JsonLite::String: out += json_escape(v.text); break;
    case JsonLite::Array: {
        out.push_back('[');
        bool first = true;
        for (const JsonLite &item : v.items) {
            if (!first)
                out.push_back(',');
            first = false;
            dump_into(item, out);
        }
        out.push_back(']');
        break;
    }
    case JsonLite::Object: {
        out.push_back('{');
        bool first = true;
        for (const auto &[name, member] : v.members) {
            if (!first)
                out.push_back(',');
            first = false;
            out += json_escape(name);
            out.push_back(':');
            dump_into(member, out);
        }
        out.push_back('}');
        break;
    }
    default: out += "null"; break;
    }
}

} // namespace

JsonLite::JsonLite(JsonLite &&other) noexcept
    : tag(other.tag), flag(other.flag), text(std::move(other.text)), items(std::move(other.items)),
      members(std::move(other.members))
{
    // Moved-from containers have unspecified contents; the reset makes the source a plain Null
    // value.
    other.reset();
}

JsonLite &JsonLite::operator=(JsonLite &&other) noexcept
{
    if (this != &other) {
        // Move out first: other may be one of our own members.
        JsonLite taken(std::move(other));
        // The old items and members are destroyed by these assignments, which may destroy other as
        // well, so only taken is read from here on.
        tag = taken.tag;
        flag = taken.flag;
        text = std::move(taken.text);
        items = std::move(taken.items);
        members = std::move(taken.members);
    }
    return *this;
}

void JsonLite::reset()
{
    tag = Null;
    flag = false;
    text.clear();
    items.clear();
    members.clear();
}

// The whole text must be one value with optional space around it. A failure and the literal null
// both give a Null value, so callers check the tag they expect.
JsonLite JsonLite::parse(std::string_view text)
{
    JsonLiteReader reader{text, 0};
    JsonLite value;
    reader.skip_space();
    if (!reader.read_value(value))
        return {};
    reader.skip_space();
    if (reader.pos != text.size())
        return {};
    return value;
}

std::string JsonLite::dump() const
{
    std::string out;
    dump_into(*this, out);
    return out;
}

// Null for a missing name and for a value that is not an object, so callers need not check the tag
// first.
const JsonLite *JsonLite::find(std::string_view name) const
{
    if (tag != Object)
        return nullptr;
    auto it = members.find(std::string(name));
    return it == members.end() ? nullptr : &it->second;
}

// A value of another type is emptied and becomes an object; an existing member of that name is
// replaced.
JsonLite &JsonLite::set(std::string name, JsonLite value)
{
    if (tag != Object) {
        reset();
        tag = Object;
    }
    JsonLite &slot = members[std::move(name)];
    slot = std::move(value);
    return slot;
}

// As with set, a value of another type loses its content and becomes an array.
void JsonLite::push(JsonLite value)
{
    if (tag != Array) {
        reset();
        tag = Array;
    }
    items.push_back(std::move(value));
}

// A missing value and a Null both read as empty text, booleans as "1" or "0", and containers as
// their JSON text.
std::string JsonLite::as_text(const JsonLite *value)
{
    if (value == nullptr)
        return {};
    switch (value->tag) {
    case Bool: return value->flag ? "1" : "0";
    case Number:
    case String: return value->text;
    case Array:
    case Object: return value->dump();
    default: return {};
    }
}

// Works on the text form, so the string "42", the number 42 and true (as 1) are all accepted.
// Leading space and a sign are allowed, but anything after the digits gives 0: "1.5" and "42 "
// both read as 0. Values out of range are clamped to the nearest limit.
std::int64_t JsonLite::as_int(const JsonLite *value)
{
    if (value == nullptr || value->tag == Null)
        return 0;
    const std::string t = as_text(value);
    std::size_t i = 0;
    while (i < t.size() && is_space(t[i]))
        ++i;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-'))
        negative = t[i++] == '-';
    const std::size_t digits_from = i;
    std::uint64_t magnitude = 0;
    bool overflow = false;
    for (; i < t.size() && is_digit(t[i]); ++i) {
        const std::uint64_t d = std::uint64_t(t[i] - '0');
        // Tests before multiplying, so magnitude never wraps: at 1844674407370955161 a next digit
        // of 5 still fits and 6 does not. The loop goes on after an overflow so that trailing text
        // is still noticed below.
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
            overflow = true;
        else
            magnitude = magnitude * 10 + d;
    }
    if (i == digits_from || i != t.size())
        return 0;
    constexpr std::uint64_t kMax = std::uint64_t(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        // The lowest int64 has a magnitude one above kMax, so it takes this branch too and is
        // never made by negation.
        if (overflow || magnitude > kMax)
            return std::numeric_limits<std::int64_t>::min();
        return -std::int64_t(magnitude);
    }
    if (overflow || magnitude > kMax)
        return std::numeric_limits<std::int64_t>::max();
    return std::int64_t(magnitude);
}

JsonLite JsonLite::from_int(std::int64_t value)
{
    JsonLite v;
    v.tag = Number;
    v.text = std::to_string(value);
    return v;
}

JsonLite JsonLite::from_text(std::string text)
{
    JsonLite v;
    v.tag = String;
    v.text = std::move(text);
    return v;
}

JsonLite JsonLite::from_bool(bool value)
{
    JsonLite v;
    v.tag = Bool;
    v.flag = value;
    return v;
}

JsonLite JsonLite::object()
{
    JsonLite v;
    v.tag = Object;
    return v;
}

JsonLite JsonLite::array()
{
    JsonLite v;
    v.tag = Array;
    return v;
}

void JsonLiteReader::skip_space()
{
    while (pos < text.size() && is_space(text[pos]))
        ++pos;
}

bool JsonLiteReader::read_value(JsonLite &value)
{
    return read_value_at(value, 0);
}

// Reads the value at pos, which must already be past any space, and leaves pos just behind it.
// Containers recurse with depth + 1.
bool JsonLiteReader::read_value_at(JsonLite &value, int depth)
{
    value.reset();
    if (pos >= text.size())
        return false;
    const char c = text[pos];
    if (c == '"') {
        value.tag = JsonLite::String;
        return read_string(value.text);
    }
    if (c == '[' || c == '{') {
        // Limits the recursion, so deeply nested input is refused before it can exhaust the stack.
        // Only containers count; a plain value at the limit is still read.
        if (depth >= JsonLite::kMaxDepth)
            return false;
        ++pos;
        const bool is_array = c == '[';
        const char close = is_array ? ']' : '}';
        value.tag = is_array ? JsonLite::Array : JsonLite::Object;
        skip_space();
        // An empty container is accepted only here. After a comma the loop demands another
        // element, so "[1,]" fails.
        if (pos < text.size() && text[pos] == close) {
            ++pos;
            return true;
        }
        for (;;) {
            skip_space();
            JsonLite item;
            if (is_array) {
                if (!read_value_at(item, depth + 1))
                    return false;
                value.items.push_back(std::move(item));
            } else {
                std::string name;
                // read_string skips its first character unseen, so the quotation mark has to be
                // checked here.
                if (pos >= text.size() || text[pos] != '"' || !read_string(name))
                    return false;
                skip_space();
                if (pos >= text.size() || text[pos] != ':')
                    return false;
                ++pos;
                skip_space();
                if (!read_value_at(item, depth + 1))
                    return false;
                // When a name is repeated, the last value wins.
                value.members[std::move(name)] = std::move(item);
            }
            skip_space();
            if (pos >= text.size())
                return false;
            const char next = text[pos++];
            if (next == close)
                return true;
            if (next != ',')
                return false;
        }
    }
    if (c == 't' || c == 'f' || c == 'n') {
        // Each word has a different first letter, so at most one is compared. For null nothing is
        // set, as the reset at the start already left the value Null.
        for (std::string_view word : {std::string_view("true"), std::string_view("false"), std::string_view("null")}) {
            if (word[0] != c)
                continue;
            if (text.substr(pos, word.size()) != word)
                return false;
            pos += word.size();
            if (c != 'n') {
                value.tag = JsonLite::Bool;
                value.flag = c == 't';
            }
            return true;
        }
    }
    // Any other character ends up here, and read_number refuses what does not start a number.
    return read_number(value);
}

bool JsonLiteReader::read_number(JsonLite &value)
{
    const std::size_t start = pos;
    auto digits = [&] {
        const std::size_t from = pos;
        while (pos < text.size() && is_digit(text[pos]))
            ++pos;
        return pos > from;
    };
    if (pos < text.size() && text[pos] == '-')
        ++pos;
    if (pos >= text.size())
        return false;
    // A leading zero stands alone: "012" reads as 0 and the caller then fails on the leftover
    // "12".
    if (text[pos] == '0') {
        ++pos;
    } else if (text[pos] >= '1' && text[pos] <= '9') {
        digits();
    } else {
        return false;
    }
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        if (!digits())
            return false;
    }
    if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
        ++pos;
        if (pos < text.size() && (text[pos] == '+' || text[pos] == '-'))
            ++pos;
        if (!digits())
            return false;
    }
    value.tag = JsonLite::Number;
    // Keeping the characters avoids rounding large or fractional numbers.
    value.text.assign(text.substr(start, pos - start));
    return true;
}

bool JsonLiteReader::read_hex4(std::uint32_t &code)
{
    // pos is never past the end, so the unsigned subtraction cannot wrap.
    if (text.size() - pos < 4)
        return false;
    code = 0;
    for (int i = 0; i < 4; ++i) {
        const char h = text[pos++];
        std::uint32_t d;
        if (h >= '0' && h <= '9')
            d = std::uint32_t(h - '0');
        else if (h >= 'a' && h <= 'f')
            d = std::uint32_t(h - 'a' + 10);
        else if (h >= 'A' && h <= 'F')
            d = std::uint32_t(h - 'A' + 10);
        else
            return false;
        // Each digit moves the earlier ones up 4 bits: "00e9" gives 0xE9.
        code = code << 4 | d;
    }
    return true;
}

// Expects pos on the opening quotation mark and leaves it after the closing one. Escapes are
// decoded to UTF-8, other bytes are copied without a check of their encoding, and raw control
// characters are refused.
bool JsonLiteReader::read_string(std::string &out)
{
    out.clear();
    ++pos; // opening quotation mark
    for (;;) {
        if (pos >= text.size())
            return false;
        const char c = text[pos++];
        if (c == '"')
            return true;
        if (static_cast<unsigned char>(c) < 0x20)
            return false;
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (pos >= text.size())
            return false;
        switch (text[pos++]) {
        case '"': out.push_back('"'); break;
        case '/': out.push_back('/'); break;
        case '\\': out.push_back('\\'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
            std::uint32_t cp;
            if (!read_hex4(cp))
                return false;
            // A low surrogate is valid only as the second half of a pair.
            if (cp >= 0xDC00 && cp <= 0xDFFF)
                return false;
            // A high surrogate must be followed at once by an escaped low one, otherwise the
            // string is refused.
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                std::uint32_t low;
                if (text.size() - pos < 2 || text[pos] != '\\' || text[pos + 1] != 'u')
                    return false;
                pos += 2;
                if (!read_hex4(low) || low < 0xDC00 || low > 0xDFFF)
                    return false;
                // Each half carries 10 bits: D83D and DE00 give 0x10000 + 0x3D * 0x400 + 0x200 =
                // 0x1F600.
                cp = 0x10000 + (cp - 0xD800) * 0x400 + (low - 0xDC00);
            }
            append_utf8(out, cp);
            break;
        }
        default: return false;
        }
    }
}

// Returns the text with its quotation marks. Bytes of 0x80 and above pass through unchanged, so
// UTF-8 input stays UTF-8.
std::string json_escape(std::string_view bytes)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() + 2);
    out.push_back('"');
    for (char c : bytes) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                out += "\\u00";
                out.push_back(hex[static_cast<unsigned char>(c) >> 4]);
                out.push_back(hex[c & 15]);
            } else {
                out.push_back(c);
            }
        }
    }
    out.push_back('"');
    return out;
}

// Follows the rules of copy_to_buffer, so a null out returns the length needed without the NUL.
std::int32_t write_json(const JsonLite &value, char *out, std::size_t cap)
{
    return copy_to_buffer(value.dump(), out, cap);
}

} // namespace mv

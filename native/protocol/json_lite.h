// The stateless family's own small JSON value. Numbers keep the exact text they were read from;
// object members are held sorted by the bytes of their names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace mv {

struct JsonLite {
    enum Tag : std::int32_t { Null = 0, Bool = 1, Number = 2, String = 3, Array = 4, Object = 5 };

    // Documents nested deeper than this fail to parse: reading descends recursively.
    static constexpr int kMaxDepth = 256;

    std::int32_t tag = Null;
    bool flag = false;
    std::string text;
    std::vector<JsonLite> items;
    std::map<std::string, JsonLite> members;

    JsonLite() = default;
    JsonLite(const JsonLite &) = default;
    JsonLite &operator=(const JsonLite &) = default;
    JsonLite(JsonLite &&other) noexcept;
    JsonLite &operator=(JsonLite &&other) noexcept;

    void reset();

    // A null value unless text is exactly one JSON value (white space around it allowed).
    static JsonLite parse(std::string_view text);
    std::string dump() const;

    // Member of an object, or null when this is not an object or has no such member.
    const JsonLite *find(std::string_view name) const;
    // Stores a member (replacing one of the same name); turns this value into an object.
    JsonLite &set(std::string name, JsonLite value);
    void push(JsonLite value);

    static std::string as_text(const JsonLite *value);
    static std::int64_t as_int(const JsonLite *value);

    static JsonLite from_int(std::int64_t value);
    static JsonLite from_text(std::string text);
    static JsonLite from_bool(bool value);
    static JsonLite object();
    static JsonLite array();
};

// Parser cursor over a text it does not own.
struct JsonLiteReader {
    std::string_view text;
    std::size_t pos = 0;

    bool read_value(JsonLite &value);
    // The family's one white-space rule: space, tab, line feed, vertical tab, form feed, carriage return.
    void skip_space();

private:
    bool read_value_at(JsonLite &value, int depth);
    bool read_string(std::string &out);
    bool read_number(JsonLite &value);
    bool read_hex4(std::uint32_t &code);
};

std::string json_escape(std::string_view bytes);
// dump(), then the text-out step of the stateless exports.
std::int32_t write_json(const JsonLite &value, char *out, std::size_t cap);

} // namespace mv

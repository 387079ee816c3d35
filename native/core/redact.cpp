#include "core/redact.h"

#include <array>

namespace mv {

namespace {

// "ctrlcode" is the control code: whoever knows it may control the screen.
constexpr std::array<std::string_view, 6> kSecretNames = {"secret", "password", "passwd", "pwd", "token", "ctrlcode"};

// Length of the run of backslashes that ends just before pos.
size_t backslashes_before(std::string_view s, size_t pos)
{
    size_t n = 0;
    while (pos > n && s[pos - n - 1] == '\\')
        ++n;
    return n;
}

// A quote at pos closes a text at nesting depth 0 when an even run of backslashes precedes it; at depth 1 (JSON
// inside a JSON text) the quote itself is written \" and a run of 4k+1 backslashes precedes the closing one.
bool closes(std::string_view s, size_t pos, int depth)
{
    const size_t run = backslashes_before(s, pos);
    return depth == 0 ? run % 2 == 0 : run % 4 == 1;
}

// If a member name in kSecretNames starts at name_pos (just after its opening quote) and is followed by a text
// value, returns the span [begin, end) of that value's content.
bool secret_value_span(std::string_view s, size_t name_pos, int depth, size_t &begin, size_t &end)
{
    for (std::string_view name : kSecretNames) {
        if (s.substr(name_pos, name.size()) != name)
            continue;
        size_t p = name_pos + name.size();
        if (depth == 1) {
            if (p >= s.size() || s[p] != '\\')
                continue;
            ++p;
        }
        if (p >= s.size() || s[p] != '"')
            continue;
        ++p;
        while (p < s.size() && (s[p] == ' ' || s[p] == '\t'))
            ++p;
        if (p >= s.size() || s[p] != ':')
            continue;
        ++p;
        while (p < s.size() && (s[p] == ' ' || s[p] == '\t'))
            ++p;
        if (depth == 1) {
            if (p >= s.size() || s[p] != '\\')
                continue;
            ++p;
        }
        if (p >= s.size() || s[p] != '"')
            continue;
        begin = ++p;
        for (; p < s.size(); ++p) {
            if (s[p] == '"' && closes(s, p, depth)) {
                end = depth == 1 ? p - 1 : p;
                return true;
            }
        }
        end = s.size();
        return true;
    }
    return false;
}

} // namespace

std::string redact_secrets(std::string_view line)
{
    std::string out;
    out.reserve(line.size());
    size_t copied = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '"')
            continue;
        const int depth = backslashes_before(line, i) == 0 ? 0 : 1;
        size_t begin = 0, end = 0;
        if (!secret_value_span(line, i + 1, depth, begin, end))
            continue;
        out.append(line.substr(copied, begin - copied));
        out.append("***");
        copied = end;
        i = end;
    }
    out.append(line.substr(copied));
    return out;
}

} // namespace mv

/*
 * Percent-encodes names and values byte by byte and appends them to a base text, continuing a
 * query that the base already holds.
 */
#include "core/query.h"

namespace mv {
namespace {

bool is_unreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
           || c == '_' || c == '~';
}

} // namespace

std::string percent_encode(std::string_view text)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() + 16);
    for (char ch : text) {
        // Unsigned, so that bytes above 127 give digit indexes from 0 to 15: the bytes C3 A9
        // become %C3%A9.
        const auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}

std::string build_query(std::string_view base, const std::vector<std::pair<std::string, std::string>> &pairs)
{
    std::string out(base);
    for (const auto &[name, value] : pairs) {
        // The base "/a" gets "?", "/a?x=1" gets "&", and "/a?" needs no separator.
        if (!out.empty() && out.back() != '?' && out.back() != '&') {
            out.push_back(out.find('?') == std::string::npos ? '?' : '&');
        }
        out += percent_encode(name);
        out += '=';
        out += percent_encode(value);
    }
    return out;
}

} // namespace mv

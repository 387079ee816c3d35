/*
 * Builds request text and parses responses held in memory. The parser keeps no state between
 * calls: it starts again at the first byte, reads the status line and headers, then takes the body
 * by the first rule that fits: none for 204 and 304, chunks, Content-Length, or all bytes until
 * the close. Incomplete means that more bytes may help, malformed that they will not; once the
 * peer has closed, a body cut short counts as malformed. The caller's response is written only on
 * completion.
 */
#include "core/http_message.h"

#include <algorithm>
#include <cctype>

namespace mv {
namespace {

constexpr std::string_view kCrlf = "\r\n";

// A fixed set, independent of the locale and valid for negative char values too.
bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string lower(std::string_view s)
{
    std::string out(s);
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Leading white space, an optional sign, then digits up to the first other character; saturates.
std::int64_t leading_number(std::string_view s)
{
    size_t i = 0;
    while (i < s.size() && is_space(s[i]))
        ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        neg = s[i++] == '-';
    std::int64_t v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        v = v * 10 + (s[i] - '0');
        // Clamping after each digit keeps the next multiplication far from the 64-bit limit, and
        // the status later fits its 32-bit field.
        if (v > INT32_MAX)
            v = INT32_MAX; // a status never needs more
    }
    return neg ? -v : v;
}

// Content-Length: digits only, at most the limit.
bool parse_length(std::string_view v, std::size_t &out)
{
    if (v.empty())
        return false;
    std::size_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + static_cast<std::size_t>(c - '0');
        // Tested after each digit, so n cannot wrap however long the text is.
        if (n > kHttpMaxBytes)
            return false;
    }
    out = n;
    return true;
}

} // namespace

std::string_view trim_space(std::string_view text)
{
    size_t b = 0, e = text.size();
    while (b < e && is_space(text[b]))
        ++b;
    while (e > b && is_space(text[e - 1]))
        --e;
    return text.substr(b, e - b);
}

std::string build_http_request(std::string_view method, std::string_view host, std::uint16_t port,
                               std::string_view path, std::string_view body)
{
    std::string r;
    r.reserve(128 + path.size() + body.size());
    r.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
    r.append("Host: ").append(host).append(":").append(std::to_string(port)).append("\r\n");
    r.append("User-Agent: morvane-device-cpp\r\n");
    // Asks the peer to close after its answer; that close is what ends a body with neither a
    // length nor chunks.
    r.append("Connection: close\r\n");
    if (!body.empty()) {
        r.append("Content-Type: application/json\r\n");
        r.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    }
    r.append("\r\n").append(body);
    return r;
}

bool parse_chunk_size(std::string_view line, std::size_t &size)
{
    auto semi = line.find(';');
    // Without a semicolon the whole line is taken. "1A;x=1" is cut to "1A", which gives 1 * 16 +
    // 10 = 26.
    std::string_view t = trim_space(line.substr(0, semi));
    if (t.empty())
        return false;
    std::size_t v = 0;
    for (char c : t) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        v = v * 16 + static_cast<std::size_t>(d);
        if (v > kHttpMaxBytes)
            return false;
    }
    size = v;
    return true;
}

// Walks from chunk to chunk with pos at the start of a size line. For "3\r\nabc\r\n0\r\n\r\n" at
// offset 0, the first size is 3, "abc" is appended and pos becomes 8; the zero size moves pos to
// 11, where the empty line completes the body.
int decode_chunked_body(std::string_view data, std::size_t offset, std::string &body)
{
    body.clear();
    std::size_t pos = offset;
    for (;;) {
        // The first test also keeps the subtraction from wrapping when the offset lies beyond the
        // data.
        if (pos > data.size() || data.size() - pos < 2)
            return kHttpIncomplete;
        auto eol = data.find(kCrlf, pos);
        if (eol == std::string_view::npos)
            return kHttpIncomplete;
        std::size_t size = 0;
        if (!parse_chunk_size(data.substr(pos, eol - pos), size))
            return kHttpMalformed;
        pos = eol + 2;
        if (size == 0)
            break;
        if (body.size() + size > kHttpMaxBytes)
            return kHttpMalformed;
        // Waits for the chunk and its line end together, so the check below never sees half a line
        // end.
        if (data.size() - pos < size + 2)
            return kHttpIncomplete;
        if (data.substr(pos + size, 2) != kCrlf)
            return kHttpMalformed;
        body.append(data.substr(pos, size));
        pos += size + 2;
    }
    // Trailer lines up to an empty line.
    for (;;) {
        auto eol = data.find(kCrlf, pos);
        if (eol == std::string_view::npos)
            return kHttpIncomplete;
        // A line end right at pos is the empty line that closes the trailer.
        if (eol == pos)
            return kHttpComplete;
        pos = eol + 2;
    }
}

int parse_http_response(std::string_view data, HttpResponse &out, bool closed)
{
    if (data.size() > kHttpMaxBytes)
        return kHttpMalformed;
    auto head_end = data.find("\r\n\r\n");
    if (data.size() < 4 || head_end == std::string_view::npos)
        return kHttpIncomplete;
    if (data.size() < 6 || data.substr(0, 6) != "HTTP/1")
        return kHttpMalformed;

    auto line_end = data.find(kCrlf);
    if (line_end == std::string_view::npos || line_end > head_end)
        return kHttpMalformed;
    // The status comes from the status line itself; a space further down does not count.
    std::string_view status_line = data.substr(0, line_end);
    auto space = status_line.find(' ');
    if (space == std::string_view::npos)
        return kHttpMalformed;
    // "HTTP/1.1 200 OK" gives 200, as reading stops at the next space. A text without digits gives
    // 0 and is refused below.
    std::int64_t status = leading_number(status_line.substr(space + 1));
    if (status < 1)
        return kHttpMalformed;

    std::string content_type;
    std::size_t length = 0;
    bool has_length = false, chunked = false;
    std::size_t pos = line_end + 2;
    // head_end is the line end of the last header, so that line leaves pos at head_end + 2 and
    // stops the loop. Without headers pos starts there already.
    while (pos < head_end + 2) {
        auto eol = data.find(kCrlf, pos);
        std::string_view line = data.substr(pos, eol - pos);
        pos = eol + 2;
        auto colon = line.find(':');
        if (colon == std::string_view::npos)
            return kHttpMalformed;
        std::string name = lower(trim_space(line.substr(0, colon)));
        std::string_view value = trim_space(line.substr(colon + 1));
        if (name == "content-type") {
            content_type = lower(trim_space(value.substr(0, value.find(';'))));
        } else if (name == "content-length") {
            if (!parse_length(value, length))
                return kHttpMalformed;
            has_length = true;
        } else if (name == "transfer-encoding") {
            // No other coding can be decoded here, so the response is refused instead of passing
            // on encoded bytes.
            if (lower(value) != "chunked")
                return kHttpMalformed;
            chunked = true;
        }
    }

    const std::size_t body_at = head_end + 4;
    std::string body;
    // These two are complete as soon as the head is, even if a Content-Length announces more.
    if (status == 204 || status == 304) {
        // no body, whatever follows
    } else if (chunked) {
        int r = decode_chunked_body(data, body_at, body);
        if (r == kHttpMalformed)
            return kHttpMalformed;
        if (r == kHttpIncomplete)
            return closed ? kHttpMalformed : kHttpIncomplete;
    } else if (has_length) {
        // The subtraction cannot wrap: the blank line was found, so body_at is at most
        // data.size().
        if (data.size() - body_at < length)
            return closed ? kHttpMalformed : kHttpIncomplete;
        body.assign(data.substr(body_at, length));
    } else {
        // With neither a length nor chunks, only the close tells where the body ends.
        if (!closed)
            return kHttpIncomplete;
        body.assign(data.substr(body_at));
    }
    out.status = static_cast<std::int32_t>(status);
    out.body = std::move(body);
    out.content_type = std::move(content_type);
    return kHttpComplete;
}

} // namespace mv

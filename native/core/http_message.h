// HTTP/1.1 request text and response parsing for the library's small client: pure functions over bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mv {

struct HttpResponse {
    std::int32_t status = 0;
    std::string body;
    std::string content_type; // before any ";", trimmed, lower-case
};

// Limit on the bytes of one exchange, a Content-Length, one chunk and a decoded chunked body.
inline constexpr std::size_t kHttpMaxBytes = 0x100000;

enum HttpParse : int { kHttpIncomplete = 0, kHttpComplete = 1, kHttpMalformed = 2 };

std::string build_http_request(std::string_view method, std::string_view host, std::uint16_t port,
                               std::string_view path, std::string_view body);

// Parses everything received so far from its start. On complete, writes the three fields of out.
int parse_http_response(std::string_view data, HttpResponse &out, bool closed);

// Decodes a chunked body that begins at offset; body is emptied first.
int decode_chunked_body(std::string_view data, std::size_t offset, std::string &body);

// One chunk-size line without its line end; extensions after ";" are ignored.
bool parse_chunk_size(std::string_view line, std::size_t &size);

// Without leading and trailing space, tab, line feed, vertical tab, form feed and carriage return.
std::string_view trim_space(std::string_view text);

} // namespace mv

#pragma once
// Debug lines may carry whole messages (received orders, published replies, configuration rows). Secrets in them
// are masked before a line leaves the library, so no credential reaches a log.
#include <string>
#include <string_view>

namespace mv {

// Replaces the text value of every member named "secret", "password", "passwd", "pwd" or "token" by "***", in JSON
// written directly in the line and in JSON carried one level down as the text of another member.
std::string redact_secrets(std::string_view line);

} // namespace mv

// One HTTP/1.1 request per new TCP connection: connect, send, read until complete or closed, close.
#pragma once

#include "core/http_message.h"
#include "core/socket.h"

#include <cstdint>
#include <string>

namespace mv {

// True when a complete response arrived (whatever its status); out is written only then.
// timeout_ms bounds every single wait and also the exchange as a whole, so a peer that trickles bytes
// cannot hold the caller longer than the time-out. An abort ends the exchange at once as a failure.
bool http_exchange(const std::string &method, const std::string &host, std::uint16_t port, const std::string &path,
                   const std::string &body, std::int32_t timeout_ms, HttpResponse &out, SocketAbort *abort = nullptr);

} // namespace mv

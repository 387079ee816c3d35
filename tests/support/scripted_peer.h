// A scripted TCP peer for raw byte exchanges: each accepted connection runs the same script (or handler),
// and every byte it receives is recorded per connection.
#pragma once

#include "loopback_server.h"

#include <string>
#include <vector>

namespace gptest {

struct Step {
    enum Kind {
        read_http,   // an HTTP request head and its Content-Length body
        read_mqtt,   // one MQTT packet
        read_bytes,  // exactly n bytes
        send,        // the bytes
        close,       // orderly close
        reset,       // abortive close (RST)
        hold,        // keep the connection open until the other side closes or the peer is destroyed
        wait_closed, // wait (up to n ms, 5 s when 0) until the other side closes
    };
    Kind kind;
    std::string bytes;
    size_t n = 0;
};

namespace steps {
inline Step read_http()
{
    return {Step::read_http, {}, 0};
}
inline Step read_mqtt()
{
    return {Step::read_mqtt, {}, 0};
}
inline Step read_bytes(size_t n)
{
    return {Step::read_bytes, {}, n};
}
inline Step send(std::string bytes)
{
    return {Step::send, std::move(bytes), 0};
}
inline Step close()
{
    return {Step::close, {}, 0};
}
inline Step reset()
{
    return {Step::reset, {}, 0};
}
inline Step hold()
{
    return {Step::hold, {}, 0};
}
inline Step wait_closed(size_t ms = 0)
{
    return {Step::wait_closed, {}, ms};
}
} // namespace steps

// Runs the steps in order; a read that fails ends the script (the connection is then closed).
LoopbackServer::Handler run_steps(std::vector<Step> script);

class ScriptedPeer : public LoopbackServer {
public:
    explicit ScriptedPeer(std::vector<Step> script) : LoopbackServer(run_steps(std::move(script))) {}
    explicit ScriptedPeer(Handler handler) : LoopbackServer(std::move(handler)) {}
};

// Builds bytes from a hex text such as "20 02 00 05" (spaces ignored).
std::string hex_bytes(std::string_view hex);
// Lower-case hex of bytes, space-separated, for failure messages.
std::string to_hex(std::string_view bytes);

} // namespace gptest

// One HTTP request to the local server, read from the bytes as they arrive, within the protocol's limits.
// Pure: the server feeds it what it receives and tells it when the peer closed or went silent.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mv {

struct LocalRequest {
    std::string method;
    std::string path;
    std::string query;
    std::string body;
    std::string head; // up to and including the empty line, for the WebSocket handshake
};

class LocalRequestReader {
public:
    static constexpr std::size_t kMaxRequestBytes = 8192;
    static constexpr std::size_t kMaxBodyBytes = 4096;

    enum class State {
        reading,    // more bytes wanted
        complete,   // head and body read
        too_large,  // the head was read; the body breaks the limits and was not kept
        cut_short,  // the head was read; the peer stopped before the body was whole (body holds what came)
        unreadable, // no usable head: nothing can be answered
    };

    // Takes the next received bytes; bytes after the end of a request are ignored.
    State feed(std::string_view bytes);
    // The peer closed or stayed silent too long.
    State finish();

    State state() const { return state_; }
    bool started() const { return received_ > 0; }
    bool has_head() const { return head_end_ != std::string::npos; }
    const LocalRequest &request() const { return request_; }

private:
    bool read_head();

    State state_ = State::reading;
    std::string buffer_;
    std::size_t received_ = 0;
    std::size_t head_end_ = std::string::npos;
    std::size_t body_length_ = 0;
    LocalRequest request_;
};

} // namespace mv

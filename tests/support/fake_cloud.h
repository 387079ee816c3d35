// A fake cloud HTTP server on loopback: records every request and answers from a per-path script.
#pragma once

#include "loopback_server.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace gptest {

struct RecordedRequest {
    std::string method;
    std::string path;                                         // without the query
    std::string query;                                        // the text after "?", undecoded
    std::vector<std::pair<std::string, std::string>> headers; // names as sent
    std::string body;

    // The last value of a header, the name compared without case; empty when absent.
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
    // A decoded query parameter; empty when absent.
    std::string param(std::string_view name) const;
};

struct ScriptedReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int delay_ms = 0; // the reply waits this long (ends early when the server is destroyed)
    // Raw bytes sent instead of a formatted reply, when not empty.
    std::string raw;
};

class FakeCloud {
public:
    using Responder = std::function<ScriptedReply(const RecordedRequest &)>;

    FakeCloud();
    ~FakeCloud();

    uint16_t port() const { return server_->port(); }
    std::string host() const { return "127.0.0.1"; }

    // The reply for every request to the path (without query) that no queued reply serves.
    void reply(const std::string &path, ScriptedReply r);
    // Replies used once each, in order, before the fixed one.
    void reply_once(const std::string &path, ScriptedReply r);
    // A reply computed from the request.
    void respond(const std::string &path, Responder responder);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(const std::string &path) const;
    bool wait_requests(size_t n, int timeout_ms = 5000) const;

private:
    void serve(PeerConnection &c);
    ScriptedReply pick(const RecordedRequest &req);

    struct Route {
        std::deque<ScriptedReply> once;
        std::unique_ptr<ScriptedReply> fixed;
        Responder responder;
    };
    mutable std::mutex mutex_;
    std::map<std::string, Route> routes_;
    std::vector<RecordedRequest> requests_;
    std::unique_ptr<LoopbackServer> server_;
};

} // namespace gptest

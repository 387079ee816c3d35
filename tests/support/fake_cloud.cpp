/*
 * Serves scripted HTTP replies on the loopback interface and records the requests it gets. The
 * server hands a connection to serve(), which parses one request, lets pick() record it and choose
 * the reply, and sends that reply. A connection carries a single request. The test's thread sets
 * routes and reads the records while connections are served, so both are touched only under the
 * mutex.
 */
#include "fake_cloud.h"

#include <http_parser.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>

namespace gptest {
namespace {

bool iequal(std::string_view a, std::string_view b)
{
    // The sizes are compared first, so the second range is not read past its end. The casts are
    // needed because tolower() is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string percent_decode(std::string_view s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // "a%20b" becomes "a b". A percent sign without two hex digits after it, as in "5%" or
        // "%zz", stays as it is.
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1]))
            && std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else if (s[i] == '+') {
            out += ' ';
        } else {
            out += s[i];
        }
    }
    return out;
}

const char *reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

// The parser's callbacks are plain functions that cannot capture anything, so they reach this
// state through the parser's data pointer.
struct ParseState {
    RecordedRequest req;
    std::string url;
    std::string field;
    bool in_value = false;
    bool complete = false;
};

} // namespace

std::string RecordedRequest::header(std::string_view name) const
{
    std::string v;
    // The last of several headers with the same name wins. An absent header reads as empty, like
    // one without a value; has_header() tells them apart.
    for (const auto &[k, val] : headers)
        if (iequal(k, name))
            v = val;
    return v;
}

bool RecordedRequest::has_header(std::string_view name) const
{
    return std::any_of(headers.begin(), headers.end(), [&](const auto &h) { return iequal(h.first, name); });
}

std::string RecordedRequest::param(std::string_view name) const
{
    size_t pos = 0;
    while (pos <= query.size()) {
        size_t amp = query.find('&', pos);
        if (amp == std::string::npos)
            amp = query.size();
        std::string_view pair(query.data() + pos, amp - pos);
        auto eq = pair.find('=');
        // The first match wins, and both name and value are decoded: in "code=5&mac=aa%3Abb", mac
        // is "aa:bb". A name without "=" gives an empty value, the same as an absent one.
        if (percent_decode(pair.substr(0, eq)) == name)
            return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
        pos = amp + 1;
    }
    return {};
}

FakeCloud::FakeCloud() : server_(std::make_unique<LoopbackServer>([this](PeerConnection &c) { serve(c); })) {}

FakeCloud::~FakeCloud()
{
    // The server goes first, while the routes, the records and the mutex that its connections use
    // still exist.
    server_.reset();
}

void FakeCloud::reply(const std::string &path, ScriptedReply r)
{
    std::lock_guard lock(mutex_);
    routes_[path].fixed = std::make_unique<ScriptedReply>(std::move(r));
}

void FakeCloud::reply_once(const std::string &path, ScriptedReply r)
{
    std::lock_guard lock(mutex_);
    routes_[path].once.push_back(std::move(r));
}

void FakeCloud::respond(const std::string &path, Responder responder)
{
    std::lock_guard lock(mutex_);
    routes_[path].responder = std::move(responder);
}

std::vector<RecordedRequest> FakeCloud::requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<RecordedRequest> FakeCloud::requests(const std::string &path) const
{
    std::vector<RecordedRequest> out;
    for (auto &r : requests())
        if (r.path == path)
            out.push_back(r);
    return out;
}

bool FakeCloud::wait_requests(size_t n, int timeout_ms) const
{
    // Requests to any path count, including those answered with 404.
    return wait_until([&] { return requests().size() >= n; }, timeout_ms);
}

ScriptedReply FakeCloud::pick(const RecordedRequest &req)
{
    Responder responder;
    {
        std::lock_guard lock(mutex_);
        // Recorded before a reply is chosen, so a test that waits for the request may go on before
        // the client has its answer.
        requests_.push_back(req);
        auto it = routes_.find(req.path);
        if (it == routes_.end())
            return ScriptedReply{404, {}, "not found", 0, {}};
        Route &route = it->second;
        // Replies queued for one use come first, in order, then the fixed reply, then the
        // responder. A fixed reply therefore hides a responder on the same path.
        if (!route.once.empty()) {
            ScriptedReply r = std::move(route.once.front());
            route.once.pop_front();
            return r;
        }
        if (route.fixed)
            return *route.fixed;
        // The responder is copied here and called after the lock is released, so it may itself
        // call methods that take the mutex.
        responder = route.responder;
    }
    if (responder)
        return responder(req);
    return ScriptedReply{404, {}, "not found", 0, {}};
}

void FakeCloud::serve(PeerConnection &c)
{
    ParseState st;
    http_parser parser;
    http_parser_init(&parser, HTTP_REQUEST);
    parser.data = &st;
    http_parser_settings cb;
    http_parser_settings_init(&cb);
    cb.on_url = [](http_parser *p, const char *at, size_t n) {
        // The parser hands over text in fragments, here one byte at a time, so the callbacks
        // append instead of assigning.
        static_cast<ParseState *>(p->data)->url.append(at, n);
        return 0;
    };
    cb.on_header_field = [](http_parser *p, const char *at, size_t n) {
        auto *s = static_cast<ParseState *>(p->data);
        // A name fragment that follows a value starts a new header; one that follows a name
        // continues it.
        if (s->in_value || s->req.headers.empty()) {
            s->req.headers.emplace_back();
            s->in_value = false;
        }
        s->req.headers.back().first.append(at, n);
        return 0;
    };
    cb.on_header_value = [](http_parser *p, const char *at, size_t n) {
        auto *s = static_cast<ParseState *>(p->data);
        s->in_value = true;
        s->req.headers.back().second.append(at, n);
        return 0;
    };
    cb.on_body = [](http_parser *p, const char *at, size_t n) {
        static_cast<ParseState *>(p->data)->req.body.append(at, n);
        return 0;
    };
    cb.on_message_complete = [](http_parser *p) {
        static_cast<ParseState *>(p->data)->complete = true;
        // Pausing stops the parser at the end of the message. It is reported as an error code,
        // which is why the check in the loop below also looks at complete.
        http_parser_pause(p, 1);
        return 0;
    };

    while (!st.complete) {
        std::string chunk;
        // One byte at a time is enough for the small requests the device sends, and keeps parsing simple.
        if (!c.read_exact(1, &chunk, 10000))
            return;
        size_t used = http_parser_execute(&parser, &cb, chunk.data(), chunk.size());
        if (HTTP_PARSER_ERRNO(&parser) != HPE_OK && !st.complete) {
            c.send("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        (void)used;
    }
    st.req.method = http_method_str(static_cast<http_method>(parser.method));
    auto q = st.url.find('?');
    // "/active/?code=1" is split into the path "/active/" and the query "code=1". Without a
    // question mark the whole address is the path.
    st.req.path = st.url.substr(0, q);
    if (q != std::string::npos)
        st.req.query = st.url.substr(q + 1);

    ScriptedReply r = pick(st.req);
    if (r.delay_ms > 0)
        c.wait_closed(r.delay_ms); // returns early when the client gives up or we stop
    // Raw text goes out exactly as scripted, and the status, headers and body of the script are
    // ignored. This lets a test send replies that are not proper HTTP.
    if (!r.raw.empty()) {
        c.send(r.raw);
        return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
    bool has_type = false;
    for (const auto &[k, v] : r.headers) {
        out += k + ": " + v + "\r\n";
        has_type = has_type || iequal(k, "content-type");
    }
    // A body counts as JSON unless the script names another type.
    if (!has_type && !r.body.empty())
        out += "Content-Type: application/json\r\n";
    out += "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n" + r.body;
    c.send(out);
}

} // namespace gptest

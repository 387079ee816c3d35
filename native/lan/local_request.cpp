/*
 * Assembles one HTTP request from byte chunks of arbitrary size. feed() collects bytes until the
 * blank line that ends the head, has read_head() extract method, path, query and body length, and
 * then waits for that many body bytes. finish() settles a request whose input ended early. Once
 * the state has left reading, neither call changes it, so one reader serves one request.
 */
#include "lan/local_request.h"

namespace mv {
namespace {

bool is_content_length(std::string_view name)
{
    constexpr std::string_view wanted = "content-length";
    if (name.size() != wanted.size())
        return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        // HTTP header names ignore case, so "Content-Length" and "CONTENT-LENGTH" must both match.
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != wanted[i])
            return false;
    }
    return true;
}

// The unsigned decimal after the colon, leading blanks skipped; saturates above the body limit.
std::size_t content_length(std::string_view value)
{
    std::size_t i = 0;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t'))
        ++i;
    std::size_t n = 0;
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
        n = n * 10 + static_cast<std::size_t>(value[i] - '0');
        // Stopping here prevents overflow on long digit runs, and the result of limit plus one
        // makes feed() report too_large. A value without digits gives 0.
        if (n > LocalRequestReader::kMaxBodyBytes)
            return LocalRequestReader::kMaxBodyBytes + 1;
    }
    return n;
}

} // namespace

LocalRequestReader::State LocalRequestReader::feed(std::string_view bytes)
{
    if (state_ != State::reading || bytes.empty())
        return state_;
    received_ += bytes.size();
    // The end of the head can only lie in the new bytes or straddle the three before them.
    const std::size_t search_from = buffer_.size() < 3 ? 0 : buffer_.size() - 3;
    // The search start was taken from the size before this append. With 40 bytes held that end in
    // "\r\n\r", the search begins at 37 and finds the end mark once "\n" arrives.
    buffer_.append(bytes);
    if (!has_head()) {
        const std::size_t at = buffer_.find("\r\n\r\n", search_from);
        if (at == std::string::npos) {
            if (buffer_.size() > kMaxRequestBytes)
                state_ = State::unreadable;
            return state_;
        }
        // Counts the four bytes of the end mark as part of the head, so this is also where the
        // body begins.
        head_end_ = at + 4;
        if (head_end_ > kMaxRequestBytes || !read_head()) {
            state_ = State::unreadable;
            return state_;
        }
        // The body length is checked first, which keeps the sum small. An announced size that is
        // too large ends the request before its body has arrived.
        if (body_length_ > kMaxBodyBytes || head_end_ + body_length_ > kMaxRequestBytes) {
            buffer_.clear();
            state_ = State::too_large;
            return state_;
        }
    }
    if (buffer_.size() >= head_end_ + body_length_) {
        // Takes exactly the announced length; surplus bytes are dropped with the buffer.
        request_.body = buffer_.substr(head_end_, body_length_);
        buffer_.clear();
        state_ = State::complete;
    }
    return state_;
}

LocalRequestReader::State LocalRequestReader::finish()
{
    if (state_ != State::reading)
        return state_;
    // With a complete head, the part of the body received so far is kept and marked cut_short;
    // without one there is nothing usable.
    if (has_head()) {
        request_.body = buffer_.substr(head_end_);
        state_ = State::cut_short;
    } else {
        state_ = State::unreadable;
    }
    buffer_.clear();
    return state_;
}

bool LocalRequestReader::read_head()
{
    request_.head = buffer_.substr(0, head_end_);
    const std::string_view head = request_.head;
    // Method and target come from the request line alone: the spaces of the header lines do not count.
    const std::string_view line = head.substr(0, head.find("\r\n"));
    const std::size_t first = line.find(' ');
    const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    // Two spaces with a target between them are required. "GET /a?x=1 HTTP/1.1" gives the path
    // "/a" and the query "x=1".
    if (second == std::string_view::npos || second == first + 1)
        return false;
    request_.method = std::string(line.substr(0, first));
    const std::string_view target = line.substr(first + 1, second - first - 1);
    const std::size_t question = target.find('?');
    request_.path = std::string(target.substr(0, question));
    request_.query = question == std::string_view::npos ? std::string() : std::string(target.substr(question + 1));
    std::size_t pos = 0;
    while (pos < head.size()) {
        const std::size_t end = head.find("\r\n", pos);
        const std::string_view header = head.substr(pos, end - pos);
        const std::size_t colon = header.find(':');
        if (colon != std::string_view::npos && is_content_length(header.substr(0, colon)))
            body_length_ = content_length(header.substr(colon + 1));
        if (end == std::string_view::npos)
            break;
        pos = end + 2;
    }
    return true;
}

} // namespace mv

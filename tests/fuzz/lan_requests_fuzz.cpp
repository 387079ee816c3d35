// Feeds one input, as bytes from a LAN peer, to the local server's request reader in the pieces a socket
// might deliver, and checks the limits and the states it promises.
#include "lan/local_request.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using State = mv::LocalRequestReader::State;

void check_done(const mv::LocalRequestReader &reader)
{
    const mv::LocalRequest &r = reader.request();
    switch (reader.state()) {
    case State::complete:
    case State::cut_short:
    case State::too_large:
        // A head was read: it ends the request's first empty line and the request line gave a target.
        if (r.head.size() < 4 || r.head.size() > mv::LocalRequestReader::kMaxRequestBytes
            || r.head.compare(r.head.size() - 4, 4, "\r\n\r\n") != 0 || r.head.find("\r\n\r\n") != r.head.size() - 4)
            std::abort();
        if (r.method.find(' ') != std::string::npos || r.method.find("\r\n") != std::string::npos)
            std::abort();
        if (r.path.find('?') != std::string::npos || r.body.size() > mv::LocalRequestReader::kMaxBodyBytes)
            std::abort();
        if (reader.state() == State::too_large && !r.body.empty())
            std::abort();
        break;
    case State::unreadable: break;
    case State::reading: std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    // The first byte chooses the size of the pieces, so one input is read as one chunk or as many.
    const std::size_t piece = 1 + data[0] % 64 * (data[0] >= 128 ? 64 : 1);
    const std::string_view bytes(reinterpret_cast<const char *>(data) + 1, size - 1);

    mv::LocalRequestReader reader;
    for (std::size_t at = 0; at < bytes.size() && reader.state() == State::reading; at += piece)
        reader.feed(bytes.substr(at, piece));
    if (reader.state() == State::reading)
        reader.finish();
    check_done(reader);

    // The same bytes in one piece end the same way whenever the head is whole.
    mv::LocalRequestReader whole;
    if (whole.feed(bytes) == State::reading)
        whole.finish();
    if (whole.state() == State::complete
        && (reader.state() != State::complete || whole.request().body != reader.request().body))
        std::abort();
    return 0;
}

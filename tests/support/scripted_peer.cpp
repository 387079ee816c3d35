/*
 * Turns a list of steps into a connection handler and converts between bytes and the hex text used
 * in scripts. The handler keeps its own copy of the list and each call starts at the first step,
 * so connections share no progress. What to_hex writes, hex_bytes reads back to the same bytes.
 */
#include "scripted_peer.h"

#include <stdexcept>

namespace gptest {

LoopbackServer::Handler run_steps(std::vector<Step> script)
{
    return [script = std::move(script)](PeerConnection &c) {
        for (const auto &s : script) {
            bool ok = true;
            switch (s.kind) {
            case Step::read_http: ok = c.read_http_request(); break;
            case Step::read_mqtt: ok = c.read_mqtt_packet(); break;
            case Step::read_bytes: ok = c.read_exact(s.n); break;
            case Step::send: ok = c.send(s.bytes); break;
            case Step::close: c.close(); break;
            case Step::reset: c.reset(); break;
            case Step::hold: c.hold(); break;
            // A limit of n = 0 becomes 5000 ms, while n = 200 waits 200 ms.
            case Step::wait_closed: ok = c.wait_closed(s.n ? static_cast<int>(s.n) : 5000); break;
            }
            if (!ok)
                return;
        }
    };
}

std::string hex_bytes(std::string_view hex)
{
    std::string out;
    int hi = -1;
    for (char ch : hex) {
        int v;
        if (ch >= '0' && ch <= '9')
            v = ch - '0';
        else if (ch >= 'a' && ch <= 'f')
            v = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F')
            v = ch - 'A' + 10;
        else if (ch == ' ')
            continue;
        else
            throw std::invalid_argument("hex_bytes: bad character");
        // hi is -1 between pairs. For "c8" it becomes 12, then 12 * 16 + 8 = 200 is appended.
        if (hi < 0) {
            hi = v;
        } else {
            out += static_cast<char>(hi * 16 + v);
            hi = -1;
        }
    }
    if (hi >= 0)
        throw std::invalid_argument("hex_bytes: odd length");
    return out;
}

std::string to_hex(std::string_view bytes)
{
    static const char *digits = "0123456789abcdef";
    std::string out;
    // Unsigned, because 0xc8 in a signed char is negative and b >> 4 would index before the
    // digits.
    for (unsigned char b : bytes) {
        if (!out.empty())
            out += ' ';
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

} // namespace gptest

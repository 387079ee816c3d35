// A loopback port that is bound but never listens: a connection to it is refused, and while this
// lives no other program can start listening there (a port merely freed could be taken at once
// by a test running beside this one).
#pragma once

#include <unistd.h>

#include <cstdint>

#include "loopback_socket.h"

namespace gptest {

class ReservedPort {
public:
    ReservedPort() { fd_ = bind_loopback(port_); }
    ~ReservedPort()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    ReservedPort(const ReservedPort &) = delete;
    ReservedPort &operator=(const ReservedPort &) = delete;

    // 0 when no port could be had.
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

} // namespace gptest

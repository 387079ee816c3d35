// Servers that bind the first free port of a small block (base .. base + size - 1) are started on a
// block of their own: the first block is picked from the process id so that test programs running
// side by side start apart, and a block already taken moves on to the next. The server binds the
// port itself, so no port is ever let go between choosing and binding it.
#pragma once

#include <QCoreApplication>

#include <exception>

#include "core/content/local_server.h"
#include "qt_test_support.h"

namespace gp::test {

// `start(base)` binds within the block from base and returns the port, or throws when the block is
// full. Returns the port, or 0 when no block could be had.
template <typename Start>
int startInPortBlocks(int firstBase, int blocks, int blockSize, Start start)
{
    int base = firstBase + int(QCoreApplication::applicationPid() % blocks) * blockSize;
    for (int attempt = 0; attempt < 20; ++attempt, base += blockSize) {
        try {
            if (const int port = start(base))
                return port;
        } catch (const std::exception &) {
        }
    }
    return 0;
}

// The process's loopback content server on a block of its own, between 10000 and 19999 (apart from
// the kernel's ephemeral ports and from the blocks the IPC tests use).
inline LocalServer *startLocalServer()
{
    LocalServer::resetInstance();
    startInPortBlocks(10000, 980, 10, [](int base) {
        LocalServer::setBasePort(quint16(base));
        return int(runTask(LocalServer::instance())->port());
    });
    return runTask(LocalServer::instance());
}

} // namespace gp::test

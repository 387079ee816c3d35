// Starts an IPC server on a port block of its own. The first block is picked from the process id so
// that test programs running side by side start apart; a block already taken moves on to the next.
#pragma once

#include "core/ipc_server.h"
#include "qt_test_support.h"

namespace gp::test {

// The listening port, or 0 when no block could be had.
inline int startIpc(IpcServer &ipc, int firstBase, int blocks)
{
    ipc.basePort = firstBase + int(QCoreApplication::applicationPid() % blocks) * IpcServer::portCount;
    int port = 0;
    for (int attempt = 0; attempt < 20 && port == 0; ++attempt) {
        try {
            port = runTask(ipc.start());
        } catch (const std::exception &) {
            ipc.basePort += IpcServer::portCount;
        }
    }
    return port;
}

} // namespace gp::test

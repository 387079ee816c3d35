// Starts an IPC server on a port block of its own (see port_blocks.h).
#pragma once

#include "core/renderer/ipc_server.h"
#include "port_blocks.h"

namespace gp::test {

// The listening port, or 0 when no block could be had.
inline int startIpc(IpcServer &ipc, int firstBase, int blocks)
{
    return startInPortBlocks(firstBase, blocks, IpcServer::portCount, [&ipc](int base) {
        ipc.basePort = base;
        return runTask(ipc.start());
    });
}

} // namespace gp::test

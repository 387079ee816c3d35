#include "core/renderer/ipc_server.h"

#include "qt_test_support.h"

// The real default range; runs alone (resource lock) so no other test holds these ports.
TEST(IpcServerDefaultPorts, ListensInTheDefaultRangeOnLoopback)
{
    IpcServer server;
    EXPECT_EQ(server.basePort, 9753);
    const int port = gp::test::runTask(server.start());
    EXPECT_GE(port, 9753);
    EXPECT_LE(port, 9762);
}

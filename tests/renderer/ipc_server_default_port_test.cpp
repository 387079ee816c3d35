#include "core/renderer/ipc_server.h"

#include "qt_test_support.h"

// The real default range, in a network namespace of its own: nothing else holds these ports.
TEST(IpcServerDefaultPorts, ListensInTheDefaultRangeOnLoopback)
{
    IpcServer server;
    EXPECT_EQ(server.basePort, 9753);
    EXPECT_EQ(gp::test::runTask(server.start()), 9753);
    EXPECT_EQ(server.port(), 9753);
}

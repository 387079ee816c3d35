// The loopback content server's real port range: the first free port of 9754..9763, and a state
// failure naming the range when every port is taken.
#include <QTcpServer>

#include <memory>
#include <vector>

#include "base/failure.h"
#include "core/content/local_server.h"
#include "qt_test_support.h"

using namespace gp::test;

TEST(LocalServerPorts, BindsTheFirstFreePortOfItsRangeOrFailsNamingIt)
{
    TempHome home;
    LocalServer::resetInstance();
    ASSERT_EQ(LocalServer::basePort(), 9754);
    std::vector<std::unique_ptr<QTcpServer>> holders;
    for (int port = 9754; port <= 9763; ++port) {
        holders.push_back(std::make_unique<QTcpServer>());
        ASSERT_TRUE(holders.back()->listen(QHostAddress::LocalHost, quint16(port))) << "port " << port << " is busy";
    }
    try {
        runTask(LocalServer::instance());
        FAIL() << "bound although every port was taken";
    } catch (const StateError &e) {
        EXPECT_EQ(e.text(), QStringLiteral("Bad state: no free port in 9754..9763"));
    }
    holders.erase(holders.begin() + 3); // frees 9757
    LocalServer *server = runTask(LocalServer::instance());
    EXPECT_EQ(server->port(), 9757);
    EXPECT_EQ(runTask(LocalServer::instance()), server) << "one server per process";
    LocalServer::resetInstance();
}

// The real default port ranges, in a network namespace of this test's own: the discovery endpoint
// binds the first free port of 9756..9765 and the file host of 9757..9766, each failing with its
// range named when every port is taken.
#include <QTcpServer>

#include <memory>
#include <vector>

#include "base/failure.h"
#include "core/discovery/discovery_server.h"
#include "core/remote/file_host.h"
#include "core/settings/app_config.h"
#include "qt_test_support.h"

using namespace gp::test;

namespace {

std::vector<std::unique_ptr<QTcpServer>> hold(int first, int last)
{
    std::vector<std::unique_ptr<QTcpServer>> holders;
    for (int port = first; port <= last; ++port) {
        holders.push_back(std::make_unique<QTcpServer>());
        if (!holders.back()->listen(QHostAddress::AnyIPv4, quint16(port)))
            ADD_FAILURE() << "port " << port << " is busy";
    }
    return holders;
}

TEST(RemoteDefaultPorts, DiscoveryAndFileHostBindTheirRanges)
{
    TempHome home;
    AppConfig config;
    EXPECT_EQ(config.discoveryBasePort, 9756);
    EXPECT_EQ(config.fileHostBasePort, 9757);

    {
        DiscoveryServer discovery([] { return Json::object(); });
        auto holders = hold(9756, 9765);
        try {
            runTask(discovery.start());
            FAIL() << "bound although every port was taken";
        } catch (const StateError &e) {
            EXPECT_EQ(e.text(), QStringLiteral("Bad state: no free port in 9756..9765"));
        }
        holders.erase(holders.begin() + 2); // frees 9758
        EXPECT_EQ(runTask(discovery.start()), 9758);
    }
    DiscoveryServer discovery([] { return Json::object(); });
    EXPECT_EQ(runTask(discovery.start()), 9756);

    FileHost::resetInstance();
    {
        auto holders = hold(9757, 9766);
        try {
            runTask(FileHost::instance().start());
            FAIL() << "bound although every port was taken";
        } catch (const StateError &e) {
            EXPECT_EQ(e.text(), QStringLiteral("Bad state: no free port in 9757..9766"));
        }
    }
    EXPECT_EQ(runTask(FileHost::instance().start()), 9757) << "the next start tries again";
    FileHost::resetInstance();
}

} // namespace

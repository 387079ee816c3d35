// The device service's discovery endpoint: started with the service after its LAN addresses are
// known, answering the service's own discovery map, named by the "lan" order, closed by a stop.
#include "service_fixture.h"

#include <QTcpServer>

#include "core/remote/file_host.h"
#include "curl_client.h"
#include "fake_cloud.h"
#include "port_blocks.h"

using namespace gp::test;

namespace {

// Runs the whole device service against a fake cloud and compares what its discovery endpoint
// answers with what the service reports about itself. SetUp provisions the device, sets a layout
// and replaces the interface list before any start, so the LAN address is known in advance and
// curl can reach it. Tests then start the service, through startService() when they need a bound
// endpoint, and set the base ports in `config` before that.
class DiscoveryServiceTest : public ServiceFixture {
protected:
    void SetUp() override
    {
        ServiceFixture::SetUp();
        cwd = std::make_unique<WorkingDirectory>(home.path());
        provision(gptest::CloudIdentity{}, cloud.port());
        setLayout(twoAreas());
        // One fixed loopback address instead of the machine's own interfaces, which would make
        // "lip" and "lanIps" differ from host to host.
        service->listInterfaces = [] {
            return QList<std::pair<QString, QStringList>>{{QStringLiteral("eth0"), {QStringLiteral("127.0.0.2")}}};
        };
    }
    void TearDown() override
    {
        // The base fixture is torn down while the working directory object still exists; it is
        // released last.
        ServiceFixture::TearDown();
        cwd.reset();
    }
    // Starts the service with its discovery endpoint in a block of ports of its own.
    int startService()
    {
        const int port = startInPortBlocks(42000, 800, 10, [this](int base) {
            config->discoveryBasePort = base;
            runTask(service->start(), 15000);
            // The wait ends on either outcome, a bound port or the log line for a full range, so a
            // taken block does not use up the whole timeout.
            waitUntil([&] { return service->discoveryPort() != 0 || serviceLogHas("no free port"); });
            const int bound = service->discoveryPort();
            // The service also comes up without an endpoint, so it is stopped before another block
            // is tried with a new start.
            if (!bound)
                service->stop();
            return bound;
        });
        return port;
    }

    gptest::FakeCloud cloud;
    std::unique_ptr<WorkingDirectory> cwd;
};

TEST_F(DiscoveryServiceTest, PingAnswersTheDiscoveryMapAndTheLanOrderNamesItsPort)
{
    // Set before the start, which hands it on to the file host; the check below reads it back from
    // the shared instance.
    config->fileHostBasePort = 23456;
    const int port = startService();
    ASSERT_NE(port, 0);
    EXPECT_EQ(FileHost::instance().basePort, 23456) << "the file host's range follows the settings";
    EXPECT_TRUE(serviceLogHas(QStringLiteral("[APP] lan discovery port=%1").arg(port)));
    EXPECT_TRUE(devLogHas(QStringLiteral("[LAN] discovery server port=%1").arg(port)));

    const CurlAnswer a = curl(QStringLiteral("http://127.0.0.2:%1/ping").arg(port));
    ASSERT_EQ(a.status, 200);
    const Json info = parseJson(a.body).value_or(Json());
    // "lip" and "lanIps" come from the interface list replaced in SetUp, and "port" is the one
    // startService() returned.
    const Json expected = {{"id", service->deviceId()},
                           {"name", "Glimmerpane"},
                           {"version", "1.0.2"},
                           {"os", "linux"},
                           {"areas", 2},
                           {"bench", service->benchId()},
                           {"status", service->status().toStdString()},
                           {"mode", "platform"},
                           {"lip", "127.0.0.2"},
                           {"lanIps", Json::array({"127.0.0.2"})},
                           {"port", port}};
    EXPECT_EQ(info, expected) << a.body.toStdString();
    // The comparison above takes the id from the service itself and would also hold if both sides
    // were 0.
    EXPECT_NE(service->deviceId(), 0u);

    EXPECT_EQ(order(Json{{"system", "lan"}}),
              (Json{{"lip", "127.0.0.2"}, {"lanIps", Json::array({"127.0.0.2"})}, {"port", port}}));

    // A stop closes the endpoint; the "lan" order then names no port, and without a device the map
    // names no device.
    service->stop();
    EXPECT_EQ(service->discoveryPort(), 0);
    EXPECT_EQ(service->discoveryInfo()["id"], 0);
    EXPECT_EQ(service->discoveryInfo()["bench"], 0);
    EXPECT_EQ(curl(QStringLiteral("http://127.0.0.1:%1/ping").arg(port)).status, 0);
    // The stop left the service without a device, as the id of 0 shows; one is attached again
    // before the order is sent.
    attachDevice();
    EXPECT_EQ(order(Json{{"system", "lan"}})["port"], 0);
}

TEST_F(DiscoveryServiceTest, WithoutAFreePortTheServiceStartsWithoutTheEndpoint)
{
    std::vector<std::unique_ptr<QTcpServer>> holders;
    // Takes a whole block of ten ports, for example 44000..44009. If one of them is busy the block
    // is given up with 0.
    const int base = startInPortBlocks(44000, 500, 10, [&](int first) {
        // Frees the ports still held from a block that was only partly taken.
        holders.clear();
        for (int p = first; p < first + 10; ++p) {
            holders.push_back(std::make_unique<QTcpServer>());
            if (!holders.back()->listen(QHostAddress::AnyIPv4, quint16(p)))
                return 0;
        }
        return first;
    });
    ASSERT_NE(base, 0);
    // The service searches exactly the ten ports held above, so it finds none free.
    config->discoveryBasePort = base;
    runTask(service->start(), 15000);
    EXPECT_TRUE(internals.device()) << "the rest of the start is not affected";
    EXPECT_NE(service->status(), "error");
    EXPECT_EQ(service->discoveryPort(), 0);
    EXPECT_EQ(order(Json{{"system", "lan"}})["port"], 0);
}

} // namespace

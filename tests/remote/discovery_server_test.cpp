// The discovery endpoint with curl as the peer: what "/ping" answers, what everything else answers,
// the headers a browser on another machine needs, and the port range.
#include <QTcpServer>

#include <memory>
#include <vector>

#include "base/failure.h"
#include "core/discovery/discovery_server.h"
#include "curl_client.h"
#include "port_blocks.h"

using namespace gp::test;

namespace {

// Runs a real endpoint on loopback and queries it from a separate curl process, so the tests check
// what goes over the wire. SetUp gives the server a callback that counts its calls in `asked` and
// returns `info`; a test changes `info` between requests and reads `asked` to see how many
// requests reached the callback. The bound port is stored in `port`, from which url() builds its
// addresses, so url() is meaningful only after SetUp.
class DiscoveryServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The lambda reads the fixture at call time and returns a copy of `info`, so a change a
        // test makes later shows in the next answer.
        server = std::make_unique<DiscoveryServer>([this] {
            ++asked;
            return info;
        });
        // basePort has to be set before start(), which searches upward from it. A port of 0 means
        // that no block yielded one.
        port = startInPortBlocks(40000, 900, DiscoveryServer::portCount, [this](int base) {
            server->basePort = base;
            return runTask(server->start());
        });
        ASSERT_NE(port, 0);
    }
    QString url(const QString &path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path); }

    TempHome home;
    Json info = Json{{"id", 77}, {"name", "Glimmerpane"}, {"status", "online"}, {"lanIps", Json::array({"10.0.0.5"})}};
    int asked = 0;
    // Declared after `info` and `asked`: members are destroyed in reverse order, so the server is
    // gone before the data its callback uses.
    std::unique_ptr<DiscoveryServer> server;
    int port = 0;
};

TEST_F(DiscoveryServerTest, PingAnswersTheProviderInfoWithThePortFromAnyOrigin)
{
    // Also from the second loopback address: the endpoint listens on every IPv4 address.
    for (const QString &host : {QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.2")}) {
        // The query string must not keep the path from matching /ping. The Origin is that of a
        // page on another machine, and the "*" below has to cover it.
        const CurlAnswer a = curl(QStringLiteral("http://%1:%2/ping?from=page").arg(host).arg(port),
                                  {QStringLiteral("-H"), QStringLiteral("Origin: http://192.168.1.9")});
        ASSERT_EQ(a.status, 200) << host.toStdString();
        EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(a.header("Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(a.header("Access-Control-Allow-Methods"), "GET, OPTIONS");
        // The provider's map holds no port; the endpoint adds the one it bound.
        Json expected = info;
        expected["port"] = port;
        EXPECT_EQ(parseJson(a.body), expected) << a.body.toStdString();
    }
    // Built afresh at every request.
    info["status"] = "offline";
    EXPECT_EQ(parseJson(curl(url(QStringLiteral("/ping"))).body).value_or(Json())["status"], "offline");
    // Two requests from the loop and one after the status change.
    EXPECT_EQ(asked, 3);
}

TEST_F(DiscoveryServerTest, PreflightAndEverythingElse)
{
    struct Case {
        const char *method;
        const char *path;
        int status;
    };
    const Case cases[] = {
        {"OPTIONS", "/ping", 204}, {"OPTIONS", "/anything", 204}, {"GET", "/PING", 404},
        {"GET", "/ping/", 404},    {"POST", "/ping", 404},        {"GET", "/", 404},
        {"HEAD", "/ping", 404},    {"GET", "/ping/../ping", 404},
    };
    for (const Case &c : cases) {
        // Without --path-as-is curl would shorten "/ping/../ping" to "/ping" before sending, and
        // the case would get the answer of a plain ping.
        QStringList args{QStringLiteral("-X"), QString::fromLatin1(c.method), QStringLiteral("--path-as-is")};
        // With "-X HEAD" curl would still wait for the body that Content-Length announces; -I
        // sends HEAD and expects headers only.
        if (QByteArray(c.method) == "HEAD")
            args = QStringList{QStringLiteral("-I")};
        const CurlAnswer a = curl(url(QString::fromLatin1(c.path)), args);
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.header("Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(a.header("Access-Control-Allow-Methods"), "GET, OPTIONS");
        if (c.status == 204)
            EXPECT_TRUE(a.body.isEmpty());
        else if (QByteArray(c.method) != "HEAD")
            EXPECT_EQ(parseJson(a.body), Json::parse(R"({"ret":"error","msg":"not found"})"));
    }
    EXPECT_EQ(asked, 0) << "only a GET of /ping asks the provider";
}

TEST_F(DiscoveryServerTest, StartTwiceKeepsThePortCloseStopsListening)
{
    EXPECT_EQ(runTask(server->start()), port) << "a running endpoint binds nothing new";
    runTask(server->close());
    EXPECT_FALSE(server->isRunning());
    EXPECT_EQ(server->port, port) << "the bound port is kept after a close";
    // A refused connection leaves curl without a header block, so the status stays at its initial
    // 0.
    EXPECT_EQ(curl(url(QStringLiteral("/ping"))).status, 0) << "nothing listens any more";
}

TEST_F(DiscoveryServerTest, FullRangeFailsNamingItAndAFreedPortIsTakenNext)
{
    DiscoveryServer other([] { return Json::object(); });
    // Both endpoints search the same range, so the port held by the running one counts as taken
    // for the other.
    other.basePort = server->basePort;
    std::vector<std::unique_ptr<QTcpServer>> holders;
    for (int p = other.basePort; p < other.basePort + DiscoveryServer::portCount; ++p) {
        if (p == port)
            continue; // held by the running endpoint
        holders.push_back(std::make_unique<QTcpServer>());
        // Another process may hold a port of the range; the test cannot set up its case then and
        // is skipped instead of failing.
        if (!holders.back()->listen(QHostAddress::AnyIPv4, quint16(p)))
            GTEST_SKIP() << "port " << p << " is busy on this machine";
    }
    try {
        runTask(other.start());
        FAIL() << "bound although every port was taken";
    } catch (const StateError &e) {
        // The range in the message includes its last port, hence the -1: base 9756 with ten ports
        // reads 9756..9765.
        EXPECT_EQ(e.text(), QStringLiteral("Bad state: no free port in %1..%2")
                                .arg(other.basePort)
                                .arg(other.basePort + DiscoveryServer::portCount - 1));
    }
    EXPECT_FALSE(other.isRunning());
    // The holders are still listening here, so the closed endpoint's port is the single free one
    // and the result must be exactly `port`.
    runTask(server->close());
    EXPECT_EQ(runTask(other.start()), port) << "the next start tries again";
}

} // namespace

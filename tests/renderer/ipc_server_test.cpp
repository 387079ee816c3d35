/*
 * Runs an IpcServer against real loopback sockets and checks both what its callbacks report and
 * what its peers receive. The fixture starts a server on a free port and appends ready, event and
 * disconnect calls to one shared log, so comparing that list proves order as well as absence. A
 * client binds to an area by sending the line built by ready(), which carries a secret the server
 * issued; its events and the server's sends pass only after that. Server and clients share the
 * test's event loop, so their traffic moves while a helper such as waitUntil turns it.
 */
#include "core/renderer/ipc_server.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QHostAddress>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>
#include <sys/socket.h>
#include <vector>

#include "base/failure.h"
#include "qt_test_support.h"

using gp::test::runTask;
using gp::test::waitUntil;

namespace {

// A renderer as the server sees it: a real loopback connection that writes raw bytes and
// collects the lines it receives.
class LineClient {
public:
    // The lambda captures this, so a client must stay where it was built; client() hands it out
    // behind a unique_ptr. The check is an EXPECT because the fatal ASSERT macros return from the
    // function, which a constructor does not allow.
    explicit LineClient(int port)
    {
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { received += reader.feed(socket.readAll()); });
        socket.connectToHost(QHostAddress::LocalHost, quint16(port));
        EXPECT_TRUE(waitUntil([this] { return socket.state() == QAbstractSocket::ConnectedState; }));
    }
    void write(const QByteArray &bytes)
    {
        socket.write(bytes);
        socket.flush();
    }
    // Turns the event loop until the server has closed the connection. False means that it was
    // still up when the wait ran out.
    bool dropped()
    {
        return waitUntil([this] { return socket.state() == QAbstractSocket::UnconnectedState; });
    }

    QTcpSocket socket;
    LineReader reader;
    QStringList received;
};

// The lowest port the kernel hands out to outgoing connections. Below it only explicit listeners
// take ports; above it, connections of every test running beside this one (and their TIME_WAIT
// remains) hold ports at random, so ten free ports in a row can become hard to find there.
int firstEphemeralPort()
{
    // The file holds two numbers separated by white space. "32768 60999" splits into two parts and
    // the first gives 32768. An unreadable or malformed file leaves ok false, which selects the
    // fallback.
    QFile range(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
    bool ok = false;
    int first = 0;
    if (range.open(QIODevice::ReadOnly))
        first = QString::fromLatin1(range.readAll())
                    .split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts)
                    .value(0)
                    .toInt(&ok);
    return ok ? first : 32768;
}

// Ports base..base+9, each held by a listener of ours until the test lets it go, so that a test
// running beside this one cannot take them between the search and their use. The search stays
// below the ports outgoing connections use and starts at a place of its own per process.
struct HeldRange {
    int base = 0;
    std::vector<std::unique_ptr<QTcpServer>> holders; // holders[i] listens on base + i

    // Resetting the slot instead of erasing it keeps holders[i] on base + i for the remaining
    // ports. The port must lie in the range, and releaseAll must not have run before.
    void release(int port) { holders[size_t(port - base)].reset(); }
    void releaseAll() { holders.clear(); }
};

// Cuts the ports from 10000 up to the first ephemeral one into blocks of portCount and returns the
// first block it can listen on completely. With 32768 as the limit and ten ports a block there are
// 22768 / 10 = 2276 blocks, the last being 32750..32759.
HeldRange holdFreeRange()
{
    const int low = 10000;
    const int blocks = (firstEphemeralPort() - low) / IpcServer::portCount;
    // This must come before the start is computed, since a count of zero would make the modulo
    // there divide by zero.
    if (blocks <= 0)
        throw std::runtime_error("no port range below the outgoing connections' ports");
    // Spread so that programs started one after another (neighbouring ids) search far apart.
    const int start = int(quint64(QCoreApplication::applicationPid()) * 2654435761u % quint64(blocks));
    for (int attempt = 0; attempt < blocks; ++attempt) {
        // The modulo wraps the search, so each block is tried once: with 2276 blocks and start
        // 2275, the second attempt gives index 0 and base 10000. A range that is not returned
        // closes its listeners at the end of the pass.
        HeldRange range{low + (start + attempt) % blocks * IpcServer::portCount, {}};
        bool allFree = true;
        for (int port = range.base; port < range.base + IpcServer::portCount && allFree; ++port) {
            range.holders.push_back(std::make_unique<QTcpServer>());
            allFree = range.holders.back()->listen(QHostAddress::LocalHost, quint16(port));
        }
        if (allFree)
            return range;
    }
    throw std::runtime_error("no free port range");
}

class IpcServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Small enough that the 300-byte payload of the framing test exceeds it, while the lines
        // of the other tests fit.
        server.maxLineBytes = 256;
        server.onReady = [this](const QString &area) { log << QStringLiteral("ready ") + area; };
        server.onEvent = [this](const QString &area, const Json &message) {
            log << QStringLiteral("event %1 %2").arg(area, jsonText(message));
        };
        server.onDisconnect = [this](const QString &area) { log << QStringLiteral("disconnect ") + area; };
        // A program searching beside this one may take the range in the moment it is let go.
        for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
            // The ports have to be let go before the server can bind, so a short gap remains. If
            // start() throws StateError, port stays 0 and the loop searches again, up to five
            // times.
            HeldRange range = holdFreeRange();
            server.basePort = range.base;
            range.releaseAll();
            try {
                port = runTask(server.start());
            } catch (const StateError &) {
            }
        }
        ASSERT_NE(port, 0);
    }
    std::unique_ptr<LineClient> client() { return std::make_unique<LineClient>(port); }
    // The "ready" line of the area's renderer, with the secret the server issued for the area.
    QByteArray ready(const QString &area, bool lineEnd = true)
    {
        // Issued once per area and then reused, so two clients can send the same valid line. A
        // test that needs a fresh secret first takes the entry out of the hash.
        if (!secrets.contains(area))
            secrets.insert(area, server.issueSecret(area));
        const QByteArray line =
            jsonText(
                Json{{"event", "ready"}, {"name", area.toStdString()}, {"secret", secrets.value(area).toStdString()}})
                .toUtf8();
        return lineEnd ? line + '\n' : line;
    }
    // Also true at once for a line logged earlier, so it cannot tell a second occurrence from the
    // first; tests that care count the entries.
    bool logged(const QString &line)
    {
        return waitUntil([&] { return log.contains(line); });
    }

    IpcServer server;
    int port = 0;
    QStringList log;
    QHash<QString, QString> secrets;
};

TEST_F(IpcServerTest, BindsTheFirstFreePortOfItsRangeAndFailsWhenAllAreTaken)
{
    HeldRange range = holdFreeRange();
    const int base = range.base;
    std::vector<std::unique_ptr<QTcpServer>> holders;
    // ASSERT_TRUE returns from this lambda only, so a failed hold marks the test as failed but
    // lets it run on.
    auto hold = [&](int p) {
        holders.push_back(std::make_unique<QTcpServer>());
        ASSERT_TRUE(holders.back()->listen(QHostAddress::LocalHost, quint16(p)));
    };
    for (int p = base + 1; p < base + IpcServer::portCount; ++p)
        range.release(p); // only base stays taken
    IpcServer second;
    second.basePort = base;
    EXPECT_EQ(runTask(second.start()), base + 1);
    EXPECT_EQ(second.port(), base + 1);

    for (int p = base + 2; p < base + IpcServer::portCount; ++p)
        hold(p);
    range.release(base); // base frees up and is taken again; base+1 is held by `second`
    hold(base);
    IpcServer third;
    third.basePort = base;
    // Caught by hand so that the text can be compared too. With base 10000 it must name
    // 10000..10009.
    try {
        runTask(third.start());
        FAIL() << "start succeeded with every port taken";
    } catch (const StateError &error) {
        EXPECT_EQ(error.text(), QStringLiteral("Bad state: no free port in %1..%2").arg(base).arg(base + 9));
    }
    EXPECT_EQ(third.port(), 0);
}

TEST_F(IpcServerTest, JunkLinesAreIgnoredAndUnboundEventsDropped)
{
    auto c = client();
    c->write("{\"event\":\"custom\",\"data\":1}\n"); // not bound yet
    // An empty line, a blank one, valid JSON that is no object, broken JSON, and two ready lines
    // without a usable name: none may bind the client or cost it the connection.
    c->write("\n   \n[1,2]\nnot json\n\"text\"\n{\"event\":\"ready\",\"name\":\"\"}\n{\"event\":\"ready\"}\n");
    // The ready line ends in CR LF and the event in CR alone, so both endings are covered. The
    // event has b before a and the number 2.0, which must come through unsorted and with its
    // decimal.
    c->write(ready("zz", false) + "\r\n{\"event\":\"custom\",\"data\":{\"b\":1,\"a\":2.0}}\r");
    ASSERT_TRUE(logged(QStringLiteral("event zz {\"event\":\"custom\",\"data\":{\"b\":1,\"a\":2.0}}")));
    // The whole log is compared, which shows that the event sent before the binding was dropped
    // and not kept for later.
    EXPECT_EQ(log, QStringList({QStringLiteral("ready zz"),
                                QStringLiteral("event zz {\"event\":\"custom\",\"data\":{\"b\":1,\"a\":2.0}}")}));
    EXPECT_EQ(c->socket.state(), QAbstractSocket::ConnectedState);
    EXPECT_TRUE(server.hasRenderer(QStringLiteral("zz")));
}

TEST_F(IpcServerTest, LastLineWithoutLineEndIsHandledBeforeTheDisconnect)
{
    auto c = client();
    // The event has no line end, so it is still an unfinished line when the connection closes. It
    // must be delivered then, ahead of the disconnect.
    c->write(ready("a1") + "{\"event\":\"display_done\"}");
    ASSERT_TRUE(logged(QStringLiteral("ready a1")));
    c->socket.disconnectFromHost();
    ASSERT_TRUE(logged(QStringLiteral("disconnect a1")));
    EXPECT_EQ(log, QStringList({QStringLiteral("ready a1"), QStringLiteral("event a1 {\"event\":\"display_done\"}"),
                                QStringLiteral("disconnect a1")}));
    EXPECT_FALSE(server.hasRenderer(QStringLiteral("a1")));
}

TEST_F(IpcServerTest, SecondReadyTakesTheAreaOverWithoutADisconnectCallback)
{
    auto first = client();
    first->write(ready("a1"));
    ASSERT_TRUE(logged(QStringLiteral("ready a1")));
    auto second = client();
    // ready() returns the same secret as for the first client, so this is a valid takeover and not
    // an impostor.
    second->write(ready("a1"));
    ASSERT_TRUE(first->dropped()) << "the replaced renderer stays connected";
    EXPECT_EQ(log, QStringList({QStringLiteral("ready a1"), QStringLiteral("ready a1")}));

    EXPECT_TRUE(server.send(QStringLiteral("a1"), Json{{"cmd", "show"}}));
    ASSERT_TRUE(waitUntil([&] { return !second->received.isEmpty(); }));
    EXPECT_EQ(second->received, QStringList{QStringLiteral("{\"cmd\":\"show\"}")});
    EXPECT_TRUE(first->received.isEmpty());

    second->socket.disconnectFromHost();
    ASSERT_TRUE(logged(QStringLiteral("disconnect a1")));
    // One entry in all, from the second client. A late report for the replaced connection would
    // make it two.
    EXPECT_EQ(log.count(QStringLiteral("disconnect a1")), 1);
}

TEST_F(IpcServerTest, ClosedEventRunsOnEventThenTheDisconnect)
{
    auto c = client();
    // All three lines go out in one write, so the custom event may already be with the server when
    // it handles "closed". It must still not reach the log.
    c->write(ready("a1") + "{\"event\":\"closed\"}\n{\"event\":\"custom\"}\n");
    ASSERT_TRUE(logged(QStringLiteral("disconnect a1")));
    EXPECT_EQ(log, QStringList({QStringLiteral("ready a1"), QStringLiteral("event a1 {\"event\":\"closed\"}"),
                                QStringLiteral("disconnect a1")}));
    EXPECT_FALSE(server.hasRenderer(QStringLiteral("a1")));
    EXPECT_TRUE(c->dropped());
}

TEST_F(IpcServerTest, KickClosesWithoutACallbackAndSendNeedsABinding)
{
    // An area without a renderer answers false to a send, and kicking it has to be harmless.
    EXPECT_FALSE(server.send(QStringLiteral("never"), Json{{"cmd", "show"}}));
    server.kick(QStringLiteral("never"));

    auto a = client();
    auto b = client();
    a->write(ready("a1"));
    b->write(ready("a2"));
    ASSERT_TRUE(logged(QStringLiteral("ready a2")));
    // Lines keep member order and number kinds.
    server.broadcast(Json::parse(R"({"cmd":"move","rect":[0.0,-1920.0,1920,1080,3840.0,1080.0]})"));
    const QString move = QStringLiteral("{\"cmd\":\"move\",\"rect\":[0.0,-1920.0,1920,1080,3840.0,1080.0]}");
    ASSERT_TRUE(waitUntil([&] { return a->received.size() == 1 && b->received.size() == 1; }));
    EXPECT_EQ(a->received.first(), move);
    EXPECT_EQ(b->received.first(), move);

    // A line written right before the kick still reaches the renderer.
    EXPECT_TRUE(server.send(QStringLiteral("a1"), Json{{"cmd", "close"}}));
    server.kick(QStringLiteral("a1"));
    EXPECT_FALSE(server.hasRenderer(QStringLiteral("a1")));
    EXPECT_TRUE(a->dropped());
    EXPECT_EQ(a->received.last(), QStringLiteral("{\"cmd\":\"close\"}"));
    // Gives a late callback time to run, since the check after it is for something that must not
    // happen.
    gp::test::processEventsFor(50);
    EXPECT_FALSE(log.contains(QStringLiteral("disconnect a1")));
    EXPECT_FALSE(server.send(QStringLiteral("a1"), Json{{"cmd", "show"}}));
    EXPECT_TRUE(server.hasRenderer(QStringLiteral("a2")));
}

TEST_F(IpcServerTest, SendToARendererWhoseConnectionBrokeAnswersFalse)
{
    auto a = client();
    a->write(ready("a1"));
    ASSERT_TRUE(logged(QStringLiteral("ready a1")));
    // The renderer resets its end; the server's loop does not turn, so only the write itself can tell.
    const linger reset{1, 0};
    // Linger switched on with zero seconds makes the close send a reset instead of an orderly end.
    // After an orderly end the server's first writes could still succeed.
    ASSERT_EQ(::setsockopt(int(a->socket.socketDescriptor()), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    a->socket.abort();
    QDeadlineTimer deadline(5000);
    bool failed = false;
    // Early writes may still be accepted, so the test asks for a false within five seconds and not
    // on the first try.
    while (!failed && !deadline.hasExpired())
        failed = !server.send(QStringLiteral("a1"), Json{{"cmd", "show"}});
    EXPECT_TRUE(failed) << "every write to the broken connection answered true";
    EXPECT_TRUE(logged(QStringLiteral("disconnect a1")));
}

TEST_F(IpcServerTest, PeerBreakingTheFramingIsDroppedAndOthersKeepWorking)
{
    auto good = client();
    auto longLine = client();
    auto badUtf8 = client();
    good->write(ready("good"));
    longLine->write(ready("long"));
    badUtf8->write(ready("bad"));
    ASSERT_TRUE(logged(QStringLiteral("ready good")) && logged(QStringLiteral("ready long"))
                && logged(QStringLiteral("ready bad")));

    // Over the 256-byte limit and without a line end, so the server has to drop the peer without
    // waiting for the line to finish.
    longLine->write("{\"event\":\"custom\",\"data\":\"" + QByteArray(300, 'x'));
    // C3 opens a two-byte character, but 28 is a plain parenthesis and no continuation byte, so
    // the line is not valid UTF-8.
    badUtf8->write("{\"event\":\"custom\",\"data\":\"\xC3\x28\"}\n");
    EXPECT_TRUE(logged(QStringLiteral("disconnect long")));
    EXPECT_TRUE(logged(QStringLiteral("disconnect bad")));
    EXPECT_TRUE(longLine->dropped());
    EXPECT_TRUE(badUtf8->dropped());

    // A character split over two writes still arrives whole.
    good->write("{\"event\":\"custom\",\"data\":\"\xE2\x82");
    // Flushing and then turning the loop lets the server read E2 82 before AC is written. Together
    // the three bytes are the euro sign, U+20AC.
    good->socket.waitForBytesWritten(1000);
    gp::test::processEventsFor(30);
    good->write("\xAC\"}\n");
    EXPECT_TRUE(logged(QStringLiteral("event good {\"event\":\"custom\",\"data\":\"\u20AC\"}")));
    EXPECT_TRUE(server.send(QStringLiteral("good"), Json{{"cmd", "show"}}));
}

TEST_F(IpcServerTest, ReadyCountsOnlyWithTheSecretIssuedForTheArea)
{
    auto real = client();
    real->write(ready("a1"));
    ASSERT_TRUE(logged(QStringLiteral("ready a1")));
    const QString other = server.issueSecret(QStringLiteral("a2"));
    struct Case {
        const char *name;
        Json line;
    };
    const QList<Case> cases = {
        {"no secret", Json{{"event", "ready"}, {"name", "a1"}}},
        {"wrong secret", Json{{"event", "ready"}, {"name", "a1"}, {"secret", std::string(64, '0')}}},
        {"secret of another area", Json{{"event", "ready"}, {"name", "a1"}, {"secret", other.toStdString()}}},
        {"secret cut short",
         Json{{"event", "ready"}, {"name", "a1"}, {"secret", secrets["a1"].left(10).toStdString()}}},
        {"secret not a text", Json{{"event", "ready"}, {"name", "a1"}, {"secret", 1}}},
        {"area never started", Json{{"event", "ready"}, {"name", "a9"}, {"secret", ""}}},
    };
    for (const Case &c : cases) {
        auto impostor = client();
        // The event behind the ready line would show up in the log if the impostor had been bound.
        impostor->write(jsonText(c.line).toUtf8() + "\n{\"event\":\"custom\"}\n");
        EXPECT_TRUE(impostor->dropped()) << c.name;
    }
    EXPECT_EQ(log, QStringList{QStringLiteral("ready a1")}) << "no impostor took the area or sent an event";
    EXPECT_TRUE(server.send(QStringLiteral("a1"), Json{{"cmd", "show"}}));
    ASSERT_TRUE(waitUntil([&] { return real->received.size() == 1; })) << "the real renderer was kicked";

    // A renderer started again gets a new secret: the old one no longer counts.
    const QString old = secrets.take(QStringLiteral("a1"));
    auto restarted = client();
    // The entry was just taken out of secrets, so ready() asks the server for a new secret here,
    // and the takeover drops the real client.
    restarted->write(ready("a1"));
    ASSERT_TRUE(real->dropped());
    auto stale = client();
    stale->write(jsonText(Json{{"event", "ready"}, {"name", "a1"}, {"secret", old.toStdString()}}).toUtf8() + "\n");
    EXPECT_TRUE(stale->dropped());
    // The two entries are the real renderer and the restarted one; the stale secret adds none.
    EXPECT_EQ(log.count(QStringLiteral("ready a1")), 2);
}

TEST_F(IpcServerTest, ConnectionsThatDoNotIdentifyAreDroppedAndCapped)
{
    server.identifyTimeoutMs = 1000;
    server.maxPendingConnections = 3;
    // Identified before the others connect, so it takes none of the three pending places and the
    // silent clients fill the cap by themselves.
    auto named = client();
    named->write(ready("a1"));
    ASSERT_TRUE(logged(QStringLiteral("ready a1")));

    std::vector<std::unique_ptr<LineClient>> silent;
    for (int i = 0; i < 3; ++i)
        silent.push_back(client());
    // Lets the server accept all three before the extra connection arrives. It must stay well
    // below the 1000 ms limit, or the silent clients would be gone before the check that they are
    // still connected.
    gp::test::processEventsFor(50);
    // Refused at once: it may not even see itself connected.
    QTcpSocket extra;
    extra.connectToHost(QHostAddress::LocalHost, quint16(port));
    EXPECT_TRUE(waitUntil([&] { return extra.state() == QAbstractSocket::UnconnectedState; }))
        << "a connection beyond the cap was kept";
    EXPECT_EQ(silent.front()->socket.state(), QAbstractSocket::ConnectedState) << "dropped before its time";
    for (auto &c : silent)
        EXPECT_TRUE(c->dropped()) << "a silent connection was kept past the time to identify";
    EXPECT_EQ(named->socket.state(), QAbstractSocket::ConnectedState) << "the identified renderer counts for neither";

    // Room again once the silent ones are gone.
    auto late = client();
    late->write(ready("a2"));
    EXPECT_TRUE(logged(QStringLiteral("ready a2")));
}

} // namespace

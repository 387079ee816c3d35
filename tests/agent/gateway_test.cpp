// The agent gateway over real sockets: a real WebSocket client (QWebSocket) and a raw HTTP client on
// loopback against the gateway bound on every IPv4 address. The handlers are small scripted ones, so
// each case shows what the gateway itself does: authentication, limits, framing, pushes, close.
#include <QDateTime>
#include <QFile>
#include <QWebSocket>

#include "agent_client.h"
#include "base/clock.h"
#include "base/failure.h"
#include "base/run_log.h"
#include "base/signal_wait.h"
#include "core/agent/agent_gateway.h"
#include "port_blocks.h"
#include "raw_http.h"

using namespace gp::test;

namespace {

// This is 32 characters long, so the 31-character prefix used in the token cases falls one short
// of it.
const QString kToken = QStringLiteral("0123456789abcdef0123456789abcdef");
// A fixed start in milliseconds for the manual clocks, so that expiry and lock times can be hit
// exactly instead of being waited for.
constexpr qint64 kNow = 1'700'000'000'000;

// Builds a fresh gateway for each test. Its callbacks capture the fixture and read the fields when
// they are called, so a test steers a running gateway by changing pairCode, pairExpires,
// consumeFails or gate.
class GatewayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        RunLog::reset();
        RunLog::init();
        gateway = std::make_unique<AgentGateway>(
            [this](QString mid, Json command) -> QCoro::Task<QString> {
                commands.push_back({mid, command});
                if (command.value("hold", false))
                    co_await SignalWait(-1).on(gate.get(), &QObject::destroyed, 1);
                // The handler returns JSON as text. The agent receives it as a nested object,
                // {"result":{"ret":"ok"}}, not as a quoted string.
                co_return QStringLiteral("{\"ret\":\"ok\"}");
            },
            [this]() -> QCoro::Task<> {
                // Throwing before the clear leaves pairCode in place, so a test can present the
                // same code again after a failed pairing.
                if (consumeFails)
                    throw StateError(QStringLiteral("disk full"));
                // Clearing the field is what makes a code work once: the gateway asks for the
                // current code through a callback that returns this field. Tests also wait for it
                // to become empty as the sign that consumption has run.
                pairCode.clear();
                co_return;
            },
            [this](QString method, Json params) -> QCoro::Task<Json> {
                // Suspends until gate is destroyed. One gate.reset() therefore releases all held
                // requests together, and they then return their params just as echo does.
                if (method == QLatin1String("hold"))
                    co_await SignalWait(-1).on(gate.get(), &QObject::destroyed, 1);
                if (method == QLatin1String("echo") || method == QLatin1String("hold"))
                    co_return params;
                // The agent sees this as an error reply with the text "Invalid argument(s):
                // unsupported method: nope", and its connection stays open.
                throw ArgumentError(QStringLiteral("unsupported method: ") + method);
            },
            [this] { return pairCode; }, [this] { return pairExpires; }, [] { return kToken; });
        // Agent gateways of the tests bind between 23000 and 27499, apart from the other servers' blocks.
        port = startInPortBlocks(23000, 450, AgentGateway::portCount, [this](int base) {
            // Runs with the base of the block being tried. 450 blocks of ten ports make 4500,
            // hence 23000 to 27499. start() returns the port it bound, which may lie anywhere in
            // the block, so tests must use port and not basePort to connect.
            gateway->basePort = base;
            return runTask(gateway->start());
        });
        // Zero means that no block could be bound. A fatal failure in SetUp keeps the test body
        // from running against a gateway that does not listen.
        ASSERT_NE(port, 0);
    }
    void TearDown() override
    {
        // The gateway goes first, while the log and the fields its callbacks read still exist.
        gateway.reset();
        RunLog::reset();
    }

    // Returns today's whole developer log, or an empty string if the file cannot be opened, so a
    // search for an expected line then fails as a normal expectation. The day comes from the
    // system time, even in tests that run on a manual clock.
    QString devLog() const
    {
        QFile file(RunLog::folder() + QStringLiteral("/dev-") + RunLog::_dayOf(QDateTime::currentDateTime())
                   + QStringLiteral(".log"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    // Sends one request on its own connection and returns what has arrived. Running into the 5 s
    // limit is not reported here: the answer is returned as it stands, and the test of close()
    // relies on that by expecting status 0 when nothing listens. A from address lets one machine
    // appear as several peers.
    RawAnswer http(const QByteArray &request, const QHostAddress &from = {})
    {
        RawRequest raw(quint16(port), request, true, from);
        // An upgraded connection stays open: its head is the whole answer.
        waitUntil([&] { return raw.closed() || (raw.headArrived() && raw.answer().status == 101); }, 5000);
        return raw.answer();
    }
    // Creates a client that presents the session token by default. A pairing test passes its code
    // in the same token parameter.
    std::unique_ptr<AgentClient> agent(const QString &query = QStringLiteral("?token=") + kToken)
    {
        return std::make_unique<AgentClient>(port, query);
    }

    // Declared first and so destroyed last, after the gateway and everything else that may still
    // use the folder.
    TempHome home;
    // Its destruction is the signal that held handlers wait for. It can be released once per test,
    // since nothing creates it again.
    std::unique_ptr<QObject> gate = std::make_unique<QObject>();
    // Records the mid and body of each command that reached the handler, which shows that a
    // malformed one was turned away earlier.
    std::vector<std::pair<QString, Json>> commands;
    QString pairCode;
    // Milliseconds on the same scale as the clock. The bound is exclusive: at exactly this time
    // the code is already refused.
    qint64 pairExpires = 0;
    bool consumeFails = false;
    std::unique_ptr<AgentGateway> gateway;
    int port = 0;
};

// Holds header lines without the request line, the Host header or the final blank line. Callers
// put the first two in front and append one more "\r\n", without which the head would never end.
const QByteArray kHandshake = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

// The cases also fix the order of the checks. An upgrade on a wrong path gets 404 although it has
// no token either, a bad token on the right path gets 403, and the 400 cases all carry the good
// token so that the handshake alone can be at fault.
TEST_F(GatewayTest, RoutesAnswerWithTheirStatusAndTheDocumentNeedsNoToken)
{
    struct Case {
        const char *name;
        QByteArray request;
        int status;
        QByteArray body; // empty: not checked
    };
    const Case cases[] = {
        {"document without token", RawRequest::get("/agent/v1/docs"), 200, {}},
        {"document by POST", "POST /agent/v1/docs HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", 404,
         R"({"error":"not found"})"},
        {"socket path without upgrade", RawRequest::get("/agent/v1"), 404, R"({"error":"not found"})"},
        {"other path", RawRequest::get("/agent/v2"), 404, R"({"error":"not found"})"},
        {"upgrade elsewhere", "GET /x HTTP/1.1\r\nHost: h\r\n" + kHandshake + "\r\n", 404, R"({"error":"not found"})"},
        {"upgrade without token", "GET /agent/v1 HTTP/1.1\r\nHost: h\r\n" + kHandshake + "\r\n", 403,
         R"({"error":"bad token"})"},
        {"upgrade with a wrong token", "GET /agent/v1?token=nope HTTP/1.1\r\nHost: h\r\n" + kHandshake + "\r\n", 403,
         R"({"error":"bad token"})"},
        {"token but no key",
         "GET /agent/v1?token=" + kToken.toLatin1()
             + " HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n\r\n",
         400,
         {}},
        {"token but another version",
         "GET /agent/v1?token=" + kToken.toLatin1()
             + " HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 8\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
         400,
         {}},
        {"upgrade header but no handshake",
         "GET /agent/v1?token=" + kToken.toLatin1()
             + " HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: close\r\n\r\n",
         400,
         {}},
    };
    for (const Case &c : cases) {
        const RawAnswer answer = http(c.request);
        EXPECT_EQ(answer.status, c.status) << c.name;
        if (!c.body.isEmpty()) {
            EXPECT_EQ(answer.body, c.body) << c.name;
            EXPECT_EQ(answer.header("content-type"), "application/json; charset=utf-8") << c.name;
        }
    }
    // The body is decoded as UTF-8 before it is compared with the gateway's own text, so a wrong
    // encoding on the wire would show up as a difference.
    const RawAnswer docs = http(RawRequest::get("/agent/v1/docs"));
    EXPECT_TRUE(docs.header("content-type").startsWith("text/markdown")) << docs.header("content-type").toStdString();
    const QString text = QString::fromUtf8(docs.body);
    EXPECT_TRUE(text.startsWith(QStringLiteral("# Glimmerpane Agent WebSocket v1\n")));
    EXPECT_EQ(text, gateway->document()) << "served exactly as built, in UTF-8";
    // The document names the port actually bound, not a fixed one.
    EXPECT_TRUE(text.contains(QStringLiteral(":%1/agent/v1").arg(port)));
    EXPECT_FALSE(text.contains(kToken)) << "the document carries no secret";
}

// The presence of the query parameter decides, not its value: "?token=" is taken as an empty token
// and refused, without falling back to the good header. The header counts when the query has no
// token at all.
TEST_F(GatewayTest, TokenFromQueryOrHeaderAndTheQueryWinsEvenEmpty)
{
    struct Case {
        const char *name;
        QString query;
        QByteArray header;
        bool opens;
    };
    const Case cases[] = {
        {"query token", QStringLiteral("?token=") + kToken, {}, true},
        {"header token", QString(), kToken.toLatin1(), true},
        {"empty query beats a good header", QStringLiteral("?token="), kToken.toLatin1(), false},
        {"wrong query beats a good header", QStringLiteral("?token=x"), kToken.toLatin1(), false},
        {"prefix of the token", QStringLiteral("?token=") + kToken.left(31), {}, false},
    };
    for (const Case &c : cases) {
        AgentClient client(port, c.query, c.header);
        EXPECT_EQ(client.open(), c.opens) << c.name;
    }
}

TEST_F(GatewayTest, PairingCodeHoldsUntilItsExpiryAndWorksOnce)
{
    ManualClock clock(kNow);
    ScopedClock scoped(clock);
    pairCode = QStringLiteral("482913");
    pairExpires = kNow + 600'000;

    // The expired attempt comes first on purpose. The clock then goes back by 1 ms and the same
    // code opens, so a refusal for age must not have used it up.
    clock.setNowMs(pairExpires);
    EXPECT_FALSE(agent(QStringLiteral("?token=482913"))->open()) << "refused at T";
    clock.setNowMs(pairExpires - 1);
    auto first = agent(QStringLiteral("?token=482913"));
    EXPECT_TRUE(first->open()) << "accepted at T - 1 ms";
    // The client can see the upgrade succeed before the consumer has run, so the test has to wait
    // here before trying the code again.
    ASSERT_TRUE(waitUntil([&] { return pairCode.isEmpty(); })) << "the code is used up after the upgrade";
    EXPECT_FALSE(agent(QStringLiteral("?token=482913"))->open()) << "the same code again";
    // Using the code up ends its validity for new connections, while the connection it opened
    // keeps working.
    EXPECT_EQ(first->request("p", "echo", Json{{"x", 1}}), (Json{{"mid", "p"}, {"result", Json{{"x", 1}}}}));
}

TEST_F(GatewayTest, SecondPairingWhileOneIsInProgressAndAFailedConsumption)
{
    ManualClock clock(kNow);
    ScopedClock scoped(clock);
    pairCode = QStringLiteral("111222");
    pairExpires = kNow + 600'000;
    // Since the consumer now throws before clearing the code, 111222 stays valid for every attempt
    // in this test.
    consumeFails = true;
    // Two handshakes on the wire together: the second meets the first one's pairing.
    RawRequest one(quint16(port), "GET /agent/v1?token=111222 HTTP/1.1\r\nHost: h\r\n" + kHandshake + "\r\n");
    RawRequest two(quint16(port), "GET /agent/v1?token=111222 HTTP/1.1\r\nHost: h\r\n" + kHandshake + "\r\n");
    ASSERT_TRUE(waitUntil([&] { return one.headArrived() && two.headArrived(); }));
    const int first = one.answer().status, second = two.answer().status;
    // Either request may be served first. The minimum shows that at least one was accepted, and
    // the 403 check below that the other was not: had both got 101, the minimum would still be 101
    // but refused.status would be 101 as well.
    EXPECT_EQ(std::min(first, second), 101);
    const RawAnswer refused = first == 101 ? two.answer() : one.answer();
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, R"({"error":"pairing in progress"})");

    // The consumption failed: the new connection is closed with 1011 and a later pairing may run.
    auto failed = agent(QStringLiteral("?token=111222"));
    // The upgrade is answered before consumption is attempted, so the client does open. After that
    // an HTTP status is no longer possible, and the failure has to be told by a close code.
    ASSERT_TRUE(failed->open());
    EXPECT_TRUE(failed->closedWith(1011, QStringLiteral("pairing failed"))) << failed->ending().toStdString();
    consumeFails = false;
    // Opening here shows that the mark for a pairing in progress was taken back after the failure.
    // Otherwise this attempt would be refused as the second one was above.
    EXPECT_TRUE(agent(QStringLiteral("?token=111222"))->open());
}

TEST_F(GatewayTest, ABurstOfWrongCodesLocksThePeerOutAndTheCodeSpaceCannotBeWalked)
{
    ManualClock clock(kNow);
    ScopedClock scoped(clock);
    pairCode = QStringLiteral("654321");
    pairExpires = kNow + 600'000;
    // No source address is given, so all guesses come from the same peer and add up in its count.
    const auto status = [&](const QByteArray &token) {
        return http("GET /agent/v1?token=" + token + " HTTP/1.1\r\nHost: h\r\n" + kHandshake + "\r\n").status;
    };
    for (int i = 0; i < AgentAuthThrottle::kFreeFailures; ++i)
        EXPECT_EQ(status(QByteArray::number(100000 + i)), 403) << "failure " << i;
    EXPECT_EQ(status("654321"), 429) << "even the right code is refused while the peer is locked out";
    const RawAnswer locked = http("GET /agent/v1?token=1 HTTP/1.1\r\nHost: h\r\n" + kHandshake + "\r\n");
    EXPECT_EQ(locked.body, R"({"error":"too many attempts"})");

    // The lock doubles with each further failure once it has run out.
    clock.advanceMs(AgentAuthThrottle::kFirstLockMs);
    // With L for kFirstLockMs: at L the first lock is over, so this guess is judged, fails with
    // 403 and starts a lock of 2L. At 2L the peer is still locked, and at 3L the right code opens.
    // The attempts answered with 429 in between did not lengthen either lock.
    EXPECT_EQ(status("999999"), 403);
    EXPECT_EQ(status("654321"), 429);
    clock.advanceMs(AgentAuthThrottle::kFirstLockMs);
    EXPECT_EQ(status("654321"), 429) << "the second lock lasts twice as long";
    clock.advanceMs(AgentAuthThrottle::kFirstLockMs);
    EXPECT_TRUE(agent(QStringLiteral("?token=654321"))->open()) << "after the lock the right code works";

    // Throughput bound: within the code's 600 s, one peer gets far fewer guesses than codes exist.
    AgentAuthThrottle throttle;
    int guesses = 0;
    // Steps of 10 ms give 60,000 chances to guess in 600 s. A guess is made whenever the peer is
    // not locked and is recorded as a failure at once, which is the fastest pace the throttle
    // allows at this step.
    for (qint64 t = 0; t < 600'000; t += 10) {
        clock.setNowMs(kNow + t);
        if (!throttle.peerLocked(QStringLiteral("10.0.0.9"))) {
            throttle.recordFailure(QStringLiteral("10.0.0.9"));
            ++guesses;
        }
    }
    // Fewer than 40 of the 60,000 chances may get through, against the six-digit codes used here.
    EXPECT_LT(guesses, 40);
}

TEST_F(GatewayTest, WhilePairingIsLockedEveryCodeGetsTheSameAnswerAndTheSessionTokenStillWorks)
{
    ManualClock clock(kNow);
    ScopedClock scoped(clock);
    pairCode = QStringLiteral("654321");
    pairExpires = kNow + 600'000;
    // Binds the request to a chosen loopback address, so that failures can be spread over peers
    // that each stay below their own limit.
    const auto upgrade = [&](const QByteArray &token, const QString &from) {
        return http("GET /agent/v1?token=" + token + " HTTP/1.1\r\nHost: h\r\n" + kHandshake + "\r\n",
                    QHostAddress(from));
    };
    // One wrong code from each of many addresses: no peer is locked, pairing is.
    for (int i = 0; i < AgentAuthThrottle::kOverallFailures; ++i)
        ASSERT_EQ(upgrade(QByteArray::number(100000 + i), QStringLiteral("127.0.0.%1").arg(2 + i)).status, 403) << i;
    // This address must not be among those that failed above. The last of them is 127.0.0.(1 +
    // kOverallFailures), so the two stay apart as long as that constant is at most 98.
    const QString fresh = QStringLiteral("127.0.0.100");
    // Both come from a peer without a failure of its own, so the 429 can only stem from the
    // overall lock. A different status or body for the right code would confirm a guess even while
    // pairing is locked.
    const RawAnswer wrong = upgrade("111111", fresh), right = upgrade("654321", fresh);
    EXPECT_EQ(wrong.status, 429);
    EXPECT_EQ(right.status, wrong.status) << "the right code must not stand out";
    EXPECT_EQ(right.body, wrong.body);
    EXPECT_EQ(upgrade(kToken.toLatin1(), fresh).status, 101) << "the session token still opens";
    EXPECT_FALSE(pairCode.isEmpty()) << "the code was not used up";

    // The clock stood still during the burst, so all failures bear the same time and advancing by
    // exactly one window ages them out together.
    clock.advanceMs(AgentAuthThrottle::kOverallWindowMs);
    EXPECT_EQ(upgrade("654321", fresh).status, 101) << "once the failures are a minute old";
}

TEST_F(GatewayTest, FrameSizesAndKindsAndTheOtherAgentsKeepWorking)
{
    auto bystander = agent();
    ASSERT_TRUE(bystander->open());
    // A request padded to an exact size in UTF-8 bytes (the padding is two-byte characters and one
    // one-byte character as needed).
    const auto sized = [](int bytes) {
        // The fixed parts take 45 bytes. For 65,536 that leaves 65,491, an odd number, so one x
        // and 32,745 two-byte characters follow. For 65,537 it leaves 65,492, which is 32,746 of
        // them. Both messages are 32,791 characters long, so only a limit counted in bytes can
        // tell them apart.
        QString text = QStringLiteral("{\"mid\":\"s\",\"method\":\"echo\",\"params\":{\"p\":\"");
        const QString tail = QStringLiteral("\"}}");
        int room = bytes - int(text.toUtf8().size()) - int(tail.toUtf8().size());
        if (room % 2) {
            text += u'x';
            --room;
        }
        text += QString(room / 2, QChar(0x00e9));
        return text + tail;
    };
    auto exact = agent();
    ASSERT_TRUE(exact->open());
    // Checks the helper itself, since one byte more or less would make the boundary cases below
    // meaningless.
    ASSERT_EQ(sized(65536).toUtf8().size(), 65536);
    exact->sendText(sized(65536));
    EXPECT_TRUE(exact->replyTo("s").has_value()) << "65,536 bytes are accepted";

    auto over = agent();
    ASSERT_TRUE(over->open());
    over->sendText(sized(65537));
    EXPECT_TRUE(over->closedWith(1009, QStringLiteral("message too large or not text")))
        << over->ending().toStdString();

    auto binary = agent();
    ASSERT_TRUE(binary->open());
    // Two bytes are far below the size limit, so it is the frame's kind that closes the
    // connection, with the same code and reason as an oversized text.
    binary->socket.sendBinaryMessage("{}");
    EXPECT_TRUE(binary->closedWith(1009, QStringLiteral("message too large or not text")));

    auto huge = agent();
    ASSERT_TRUE(huge->open());
    huge->sendText(QString(1024 * 1024, u'x'));
    // Beyond what is read at all, the WebSocket layer closes with the same code and its own reason.
    ASSERT_TRUE(waitUntil([&] { return huge->disconnected; }));
    EXPECT_EQ(huge->socket.closeCode(), 1009) << huge->ending().toStdString();

    // Connected before the others were closed, the bystander shows that each limit ends just the
    // offending connection. Its request has no params, which the handler receives as an empty
    // object.
    EXPECT_EQ(bystander->request("b", "echo"), (Json{{"mid", "b"}, {"result", Json::object()}}));
    EXPECT_TRUE(devLog().contains(QStringLiteral("[AGENT] client limited: message too large or not text")));
}

TEST_F(GatewayTest, RateWindowAndPendingLimit)
{
    // The rate window moves only when the test advances this clock, so a slow machine cannot
    // spread the messages over two windows.
    ManualClock clock(kNow);
    ScopedClock scoped(clock);
    auto steady = agent();
    ASSERT_TRUE(steady->open());
    for (int i = 0; i < 60; ++i)
        steady->send(Json{{"mid", i}, {"method", "echo"}});
    ASSERT_TRUE(steady->replyTo("59").has_value()) << "60 messages in one window are all handled";
    clock.advanceMs(AgentGateway::kRateWindowMs);
    steady->send(Json{{"mid", 60}, {"method", "echo"}});
    EXPECT_TRUE(steady->replyTo("60").has_value()) << "a message 1000 ms after the window's start opens a new one";
    EXPECT_FALSE(steady->disconnected);

    auto flood = agent();
    ASSERT_TRUE(flood->open());
    // One more than the 60 accepted above, all at the same clock time, so the last one exceeds the
    // window.
    for (int i = 0; i < 61; ++i)
        flood->send(Json{{"mid", i}, {"method", "echo"}});
    EXPECT_TRUE(flood->closedWith(1008, QStringLiteral("rate limit exceeded"))) << flood->ending().toStdString();

    auto busy = agent();
    ASSERT_TRUE(busy->open());
    // Eight unanswered requests are allowed. The ninth would be answered at once, yet it is the
    // one that closes the connection. Nine messages stay well below the rate limit, so this is the
    // pending limit at work.
    for (int i = 0; i < 8; ++i)
        busy->send(Json{{"mid", i}, {"method", "hold"}});
    busy->send(Json{{"mid", "ninth"}, {"method", "echo"}});
    EXPECT_TRUE(busy->closedWith(1008, QStringLiteral("too many pending requests"))) << busy->ending().toStdString();
    // Must come after the close has been seen: the point is that handlers resuming late find their
    // connection gone. The request on steady then shows that the gateway survived it.
    gate.reset(); // the held handlers finish: nothing is sent to the closed connection, nothing breaks
    EXPECT_EQ(steady->request("after", "echo"), (Json{{"mid", "after"}, {"result", Json::object()}}));
}

TEST_F(GatewayTest, RequestsAndTheirErrors)
{
    auto client = agent();
    ASSERT_TRUE(client->open());
    struct Case {
        const char *name;
        QString sent;
        Json reply;
    };
    // An error carries an empty mid when none could be read, as with broken JSON or an array. A
    // numeric mid comes back as a string, 7 as "7", and params that are not an object, such as
    // [1], reach the handler as {}.
    const Case cases[] = {
        {"invalid JSON", QStringLiteral("{nope"),
         Json{{"mid", ""},
              {"error",
               {{"message", "FormatException: parse error at line 1, column 3: syntax error while parsing object key - "
                            "invalid literal; last read: '{no'; expected string literal"}}}}},
        {"nested too deep", QString(300, u'[') + QString(300, u']'),
         Json{{"mid", ""}, {"error", {{"message", "FormatException: nesting deeper than 256 levels"}}}}},
        {"not an object", QStringLiteral("[1,2]"),
         Json{{"mid", ""}, {"error", {{"message", "FormatException: object required"}}}}},
        {"command without command", QStringLiteral(R"({"mid":"c","method":"command","params":{}})"),
         Json{{"mid", "c"}, {"error", {{"message", "FormatException: command required"}}}}},
        {"unknown method", QStringLiteral(R"({"mid":"u","method":"nope"})"),
         Json{{"mid", "u"}, {"error", {{"message", "Invalid argument(s): unsupported method: nope"}}}}},
        {"numeric mid", QStringLiteral(R"({"mid":7,"method":"echo","params":[1]})"),
         Json{{"mid", "7"}, {"result", Json::object()}}},
        {"command", QStringLiteral(R"({"mid":"k","method":"command","params":{"command":{"text":"hi"}}})"),
         Json{{"mid", "k"}, {"result", {{"ret", "ok"}}}}},
    };
    for (const Case &c : cases) {
        // Counting from here and waiting for one more message ties back() to the current case, as
        // no other request is outstanding.
        const size_t before = client->messages.size();
        client->sendText(c.sent);
        ASSERT_TRUE(waitUntil([&] { return client->messages.size() > before; })) << c.name;
        EXPECT_EQ(client->messages.back(), c.reply) << c.name;
    }
    // A missing mid and a null one are both replaced by a generated one. The first is a1, so the
    // earlier requests, with or without a readable mid, did not use up a number.
    client->sendText(QStringLiteral(R"({"method":"echo"})"));
    client->sendText(QStringLiteral(R"({"mid":null,"method":"echo"})"));
    EXPECT_TRUE(client->replyTo("a1").has_value());
    EXPECT_TRUE(client->replyTo("a2").has_value()) << "generated mids count on";
    // The command without a body was refused before the handler, which leaves the one valid
    // command.
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].second, (Json{{"text", "hi"}}));
    EXPECT_FALSE(client->disconnected) << "errors leave the connection open";
}

TEST_F(GatewayTest, EventsAndProgressReachEveryAgentAndCloseSaysGoodbye)
{
    auto a = agent(), b = agent(), c = agent();
    ASSERT_TRUE(a->open() && b->open() && c->open());
    // The clients know that they are open before the gateway need have counted them, and a
    // broadcast sent too early could miss one.
    ASSERT_TRUE(waitUntil([&] { return gateway->clientCount() == 3; }));
    gateway->broadcast(Json{{"name", "content"}, {"data", {{"area", "a1"}}}});
    // The mid in the data wins over the argument: agents receive "x", not "m9".
    gateway->progress(QStringLiteral("m9"), Json{{"progress", "1/2"}, {"mid", "x"}});
    for (AgentClient *client : {a.get(), b.get(), c.get()}) {
        ASSERT_TRUE(waitUntil([&] { return client->messages.size() == 2; }));
        EXPECT_EQ(client->messages[0],
                  (Json{{"method", "event"}, {"params", {{"name", "content"}, {"data", {{"area", "a1"}}}}}}));
        EXPECT_EQ(client->messages[1], (Json{{"method", "progress"}, {"params", {{"mid", "x"}, {"progress", "1/2"}}}}));
    }

    // Remembers the log's length so that the lines below are sought in what close() itself wrote.
    const int logStart = int(devLog().size());
    runTask(gateway->close());
    for (AgentClient *client : {a.get(), b.get(), c.get()})
        EXPECT_TRUE(client->closedWith(1001, QStringLiteral("server stopped"))) << client->ending().toStdString();
    const QString log = devLog().mid(logStart);
    EXPECT_LT(log.indexOf(QStringLiteral("client closed (2)")), log.indexOf(QStringLiteral("client closed (1)")));
    EXPECT_LT(log.indexOf(QStringLiteral("client closed (1)")), log.indexOf(QStringLiteral("client closed (0)")));
    EXPECT_EQ(gateway->clientCount(), 0);
    EXPECT_EQ(gateway->port, port) << "the port is kept after a close";
    EXPECT_EQ(http(RawRequest::get("/agent/v1/docs")).status, 0) << "nothing listens any more";
    // close() is not final: the same object can listen again and gets its former port back.
    EXPECT_EQ(runTask(gateway->start()), port) << "a later start binds again";
}

TEST_F(GatewayTest, IdleConnectionsOfOneHostLockNobodyElseOut)
{
    // One host opens more idle connections than the server has places, and sends nothing. They go
    // in batches, so that none waits on the listen backlog.
    const int share = HttpServer::Limits{}.maxConnectionsPerPeer;
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    // Counts the sockets in one state. A socket still connecting is in neither of the two states
    // used below, so the sum of both reaching the total means that the batch is settled.
    const auto settled = [&](QAbstractSocket::SocketState state) {
        return std::count_if(idle.begin(), idle.end(),
                             [&](const std::unique_ptr<QTcpSocket> &socket) { return socket->state() == state; });
    };
    while (idle.size() < 260) {
        for (int i = 0; i < 20; ++i) {
            idle.push_back(std::make_unique<QTcpSocket>());
            idle.back()->connectToHost(QHostAddress::LocalHost, quint16(port));
        }
        ASSERT_TRUE(waitUntil([&] {
            return settled(QAbstractSocket::ConnectedState) + settled(QAbstractSocket::UnconnectedState)
                   == qsizetype(idle.size());
        }));
    }
    const auto refused = [&] { return settled(QAbstractSocket::UnconnectedState); };
    // The system may complete a connection before the server turns it away, so a socket can count
    // as connected first and drop later. The outcome of this wait is left to the exact comparison
    // at the end.
    waitUntil([&] { return refused() >= 260 - share; });

    const QHostAddress other(QStringLiteral("127.0.0.2"));
    RawRequest docs(quint16(port), RawRequest::get("/agent/v1/docs"), true, other);
    RawRequest upgrade(quint16(port),
                       "GET /agent/v1?token=" + kToken.toLatin1() + " HTTP/1.1\r\nHost: h\r\n" + kHandshake + "\r\n",
                       true, other);
    ASSERT_TRUE(waitUntil([&] { return docs.closed() && upgrade.headArrived(); }));
    EXPECT_EQ(docs.answer().status, 200) << "the document for another host";
    EXPECT_EQ(upgrade.answer().status, 101) << "an agent on another host";
    // Compared for equality, and only after the other host was served: more refusals would mean
    // that the idle host lost places within its share, fewer that it held more than its share.
    EXPECT_EQ(refused(), 260 - share) << "the idle host kept only its own share";
}

TEST_F(GatewayTest, AgentsBeyondTheCapAreClosedAndTheirPairingCodeStaysUnused)
{
    gateway->maxClients = 3;
    std::vector<std::unique_ptr<AgentClient>> admitted;
    for (int i = 0; i < 3; ++i) {
        admitted.push_back(agent());
        ASSERT_TRUE(admitted.back()->open());
    }
    ASSERT_TRUE(waitUntil([&] { return gateway->clientCount() == 3; }));
    auto extra = agent();
    // The cap is applied after the upgrade, so the agent is told by a close code and reason rather
    // than by an HTTP status.
    EXPECT_TRUE(extra->closedWith(1008, QStringLiteral("too many connections"))) << extra->ending().toStdString();
    pairCode = QStringLiteral("246810");
    // No manual clock is installed here, so the expiry has to be set from the current one. A time
    // based on kNow would not fit.
    pairExpires = Clock::current().nowMs() + 600'000;
    auto pairing = agent(QStringLiteral("?token=246810"));
    EXPECT_TRUE(pairing->closedWith(1008, QStringLiteral("too many connections")));
    // The cap must be checked before the code is consumed. The same code is used again below, once
    // there is room.
    EXPECT_EQ(pairCode, QStringLiteral("246810")) << "a refused connection used the code up";
    EXPECT_EQ(gateway->clientCount(), 3);
    EXPECT_EQ(admitted[0]->request("e", "echo"), (Json{{"mid", "e"}, {"result", Json::object()}}));

    // A place that frees up is taken again, by the pairing too.
    admitted.pop_back();
    // Destroying the client ends its connection, but the gateway learns of it through the event
    // loop. Without this wait the next agent could still meet a full house.
    ASSERT_TRUE(waitUntil([&] { return gateway->clientCount() == 2; }));
    auto later = agent(QStringLiteral("?token=246810"));
    ASSERT_TRUE(later->open());
    EXPECT_TRUE(waitUntil([&] { return pairCode.isEmpty(); }));
    EXPECT_EQ(later->request("l", "echo"), (Json{{"mid", "l"}, {"result", Json::object()}}));
}

TEST_F(GatewayTest, AgentsThatStopReadingAreDroppedBeforeTheirBacklogOutgrowsTheLimit)
{
    // 1 MiB. A payload is 61,440 bytes, so 17 events fit in the queue of a stalled agent and an
    // 18th would bring it to 1,105,920, over the limit.
    gateway->maxQueuedBytes = 1 << 20;
    // Three agents that upgrade and then never read a byte, beside one that keeps up.
    std::vector<std::unique_ptr<RawRequest>> stalled;
    for (int i = 0; i < 3; ++i)
        stalled.push_back(std::make_unique<RawRequest>(quint16(port),
                                                       "GET /agent/v1?token=" + kToken.toLatin1()
                                                           + " HTTP/1.1\r\nHost: h\r\n" + kHandshake + "\r\n",
                                                       /*read=*/false));
    auto reader = agent();
    ASSERT_TRUE(reader->open());
    ASSERT_TRUE(waitUntil([&] { return gateway->clientCount() == 4; }));

    // 400 events of 60 KB: 24 MB for each agent, far beyond what the kernel buffers.
    const std::string payload(60 * 1024, 'x');
    const int events = 400;
    qint64 mostWaiting = 0;
    for (int i = 0; i < events; ++i) {
        gateway->broadcast(Json{{"name", "custom"}, {"data", {{"n", i}, {"p", payload}}}});
        // The connections are children of the gateway. They are measured right after the
        // broadcast, before the event loop can write anything out, when their queues are at their
        // longest.
        for (const QWebSocket *connection : gateway->findChildren<QWebSocket *>())
            mostWaiting = std::max(mostWaiting, connection->bytesToWrite());
        // Waiting for every event keeps the reader from falling behind and runs the event loop, so
        // that the others' queues drain into the kernel until its buffers are full.
        ASSERT_TRUE(waitUntil([&] { return reader->messages.size() == size_t(i + 1); })) << "event " << i;
    }
    EXPECT_LE(mostWaiting, gateway->maxQueuedBytes) << "bytes waiting for one agent";
    EXPECT_EQ(gateway->clientCount(), 1) << "the agents that never read are gone";
    EXPECT_FALSE(reader->disconnected);
    // The last event is number 399. With 400 messages counted one by one, the agent that kept up
    // has missed none.
    EXPECT_EQ(reader->messages.back()["params"]["data"]["n"], events - 1);
    EXPECT_TRUE(devLog().contains(QStringLiteral("[AGENT] client limited: too far behind")));
}

TEST_F(GatewayTest, AFullRangeFailsWithItsPorts)
{
    // Empty handlers suffice, because start() is expected to fail before any agent can connect.
    AgentGateway second({}, {}, {}, {}, {}, {});
    second.basePort = gateway->basePort;
    // Every other port of the range taken by plain listeners.
    std::vector<std::unique_ptr<HttpServer>> blockers;
    for (int p = gateway->basePort; p < gateway->basePort + AgentGateway::portCount; ++p) {
        // The fixture's gateway already holds this port. With the blockers on the other nine the
        // range is full, and the vector keeps them listening until the test ends.
        if (p == port)
            continue;
        blockers.push_back(std::make_unique<HttpServer>());
        blockers.back()->listen(QHostAddress::AnyIPv4, quint16(p));
    }
    try {
        runTask(second.start());
        ADD_FAILURE() << "bound a port of a full range";
    } catch (const StateError &error) {
        // The message names the first and last port inclusively, so a range of ten ends at
        // basePort + 9.
        EXPECT_EQ(
            error.text(),
            QStringLiteral("Bad state: no free port in %1..%2").arg(gateway->basePort).arg(gateway->basePort + 9));
    }
}

} // namespace

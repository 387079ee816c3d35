// The shared HTTP server with real sockets: keep-alive and pipelining, size caps, streamed bodies
// with a client that stops reading, and the upgrade hook with a real WebSocket client.
#include <QPointer>
#include <QTemporaryFile>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <qcoro/qcorotimer.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "core/http/http_server.h"
#include "raw_http.h"

using namespace gp::test;

namespace {

// Runs an HttpServer on a free loopback port and checks what real clients see: status, body bytes,
// and whether and when the connection ends. A test sets limits and a coroutine handler, listens on
// port 0 and reads the real port back from http.port(). Server and client mostly share the test's
// thread, so waiting goes through waitUntil or processEventsFor, which let both sides run; a
// blocking wait here would stop the server too. The stall tests pair a short timeout with a body
// too large for the kernel's buffers, so a client that does not read really blocks the writer.
struct Server {
    HttpServer http;
    int handled = 0;
    Server()
    {
        // The handler captures this, so a Server has to stay at its address while http can still
        // call it. It echoes the parsed parts of the request, which lets a test check the parser
        // through the answer's body.
        http.setHandler([this](const HttpRequest &request, HttpResponse &response) -> QCoro::Task<> {
            ++handled;
            response.send(200, "text/plain",
                          request.method + " " + request.path + " q=" + request.query + " body=" + request.body
                              + " x=" + request.header("x-test"));
            // Nothing is awaited here; co_return is what makes the lambda a coroutine, as its Task
            // return type requires.
            co_return;
        });
        EXPECT_TRUE(http.listen(QHostAddress::LocalHost, 0));
    }
};

} // namespace

TEST(HttpServer, AnswersRequestsOneAfterAnotherOnOneConnection)
{
    Server s;
    // Two pipelined requests, the second with a body, on one keep-alive connection.
    RawRequest r(s.http.port(), "GET /a%20b?x=1 HTTP/1.1\r\nHost: h\r\nX-Test: one\r\n\r\n"
                                "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
    // The second request asks for a close, so the closed connection is the sign that both answers
    // are complete.
    ASSERT_TRUE(waitUntil([&] { return r.closed(); }));
    // The first answer's head is parsed and all that follows counts as body, so a.body holds the
    // first body and then the whole second answer, head included.
    const RawAnswer a = r.answer();
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(a.body.startsWith("GET /a%20b q=x=1 body= x=one")) << a.body.constData();
    EXPECT_TRUE(a.body.contains("HTTP/1.1 200 OK")) << "second answer on the same connection";
    // The empty x= at the end shows that the first request's X-Test header did not leak into the
    // second, and body=hello that exactly the 5 declared bytes were taken.
    EXPECT_TRUE(a.body.endsWith("POST /p q= body=hello x=")) << a.body.constData();
    EXPECT_EQ(s.handled, 2);
}

TEST(HttpServer, RefusesOversizedAndBrokenRequests)
{
    Server s;
    HttpServer::Limits limits;
    limits.maxHeaderBytes = 1024;
    limits.maxTargetBytes = 256;
    limits.maxBodyBytes = 16;
    // The server is already listening, so limits set now have to hold for connections that come
    // later.
    s.http.setLimits(limits);
    struct Case {
        const char *name;
        QByteArray request;
        int status;
    };
    // Each request breaks one rule. The 301-byte target is over 256 but well under the 1024 bytes
    // for headers, so 414 cannot be mistaken for 431. The declared 17 bytes are one over the cap
    // of 16 and are not sent, so the refusal has to come from Content-Length alone.
    const QList<Case> cases = {
        {"headers over the cap", "GET / HTTP/1.1\r\nX-Big: " + QByteArray(2000, 'a') + "\r\n\r\n", 431},
        {"target over the cap", "GET /" + QByteArray(300, 'a') + " HTTP/1.1\r\n\r\n", 414},
        {"declared body over the cap", "POST / HTTP/1.1\r\nContent-Length: 17\r\n\r\n", 413},
        {"not HTTP", "HELLO\r\n\r\n", 400},
    };
    for (const auto &c : cases) {
        const RawAnswer a = fetch(s.http.port(), c.request);
        EXPECT_EQ(a.status, c.status) << c.name;
    }
    // A refusal is made before the handler runs, so handlers can rely on the limits.
    EXPECT_EQ(s.handled, 0);
}

TEST(HttpServer, DropsAClientThatStopsReadingAStreamedBody)
{
    // A large sparse file for the kernel-to-socket path.
    QTemporaryFile big;
    ASSERT_TRUE(big.open());
    // Resizing gives 256 MiB without writing them, far more than socket buffers take in, so the
    // sender has to run into the stalled client.
    ASSERT_TRUE(big.resize(qint64(256) << 20));
    for (const bool fromFile : {false, true}) {
        HttpServer http;
        HttpServer::Limits limits;
        // A stall shows after 300 ms, well within the 10 s the test waits for the handler.
        limits.stallTimeoutMs = 300;
        limits.writeHighWater = 64 * 1024;
        http.setLimits(limits);
        bool writeFailed = false;
        bool finished = false;
        http.setHandler([&](const HttpRequest &, HttpResponse &response) -> QCoro::Task<> {
            // Both ways of sending announce the same length: 256 blocks of 1 MiB equal the file's
            // size.
            response.setHeader("Content-Length", QByteArray::number(big.size()));
            if (fromFile) {
                // sendFile and write both resume the handler with false once the client is given
                // up, which is how a handler learns to stop producing.
                writeFailed = !co_await response.sendFile(big.handle(), 0, big.size());
            } else {
                const QByteArray block(1 << 20, 'x');
                for (int i = 0; i < 256 && !writeFailed; ++i)
                    writeFailed = !co_await response.write(block);
            }
            // Set after the last await, so the wait below also proves that the suspended handler
            // was resumed and not left hanging.
            finished = true;
        });
        ASSERT_TRUE(http.listen(QHostAddress::LocalHost, 0));
        RawRequest stalled(http.port(), RawRequest::get("/big"), /*read=*/false);
        ASSERT_TRUE(waitUntil([&] { return finished; }, 10000))
            << (fromFile ? "sendFile" : "write") << ": the handler never learnt that the client stalled";
        EXPECT_TRUE(writeFailed) << (fromFile ? "sendFile" : "write");
    }
}

TEST(HttpServer, AStreamedBodyFarAboveTheHighWaterArrivesWholeAndInOrder)
{
    // Writes go straight to the kernel while it takes them and queue behind what it did not take:
    // blocks of different bytes show any that overtook, doubled or went missing.
    HttpServer http;
    HttpServer::Limits limits;
    limits.writeHighWater = 64 * 1024;
    http.setLimits(limits);
    std::vector<QByteArray> blocks;
    QByteArray expected;
    // Sizes cycle through about 200, 400 and 600 KiB, all above the 64 KiB high water, and the
    // added i makes them uneven: i = 1 gives 409601 bytes of 'b'. Neighbouring blocks differ in
    // letter, so a swap changes the result.
    for (int i = 0; i < 48; ++i) {
        blocks.push_back(QByteArray((i % 3 + 1) * 200 * 1024 + i, char('a' + i % 26)));
        expected += blocks.back();
    }
    http.setHandler([&](const HttpRequest &, HttpResponse &response) -> QCoro::Task<> {
        response.setHeader("Content-Length", QByteArray::number(expected.size()));
        // The loop holds references into blocks across suspensions, so blocks must stay unchanged
        // until the body is sent.
        for (const QByteArray &block : blocks)
            if (!co_await response.write(block))
                co_return;
    });
    ASSERT_TRUE(http.listen(QHostAddress::LocalHost, 0));
    // The client reads on a thread of its own, so the kernel makes room while the server's loop runs on.
    const quint16 port = http.port();
    QByteArray raw;
    std::atomic<bool> done = false;
    // The socket is created inside the thread because a Qt socket belongs to the thread that makes
    // it. The thread alone touches raw until join, so raw needs no lock.
    std::thread reader([&] {
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, port);
        if (s.waitForConnected(5000)) {
            s.write("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
            // waitForReadyRead returns false on a disconnect as well as on a timeout, so the
            // server's close ends the loop; bytes still buffered are picked up after it.
            while (s.waitForReadyRead(10000))
                raw += s.readAll();
            raw += s.readAll();
        }
        done = true;
    });
    // The result is kept and asserted after join: a failed ASSERT returns from the test, and
    // destroying a thread that is still joinable ends the process. Joining first would block the
    // loop that the server needs to send.
    const bool ended = waitUntil([&] { return done.load(); }, 20000);
    reader.join();
    ASSERT_TRUE(ended);
    const qsizetype bodyAt = raw.indexOf("\r\n\r\n") + 4;
    EXPECT_TRUE(raw.startsWith("HTTP/1.1 200 ")) << raw.left(40).constData();
    EXPECT_EQ(raw.size() - bodyAt, expected.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print some 19 MB of body.
    EXPECT_TRUE(raw.mid(bodyAt) == expected) << "the body's bytes came out of order";
}

TEST(HttpServer, AnAnswerShorterThanItsLengthEndsWithAClose)
{
    HttpServer http;
    http.setHandler([](const HttpRequest &, HttpResponse &response) -> QCoro::Task<> {
        // Ten bytes are promised and three sent. On a keep-alive connection the client would take
        // the next answer's bytes for the missing seven, so the server has to close instead of
        // reusing it.
        response.setHeader("Content-Length", "10");
        co_await response.write("abc"); // the rest never comes; the handler ends
    });
    ASSERT_TRUE(http.listen(QHostAddress::LocalHost, 0));
    RawRequest r(http.port(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n"); // keep-alive
    ASSERT_TRUE(waitUntil([&] { return r.closed(); }, 5000)) << "the client waits for 7 bytes that never come";
    EXPECT_EQ(r.answer().body, "abc");
}

TEST(HttpServer, AClosingConnectionThatStopsMovingIsDropped)
{
    HttpServer http;
    HttpServer::Limits limits;
    limits.stallTimeoutMs = 300;
    limits.writeHighWater = qint64(64) << 20; // the whole body is queued before the handler ends
    http.setLimits(limits);
    // Null has two meanings in turn: before the handler runs it has not been set, and afterwards
    // it means the socket object was deleted.
    QPointer<QTcpSocket> serverSide;
    http.setHandler([&](const HttpRequest &, HttpResponse &response) -> QCoro::Task<> {
        serverSide = response.socket();
        // The 32 MiB body is under the 64 MiB high water, so write need not wait for the client,
        // and the stall falls in the closing phase with no handler left to notice it.
        response.setHeader("Content-Length", QByteArray::number(qint64(32) << 20));
        co_await response.write(QByteArray(qint64(32) << 20, 'x'));
    });
    ASSERT_TRUE(http.listen(QHostAddress::LocalHost, 0));
    // The client asks for a close, reads nothing and keeps sending.
    RawRequest client(http.port(), RawRequest::get("/big"), /*read=*/false);
    ASSERT_TRUE(waitUntil([&] { return !serverSide.isNull(); }));
    // Another 16 MiB flow towards the server, so traffic from the client must not count as
    // progress of the answer.
    client.socket().write(QByteArray(qint64(16) << 20, 'n'));
    // A dropped connection shows either as a deleted socket or as one that is disconnected but not
    // yet deleted.
    const bool dropped =
        waitUntil([&] { return serverSide.isNull() || serverSide->state() == QAbstractSocket::UnconnectedState; });
    EXPECT_TRUE(dropped) << "a client that stops reading holds a closing connection open";
}

TEST(HttpServer, AClientThatSendsWithoutReadingGetsNoMoreAnswersUntilItReads)
{
    HttpServer http;
    HttpServer::Limits limits;
    limits.writeHighWater = 256 * 1024;
    http.setLimits(limits);
    const QByteArray body(1 << 20, 'b');
    int handled = 0;
    http.setHandler([&](const HttpRequest &, HttpResponse &response) -> QCoro::Task<> {
        ++handled;
        response.send(200, "text/plain", body);
        co_return;
    });
    ASSERT_TRUE(http.listen(QHostAddress::LocalHost, 0));
    const int requests = 80;
    QByteArray pipelined;
    for (int i = 0; i < requests; ++i)
        pipelined += "GET /r HTTP/1.1\r\nHost: h\r\n\r\n";
    QTcpSocket client;
    // With room for one byte Qt stops reading from the system, so the rest fills the kernel's
    // buffers as it would for a silent client.
    client.setReadBufferSize(1);
    client.connectToHost(QHostAddress::LocalHost, http.port());
    // Qt queues what is written while the connection is still being made, so no wait is needed
    // here.
    client.write(pipelined);
    // What the kernel buffers on both sides is all a silent client can make the server hold.
    ASSERT_TRUE(waitUntil([&] { return handled > 0; }));
    // Starts at -1 so that the loop runs at least once; it ends when a 300 ms stretch passes with
    // no new request handled.
    int before = -1;
    while (before != handled) {
        before = handled;
        processEventsFor(300);
    }
    // The 80 answers are 1 MiB each; fewer than 40 handled shows that reading requests pauses
    // while answers wait.
    EXPECT_LT(handled, requests / 2) << "answers pile up for a client that reads none of them";

    // Once the client reads, the rest are answered on the same connection.
    client.setReadBufferSize(0);
    qint64 received = 0;
    QObject::connect(&client, &QTcpSocket::readyRead, [&] { received += client.readAll().size(); });
    // Bytes buffered before the slot was connected may not raise readyRead again, so they are read
    // by hand once.
    received += client.readAll().size();
    // The bodies alone are 80 MiB; the heads count in received too, hence at least and not equal.
    ASSERT_TRUE(waitUntil([&] { return handled == requests && received >= requests * body.size(); }, 20000))
        << handled << " answered, " << received << " bytes read";
    EXPECT_EQ(client.state(), QAbstractSocket::ConnectedState);
}

TEST(HttpServer, ConnectionsBeyondTheCapAreClosedAtOnce)
{
    Server s;
    HttpServer::Limits limits;
    limits.maxConnections = 4;
    s.http.setLimits(limits);
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(std::make_unique<QTcpSocket>());
        idle.back()->connectToHost(QHostAddress::LocalHost, s.http.port());
        ASSERT_TRUE(waitUntil([&] { return idle.back()->state() == QAbstractSocket::ConnectedState; }));
    }
    // A client is connected as soon as the kernel completes the handshake; this gives the server
    // time to accept and count the four.
    processEventsFor(50);
    QTcpSocket extra;
    extra.connectToHost(QHostAddress::LocalHost, s.http.port());
    // connectToHost has already left the unconnected state, so reaching it again means the
    // connection was ended.
    EXPECT_TRUE(waitUntil([&] { return extra.state() == QAbstractSocket::UnconnectedState; }))
        << "a connection beyond the cap was kept";

    idle.front()->abort();
    idle.erase(idle.begin());
    // The server must see the abort before the next connection comes, or it would still count
    // four.
    processEventsFor(50);
    const RawAnswer a = fetch(s.http.port(), RawRequest::get("/after"));
    EXPECT_EQ(a.status, 200) << "a place that frees up is taken again";
}

TEST(HttpServer, OnePeerCannotTakeEveryPlaceAndSlowHeadsRunOutOfTime)
{
    Server s;
    HttpServer::Limits limits;
    // Three of eight places are in use when the fourth connection is refused, so the peer's cap is
    // what refuses it.
    limits.maxConnections = 8;
    limits.maxConnectionsPerPeer = 3;
    // Long enough that the idle connections below are not dropped for slowness during the first
    // half.
    limits.headerTimeoutMs = 60'000;
    s.http.setLimits(limits);
    const auto connectFrom = [&](const char *from) {
        auto socket = std::make_unique<QTcpSocket>();
        // Binding to another 127.0.0.x address makes the server see a different peer, all on one
        // machine.
        socket->bind(QHostAddress(QString::fromLatin1(from)));
        socket->connectToHost(QHostAddress::LocalHost, s.http.port());
        return socket;
    };
    const auto gone = [](const std::unique_ptr<QTcpSocket> &socket) {
        return waitUntil([&] { return socket->state() == QAbstractSocket::UnconnectedState; });
    };
    // One peer holds its three places with idle connections.
    std::vector<std::unique_ptr<QTcpSocket>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(connectFrom("127.0.0.1"));
        ASSERT_TRUE(waitUntil([&] { return held.back()->state() == QAbstractSocket::ConnectedState; }));
    }
    EXPECT_TRUE(gone(connectFrom("127.0.0.1"))) << "a fourth connection of the same peer was kept";
    RawRequest other(s.http.port(), RawRequest::get("/other"), true, QHostAddress(QStringLiteral("127.0.0.2")));
    ASSERT_TRUE(waitUntil([&] { return other.closed(); }));
    EXPECT_EQ(other.answer().status, 200) << "another peer is served";
    held.front()->abort();
    processEventsFor(50);
    EXPECT_EQ(fetch(s.http.port(), RawRequest::get("/again")).status, 200) << "a place of the peer's own frees up";

    // A head must be complete in time, however it trickles in.
    limits.headerTimeoutMs = 300;
    s.http.setLimits(limits);
    std::unique_ptr<QTcpSocket> idle = connectFrom("127.0.0.3"), trickling = connectFrom("127.0.0.3");
    QTimer trickle;
    // A byte each 20 ms keeps the connection busy without completing a head. A deadline restarted
    // by new bytes would not expire.
    QObject::connect(&trickle, &QTimer::timeout, [&] { trickling->write("G"); });
    trickle.start(20);
    EXPECT_TRUE(gone(idle)) << "an idle connection outlived the deadline";
    EXPECT_TRUE(gone(trickling)) << "a trickling head outlived the deadline";
}

TEST(HttpServer, UpgradeHookAnswersOrHandsTheSocketOver)
{
    HttpServer http;
    // This server does not listen itself; it gets its sockets from the second hook below.
    QWebSocketServer ws(QStringLiteral("t"), QWebSocketServer::NonSecureMode);
    QList<QWebSocket *> accepted;
    QObject::connect(&ws, &QWebSocketServer::newConnection, [&] {
        while (QWebSocket *socket = ws.nextPendingConnection()) {
            accepted.append(socket);
            QObject::connect(socket, &QWebSocket::textMessageReceived, socket,
                             [socket](const QString &m) { socket->sendTextMessage(QStringLiteral("echo:") + m); });
        }
    });
    // The first callback decides. On false it has already sent the answer itself; on true the
    // second callback receives the raw socket and QWebSocketServer completes the handshake.
    http.setUpgradeHook(
        [](const HttpRequest &request, HttpResponse &response) {
            if (request.path != "/ws") {
                response.send(404, "text/plain", "no");
                return false;
            }
            if (request.queryItem(QStringLiteral("token")) != QStringLiteral("good")) {
                response.send(403, "text/plain", "forbidden");
                return false;
            }
            return true;
        },
        [&](QTcpSocket *socket) { ws.handleConnection(socket); });
    ASSERT_TRUE(http.listen(QHostAddress::LocalHost, 0));
    const QString base = QStringLiteral("ws://127.0.0.1:%1").arg(http.port());

    struct Case {
        QString path;
        bool opens;
        int status;
    };
    for (const Case &c :
         {Case{"/ws?token=bad", false, 403}, Case{"/other", false, 404}, Case{"/ws?token=good", true, 101}}) {
        QWebSocket client;
        bool open = false, done = false;
        QString echoed;
        // Being connected is not enough to set done: the echo must come back too, which proves
        // that the handed-over socket works in both directions.
        QObject::connect(&client, &QWebSocket::connected, [&] {
            open = true;
            client.sendTextMessage(QStringLiteral("hi"));
        });
        QObject::connect(&client, &QWebSocket::textMessageReceived, [&](const QString &m) {
            echoed = m;
            done = true;
        });
        QObject::connect(&client, &QWebSocket::disconnected, [&] { done = true; });
        // A refused handshake ends in an error and not in connected, so this also ends the wait.
        QObject::connect(&client, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), [&] { done = true; });
        client.open(QUrl(base + c.path));
        ASSERT_TRUE(waitUntil([&] { return done; })) << c.path.toStdString();
        EXPECT_EQ(open, c.opens) << c.path.toStdString();
        if (c.opens)
            EXPECT_EQ(echoed, QStringLiteral("echo:hi"));
    }
    // A refused upgrade is answered with the hook's status, seen by a plain client.
    const RawAnswer refused =
        fetch(http.port(), "GET /ws?token=bad HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n");
    EXPECT_EQ(refused.status, 403);
    // The two refusals in the loop and the plain one above did not reach ws; one socket did, for
    // the good token.
    EXPECT_EQ(accepted.size(), 1);
    qDeleteAll(accepted);
}

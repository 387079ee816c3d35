// Outside bytes into the renderer line server over a real socket. The text "SECRET" in the input
// stands for the secret the server issued for area "a1", so that the fuzzer also reaches the
// bound state; no other area has a secret. After the input the harness names area "end" with its
// own secret: once that is handled, every line before it was. Checks that only a line carrying
// a1's secret binds a1, that events come only from bound areas, and that commands reach a bound
// renderer.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTcpServer>
#include <QTcpSocket>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_app.h"
#include "core/renderer/ipc_server.h"

namespace {

struct Harness {
    IpcServer server;
    QByteArray secret;
    QByteArray endLine;
    QStringList readied;
    QStringList eventAreas;
};

Harness *setUp()
{
    QCoreApplication &app = fuzzApplication();
    auto *h = new Harness;
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    h->server.basePort = probe.serverPort();
    probe.close();
    h->server.maxLineBytes = 4096;
    bool started = false;
    QCoro::connect(h->server.start(), &app, [&](int) { started = true; });
    while (!started)
        QCoreApplication::processEvents();
    h->secret = h->server.issueSecret(QStringLiteral("a1")).toLatin1();
    h->endLine = "\n{\"event\":\"ready\",\"name\":\"end\",\"secret\":\""
                 + h->server.issueSecret(QStringLiteral("end")).toLatin1() + "\"}\n";
    h->server.onReady = [h](const QString &area) { h->readied.append(area); };
    h->server.onEvent = [h](const QString &area, const Json &) { h->eventAreas.append(area); };
    return h;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Harness *h = setUp();
    QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    const bool carriesSecret = input.contains("SECRET");
    input.replace("SECRET", h->secret);
    h->readied.clear();
    h->eventAreas.clear();

    QTcpSocket socket;
    QByteArray received;
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] { received += socket.readAll(); });
    socket.connectToHost(QHostAddress::LocalHost, quint16(h->server.port()));
    if (!socket.waitForConnected(1000))
        return 0;
    socket.write(input + h->endLine);
    const QDeadlineTimer deadline(2000);
    while (!deadline.hasExpired() && !h->readied.contains(QStringLiteral("end"))
           && socket.state() == QAbstractSocket::ConnectedState)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);

    for (const QString &area : std::as_const(h->readied)) {
        if (area != QStringLiteral("end") && !(area == QStringLiteral("a1") && carriesSecret)) {
            std::fprintf(stderr, "bound without its secret: %s\n", qPrintable(area));
            std::abort();
        }
    }
    for (const QString &area : std::as_const(h->eventAreas)) {
        if (!h->readied.contains(area)) {
            std::fprintf(stderr, "event from an unbound area: %s\n", qPrintable(area));
            std::abort();
        }
    }
    if (h->server.hasRenderer(QStringLiteral("end"))) {
        h->server.send(QStringLiteral("end"), Json{{"cmd", "show"}});
        const QDeadlineTimer answer(2000);
        while (!answer.hasExpired() && !received.contains("{\"cmd\":\"show\"}\n")
               && socket.state() == QAbstractSocket::ConnectedState) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            socket.waitForReadyRead(1);
        }
        if (!received.contains("{\"cmd\":\"show\"}\n")) {
            std::fprintf(stderr, "a bound renderer did not get its command\n");
            std::abort();
        }
    }
    h->server.kick(QStringLiteral("a1"));
    h->server.kick(QStringLiteral("end"));
    socket.abort();
    QCoreApplication::processEvents();
    // Outside an event loop, objects the server let go are deleted only when asked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}

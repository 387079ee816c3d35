// Outside bytes into the loopback content server: the byte-range readings as pure functions, then
// the whole input as the bytes of a connection (one or more requests: parser, size caps, Host check,
// routing, range answers). "@HOST" in the input stands for the server's own host and port, so the
// fuzzer gets past the Host check.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <cstdlib>

#include "fuzz_app.h"
#include "core/content/local_server.h"
#include "core/content/media_cache.h"
#include "base/app_paths.h"

namespace {

LocalServer *setUp()
{
    QCoreApplication &app = fuzzApplication();
    AppPaths::setProgramPathOverride(fuzzFolder() + QStringLiteral("/console/Console"));
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    LocalServer::setBasePort(probe.serverPort());
    probe.close();
    LocalServer *server = nullptr;
    QCoro::connect(LocalServer::instance(), &app, [&](LocalServer *s) { server = s; });
    while (!server)
        QCoreApplication::processEvents();
    // A cached file, so range requests reach the byte-range rule.
    QFile f(MediaCache::dir() + QLatin1Char('/') + MediaCache::fileName(QStringLiteral("http://f.invalid/a.mp4")));
    f.open(QIODevice::WriteOnly);
    f.write(QByteArray(1000, 'x'));
    return server;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static LocalServer *server = setUp();
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));

    for (const QByteArray &line : input.split('\n')) {
        if (!line.toLower().startsWith("range:"))
            continue;
        const QByteArray value = line.mid(6).trimmed();
        if (const auto numbers = parseByteRange(value)) {
            for (qint64 body : {qint64(0), qint64(1), qint64(1000), std::numeric_limits<qint64>::max()}) {
                const ByteRangeAnswer a = resolveByteRange(body, *numbers);
                if (a.status == 206 && (a.start < 0 || a.end < a.start || a.end >= body))
                    std::abort();
            }
        }
        // A range forwarded to an origin is one the range rule reads too.
        if (LocalServer::isForwardableRange(value) && !parseByteRange(value))
            std::abort();
    }

    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, server->port());
    if (!socket.waitForConnected(1000))
        return 0;
    QByteArray bytes = input;
    bytes.replace("@HOST", "127.0.0.1:" + QByteArray::number(server->port()));
    socket.write(bytes);
    socket.flush();
    // Until the server closes, or has been quiet for a moment after answering (keep-alive).
    const QDeadlineTimer deadline(200);
    QDeadlineTimer quiet(QDeadlineTimer::Forever);
    while (!deadline.hasExpired() && !quiet.hasExpired() && socket.state() == QAbstractSocket::ConnectedState) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (!socket.readAll().isEmpty())
            quiet.setRemainingTime(20);
        socket.waitForReadyRead(5);
    }
    socket.abort();
    QCoreApplication::processEvents();
    // Outside an event loop, objects the server let go are deleted only when asked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}

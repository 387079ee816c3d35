// Outside bytes into the loopback content server: the byte-range readings as pure functions, then
// the same input as a raw request over a real socket (parser, size caps, routing, range answers).
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <cstdlib>

#include "core/content/local_server.h"
#include "core/content/media_cache.h"
#include "base/app_paths.h"

namespace {

LocalServer *setUp()
{
    static int argc = 1;
    static char name[] = "fuzz";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    static QTemporaryDir home;
    AppPaths::setProgramPathOverride(home.path() + QStringLiteral("/console/Console"));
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

    if (const auto numbers = parseByteRange(input)) {
        for (qint64 body : {qint64(0), qint64(1), qint64(1000), std::numeric_limits<qint64>::max()}) {
            const ByteRangeAnswer a = resolveByteRange(body, *numbers);
            if (a.status == 206 && (a.start < 0 || a.end < a.start || a.end >= body))
                std::abort();
        }
    }
    (void)LocalServer::isForwardableRange(input);

    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, server->port());
    if (!socket.waitForConnected(1000))
        return 0;
    socket.write("GET /media/?url=http%3A%2F%2Ff.invalid%2Fa.mp4 HTTP/1.1\r\nRange: " + input.left(200) + "\r\n\r\n"
                 + input);
    socket.flush();
    const QDeadlineTimer deadline(200);
    while (!deadline.hasExpired() && socket.state() == QAbstractSocket::ConnectedState) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        socket.readAll();
        socket.waitForReadyRead(5);
    }
    socket.abort();
    QCoreApplication::processEvents();
    return 0;
}

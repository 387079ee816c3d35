// Outside bytes into the LAN file host: the whole input as the bytes of one connection (one or more
// requests: parser, size caps, the id and name path, ranges). "@FILE" in the input stands for the
// path of the one hosted file, so that the fuzzer reaches the range answers. Checks every answer on
// the connection: a 200 carries the whole file, a 206 exactly the bytes its Content-Range names,
// and nothing else carries any of the file.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_app.h"
#include "core/remote/file_host.h"

namespace {

struct Harness {
    QByteArray content;
    QByteArray path;
    quint16 port = 0;
};

[[noreturn]] void fail(const char *what, const QByteArray &detail)
{
    std::fprintf(stderr, "%s: %s\n", what, detail.left(400).constData());
    std::abort();
}

Harness *setUp()
{
    const QString home = fuzzFolder();
    qputenv("TMPDIR", home.toUtf8());
    qputenv("HOME", home.toUtf8());
    auto *h = new Harness;
    // Bytes that do not repeat within the file, so a misplaced range shows.
    for (int i = 0; i < 1000; ++i)
        h->content += QByteArray::number(100000 + i).right(3);
    const QString source = home + QStringLiteral("/source.mp4");
    QFile file(source);
    file.open(QIODevice::WriteOnly);
    file.write(h->content);
    file.close();

    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    FileHost &host = FileHost::instance();
    host.basePort = probe.serverPort();
    probe.close();
    bool done = false;
    HostedFile hosted;
    QCoro::connect(host.registerFile(source, QStringLiteral("clip.mp4"), QStringLiteral("abcdef12")),
                   &fuzzApplication(), [&](HostedFile f) {
                       hosted = f;
                       done = true;
                   });
    while (!done)
        QCoreApplication::processEvents();
    h->path = "/f/" + hosted.id.toLatin1() + "/clip.mp4";
    h->port = quint16(host.port());
    return h;
}

// The answers on the connection, one after the other, each checked against the hosted file.
void checkAnswers(const Harness &h, const QByteArray &bytes)
{
    qsizetype at = 0;
    while (at < bytes.size()) {
        const qsizetype headEnd = bytes.indexOf("\r\n\r\n", at);
        if (headEnd < 0)
            return;
        const QByteArray head = bytes.mid(at, headEnd - at);
        const QList<QByteArray> lines = head.split('\n');
        const int status = lines.value(0).split(' ').value(1).toInt();
        qint64 length = -1;
        QByteArray range;
        for (const QByteArray &line : lines) {
            const QByteArray lower = line.toLower();
            if (lower.startsWith("content-length:"))
                length = line.mid(15).trimmed().toLongLong();
            else if (lower.startsWith("content-range:"))
                range = line.mid(14).trimmed();
        }
        const qsizetype bodyStart = headEnd + 4;
        const QByteArray body = length < 0 ? bytes.mid(bodyStart) : bytes.mid(bodyStart, length);
        if (length >= 0 && body.size() < length)
            return; // cut short by the end of the time given
        if (status == 200 && body != h.content)
            fail("a 200 that is not the file", head);
        if (status == 206) {
            // "bytes <first>-<last>/<size>"
            const QList<QByteArray> numbers = range.mid(6).split('/').value(0).split('-');
            const qint64 first = numbers.value(0).toLongLong(), last = numbers.value(1).toLongLong();
            if (!range.startsWith("bytes ") || body != h.content.mid(first, last - first + 1))
                fail("a 206 whose body is not its range", head);
        }
        if (status != 200 && status != 206 && body.contains(h.content.left(12)))
            fail("the file in another answer", head);
        if (length < 0)
            return;
        at = bodyStart + length;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Harness *h = setUp();
    QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    input.replace("@FILE", h->path);

    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, h->port);
    if (!socket.waitForConnected(1000))
        return 0;
    socket.write(input);
    socket.flush();
    QByteArray received;
    // Until the host closes, or has been quiet for a moment (keep-alive, or a request still short of
    // bytes). The host runs on this thread: the loop turns without blocking.
    const QDeadlineTimer deadline(300);
    QDeadlineTimer quiet(20);
    while (!deadline.hasExpired() && !quiet.hasExpired() && socket.state() == QAbstractSocket::ConnectedState) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        const QByteArray more = socket.readAll();
        if (!more.isEmpty()) {
            received += more;
            quiet.setRemainingTime(3);
        }
    }
    received += socket.readAll();
    socket.abort();
    checkAnswers(*h, received);
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}

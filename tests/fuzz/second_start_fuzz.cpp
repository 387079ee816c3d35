// A second start's message into the first Console's local socket. The reading alone for every
// input; over the real socket for inputs that end their line (the first instance answers those at
// once): the first instance answers "ok" and hands on exactly the arguments of the first line.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_app.h"
#include "platform/single_instance.h"

namespace {

struct Harness {
    std::unique_ptr<SingleInstance> instance;
    QList<QStringList> received;
};

Harness *setUp()
{
    qputenv("XDG_RUNTIME_DIR", fuzzFolder().toUtf8());
    auto *h = new Harness;
    h->instance = SingleInstance::acquire().instance;
    if (!h->instance)
        std::abort();
    QObject::connect(h->instance.get(), &SingleInstance::secondStart,
                     [h](const QStringList &arguments) { h->received.append(arguments); });
    return h;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Harness *h = setUp();
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    const qsizetype end = input.indexOf('\n');
    const QStringList expected = SingleInstance::argumentsOf(end < 0 ? input : input.left(end));
    // What a second start that sends these arguments gets back.
    const QByteArray line = QJsonDocument(QJsonArray::fromStringList(expected)).toJson(QJsonDocument::Compact);
    if (SingleInstance::argumentsOf(line) != expected) {
        std::fprintf(stderr, "arguments change in a round trip\n");
        std::abort();
    }
    if (end < 0 || end >= SingleInstance::kMaxMessageBytes - 1 || input.size() > SingleInstance::kMaxMessageBytes)
        return 0;

    h->received.clear();
    QLocalSocket socket;
    socket.connectToServer(SingleInstance::socketPath());
    if (!socket.waitForConnected(1000))
        std::abort();
    socket.write(input);
    socket.flush();
    QByteArray answer;
    const QDeadlineTimer deadline(2000);
    while (!deadline.hasExpired() && (h->received.isEmpty() || !answer.contains('\n'))) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        answer += socket.readAll();
    }
    if (h->received != QList<QStringList>{expected} || answer != "ok\n") {
        std::fprintf(stderr, "message not handed on: %d starts, answer %s\n", int(h->received.size()),
                     answer.toHex().constData());
        std::abort();
    }
    socket.abort();
    QCoreApplication::processEvents();
    // Outside an event loop, objects the server let go are deleted only when asked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}

// Outside messages into the agent gateway and the device side's agent queries, over a real
// WebSocket connection: each line of the input is one text message (a line starting with 0x01 goes
// as a binary frame). The hub behind the gateway has a two-area layout of which agents may use only
// a1, and a dispatch that answers every command at once. Checks that every reply is an object with
// a text mid and exactly one of result and error, that a connection is closed only with the
// gateway's own limit codes, and that no command the admission refuses, and none on an area agents
// may not use, reaches the dispatch.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_app.h"
#include "base/clock.h"
#include "core/agent/agent_admission.h"
#include "core/agent/agent_gateway.h"
#include "core/agent/agent_hub.h"
#include "core/settings/app_config.h"

namespace {

const QString kToken = QStringLiteral("0123456789abcdef0123456789abcdef");
const std::string kEndMid = "\x01end";

[[noreturn]] void fail(const char *what, const std::string &detail)
{
    std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
    std::abort();
}

// a1, the default area, and a2 over it (where they lie does not matter here).
AreaLayout twoAreas()
{
    AreaLayout layout = AreaLayout::defaultLayout();
    AreaDef a2 = layout.areas.front();
    a2.name = QStringLiteral("a2");
    layout.areas.append(a2);
    return layout;
}

struct Harness {
    ManualClock clock{1'700'000'000'000};
    ScopedClock scoped{clock};
    AppConfig config;
    std::unique_ptr<AgentHub> hub;
    QWebSocket client;
    std::vector<Json> received;
    bool closed = false;

    void connect()
    {
        received.clear();
        closed = false;
        client.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/agent/v1?token=%2").arg(hub->port()).arg(kToken)));
        const QDeadlineTimer deadline(2000);
        while (!deadline.hasExpired() && client.state() != QAbstractSocket::ConnectedState)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // Small messages one after the other: none waits for the acknowledgement of the one before.
        if (QTcpSocket *socket = client.findChild<QTcpSocket *>())
            socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    }
};

Harness *setUp()
{
    const QString home = fuzzFolder();
    qputenv("HOME", home.toUtf8());
    qputenv("XDG_DATA_HOME", (home + QStringLiteral("/data")).toUtf8());
    auto *h = new Harness;
    h->config.mode = QStringLiteral("screen");
    h->config.agentEnabled = true;
    h->config.agentToken = kToken;
    h->config.layout = twoAreas();
    h->config.agentAllowedAreas = {QStringLiteral("a1")};
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    h->config.agentBasePort = probe.serverPort();
    probe.close();

    AgentHub::Host host;
    host.dispatch = [h](const QString &mid, const Json &command) {
        if (!agentCommandAdmitted(command))
            fail("dispatched a refused command", command.dump());
        for (const QString &area : agentCommandAreas(command, h->config.layout).areas)
            if (area != QStringLiteral("a1"))
                fail("dispatched a command on an area agents may not use", command.dump());
        if (const std::shared_ptr<AgentReplySlot> slot = h->hub->takeReply(mid))
            slot->complete(QStringLiteral("{\"ret\":\"ok\"}"));
    };
    host.systemInfo = [] { return Json{{"id", 1}, {"secret", "s"}, {"nested", {{"token", "t"}}}}; };
    host.layout = [h] { return h->config.layout; };
    host.deviceId = [] { return qint64(1); };
    host.lanIp = [] { return QStringLiteral("127.0.0.1"); };
    host.areaState = [](const QString &) { return QStringLiteral("visible"); };
    host.log = [](const QString &) {};
    host.notify = [] {};
    h->hub = std::make_unique<AgentHub>(&h->config, std::move(host));
    bool started = false;
    QCoro::connect(h->hub->sync(), &fuzzApplication(), [&] { started = true; });
    while (!started)
        QCoreApplication::processEvents();
    if (!h->hub->running())
        fail("gateway", "did not start");

    QObject::connect(&h->client, &QWebSocket::textMessageReceived, [h](const QString &text) {
        const std::optional<Json> value = parseJson(text);
        if (!value || !value->is_object())
            fail("not an object", text.toStdString());
        h->received.push_back(*value);
    });
    QObject::connect(&h->client, &QWebSocket::disconnected, [h] { h->closed = true; });
    return h;
}

bool answered(const Harness &h, const std::string &mid)
{
    for (const Json &m : h.received)
        if (m.value("mid", "") == mid)
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Harness *h = setUp();
    if (h->client.state() != QAbstractSocket::ConnectedState)
        h->connect();
    if (h->client.state() != QAbstractSocket::ConnectedState)
        fail("connect", "the gateway refused the session token");
    h->received.clear();
    // A new rate window for every input.
    h->clock.advanceMs(AgentGateway::kRateWindowMs);

    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    bool sentBinary = false;
    for (const QByteArray &line : input.split('\n')) {
        if (line.startsWith('\x01')) {
            h->client.sendBinaryMessage(line.mid(1));
            sentBinary = true;
        } else {
            h->client.sendTextMessage(QString::fromUtf8(line));
        }
    }
    h->client.sendTextMessage(QString::fromStdString(Json{{"mid", kEndMid}, {"method", "ping"}}.dump()));
    const QDeadlineTimer deadline(2000);
    while (!deadline.hasExpired() && !h->closed && !answered(*h, kEndMid))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);

    for (const Json &m : h->received) {
        if (m.contains("method"))
            continue; // an event or progress push
        if (!m.contains("mid") || !m["mid"].is_string() || m.contains("result") == m.contains("error"))
            fail("malformed reply", m.dump());
        if (m.contains("error") && !m["error"].value("message", Json()).is_string())
            fail("error without a message", m.dump());
    }
    if (h->closed) {
        const int code = h->client.closeCode();
        const bool limited = code == 1008 || (code == 1009 && sentBinary);
        if (!limited)
            fail("closed without a limit", std::to_string(code));
    } else if (!answered(*h, kEndMid)) {
        fail("no answer", "the closing ping was not answered");
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}

#pragma once
// A real WebSocket client of the agent gateway: connects over loopback, records every message and
// how the connection ended, and sends requests that wait for their replies with a deadline.
#include <QNetworkRequest>
#include <QUrl>
#include <QWebSocket>

#include "base/json.h"
#include "qt_test_support.h"

namespace gp::test {

class AgentClient {
public:
    AgentClient(int port, const QString &query, const QByteArray &headerToken = {})
    {
        QObject::connect(&socket, &QWebSocket::connected, [this] { connected = true; });
        QObject::connect(&socket, &QWebSocket::disconnected, [this] { disconnected = true; });
        QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString &text) {
            const std::optional<Json> value = parseJson(text);
            messages.push_back(value ? *value : Json(text.toStdString()));
        });
        QNetworkRequest request(QUrl(QStringLiteral("ws://127.0.0.1:%1/agent/v1%2").arg(port).arg(query)));
        if (!headerToken.isNull())
            request.setRawHeader("X-Agent-Token", headerToken);
        socket.open(request);
    }

    // True once the upgrade succeeded (the connection may have been closed since); false when it was refused.
    bool open(int timeoutMs = 5000)
    {
        waitUntil([&] { return connected || disconnected; }, timeoutMs);
        return connected;
    }
    void sendText(const QString &text) { socket.sendTextMessage(text); }
    void send(const Json &message) { sendText(jsonText(message)); }

    // The reply (result or error) carrying that mid.
    std::optional<Json> replyTo(const std::string &mid, int timeoutMs = 5000)
    {
        std::optional<Json> found;
        waitUntil(
            [&] {
                for (const Json &m : messages)
                    if (m.is_object() && m.value("mid", "") == mid && (m.contains("result") || m.contains("error")))
                        return (found = m).has_value();
                return false;
            },
            timeoutMs);
        return found;
    }
    Json request(const std::string &mid, const std::string &method, const Json &params = Json::object(),
                 int timeoutMs = 5000)
    {
        send(Json{{"mid", mid}, {"method", method}, {"params", params}});
        return replyTo(mid, timeoutMs).value_or(Json{{"error", "no reply"}});
    }
    // The result of a command request.
    Json command(const std::string &mid, const Json &command, int timeoutMs = 5000)
    {
        const Json reply = request(mid, "command", Json{{"command", command}}, timeoutMs);
        return reply.contains("result") ? reply["result"] : reply;
    }
    // Messages pushed with that method ("event", "progress").
    std::vector<Json> pushed(const std::string &method) const
    {
        std::vector<Json> found;
        for (const Json &m : messages)
            if (m.is_object() && m.value("method", "") == method)
                found.push_back(m["params"]);
        return found;
    }
    bool closedWith(int code, const QString &reason, int timeoutMs = 5000)
    {
        waitUntil([&] { return disconnected; }, timeoutMs);
        return disconnected && socket.closeCode() == code && socket.closeReason() == reason;
    }
    QString ending() const
    {
        return QStringLiteral("closed=%1 code=%2 reason=%3")
            .arg(disconnected)
            .arg(int(socket.closeCode()))
            .arg(socket.closeReason());
    }

    QWebSocket socket;
    std::vector<Json> messages;
    bool connected = false;
    bool disconnected = false;
};

} // namespace gp::test

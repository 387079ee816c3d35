#pragma once
// A page of a web engine process seen from outside through the engine's remote debugging port
// (QTWEBENGINE_REMOTE_DEBUGGING in the process's environment): the test evaluates expressions in
// the page as the engine's own developer tools do, over a real WebSocket.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QWebSocket>

#include <cmath>
#include <memory>
#include <optional>

#include "qt_test_support.h"

namespace gp::test {

class PageInspector {
public:
    explicit PageInspector(quint16 port) : _port(port) {}

    // The environment value that opens the port in the processes started from this one.
    static QByteArray environmentValue(quint16 port) { return "127.0.0.1:" + QByteArray::number(port); }

    // Attaches to the first page the port lists; false when none is there before the deadline.
    bool attach(int timeoutMs = 20000)
    {
        QString address;
        waitUntil(
            [&] {
                address = firstPageSocket();
                return !address.isEmpty();
            },
            timeoutMs);
        if (address.isEmpty())
            return false;
        _socket = std::make_unique<QWebSocket>();
        QObject::connect(_socket.get(), &QWebSocket::textMessageReceived, [this](const QString &text) {
            const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
            if (message.contains(QStringLiteral("id")))
                _replies[message.value(QStringLiteral("id")).toInt()] = message;
        });
        _socket->open(QUrl(address));
        return waitUntil([&] { return _socket->state() == QAbstractSocket::ConnectedState; }, timeoutMs);
    }

    // The value of the expression in the page; nothing when it threw, was not a plain value or
    // no answer came.
    std::optional<QJsonValue> evaluate(const QString &expression, int timeoutMs = 5000)
    {
        if (!_socket || _socket->state() != QAbstractSocket::ConnectedState)
            return std::nullopt;
        const int id = ++_lastId;
        const QJsonObject call{{QStringLiteral("id"), id},
                               {QStringLiteral("method"), QStringLiteral("Runtime.evaluate")},
                               {QStringLiteral("params"), QJsonObject{{QStringLiteral("expression"), expression},
                                                                      {QStringLiteral("returnByValue"), true}}}};
        _socket->sendTextMessage(QString::fromUtf8(QJsonDocument(call).toJson(QJsonDocument::Compact)));
        if (!waitUntil([&] { return _replies.count(id) > 0; }, timeoutMs))
            return std::nullopt;
        const QJsonObject reply = _replies.take(id);
        const QJsonObject result = reply.value(QStringLiteral("result")).toObject();
        if (result.contains(QStringLiteral("exceptionDetails")))
            return std::nullopt;
        const QJsonObject value = result.value(QStringLiteral("result")).toObject();
        if (!value.contains(QStringLiteral("value")))
            return std::nullopt;
        return value.value(QStringLiteral("value"));
    }

    // The expression's number, or NaN.
    double number(const QString &expression)
    {
        const std::optional<QJsonValue> value = evaluate(expression);
        return value && value->isDouble() ? value->toDouble() : std::nan("");
    }

private:
    QString firstPageSocket()
    {
        QNetworkAccessManager network;
        std::unique_ptr<QNetworkReply> reply(
            network.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/json/list").arg(_port)))));
        if (!waitUntil([&] { return reply->isFinished(); }, 3000) || reply->error() != QNetworkReply::NoError)
            return {};
        for (const QJsonValue &target : QJsonDocument::fromJson(reply->readAll()).array()) {
            const QJsonObject page = target.toObject();
            if (page.value(QStringLiteral("type")) == QStringLiteral("page"))
                return page.value(QStringLiteral("webSocketDebuggerUrl")).toString();
        }
        return {};
    }

    quint16 _port;
    std::unique_ptr<QWebSocket> _socket;
    QMap<int, QJsonObject> _replies;
    int _lastId = 0;
};

} // namespace gp::test

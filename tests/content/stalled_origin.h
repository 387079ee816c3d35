#pragma once
// A loopback origin that announces 100,000 bytes, sends the first 1,000 and then nothing for as
// long as its client stays.
#include <QByteArray>
#include <QString>

#include <qcoro/qcorotimer.h>

#include <chrono>

#include "core/http/http_server.h"

namespace gp::test {

struct StalledOrigin {
    static constexpr qint64 sent = 1000;
    HttpServer http;
    bool listening = false;

    StalledOrigin()
    {
        http.setHandler([](const HttpRequest &, HttpResponse &response) -> QCoro::Task<> {
            response.setHeader("Content-Length", "100000");
            co_await response.write(QByteArray(sent, 's'));
            while (!response.clientGone())
                co_await QCoro::sleepFor(std::chrono::milliseconds(20));
        });
        listening = http.listen(QHostAddress::LocalHost, 0);
    }
    QString url(const QString &name) const
    {
        return QStringLiteral("http://127.0.0.1:%1/%2").arg(http.port()).arg(name);
    }
};

} // namespace gp::test

#pragma once
// curl as the peer on the local network: it runs as its own process while the test's event loop
// serves it, and gives the status line's code, the headers and the body.
#include <QByteArray>
#include <QProcess>
#include <QStringList>

#include "qt_test_support.h"

namespace gp::test {

struct CurlAnswer {
    int status = 0; // 0: no answer (refused, timed out)
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    int exitCode = -1;

    QByteArray header(const QByteArray &name) const
    {
        for (const auto &h : headers)
            if (h.first.compare(name, Qt::CaseInsensitive) == 0)
                return h.second;
        return {};
    }
    bool hasHeader(const QByteArray &name) const
    {
        for (const auto &h : headers)
            if (h.first.compare(name, Qt::CaseInsensitive) == 0)
                return true;
        return false;
    }
};

// `curl -sS -i --max-time 10 <args> <url>`, waited on with the event loop running.
inline CurlAnswer curl(const QString &url, const QStringList &args = {}, int timeoutMs = 15000)
{
    QProcess process;
    process.start(QStringLiteral("curl"), QStringList{QStringLiteral("-sS"), QStringLiteral("-i"),
                                                      QStringLiteral("--max-time"), QStringLiteral("10")}
                                              + args + QStringList{url});
    CurlAnswer answer;
    if (!process.waitForStarted(5000)
        || !waitUntil([&] { return process.state() == QProcess::NotRunning; }, timeoutMs)) {
        process.kill();
        process.waitForFinished(2000);
        return answer;
    }
    answer.exitCode = process.exitCode();
    const QByteArray out = process.readAllStandardOutput();
    const qsizetype end = out.indexOf("\r\n\r\n");
    if (end < 0)
        return answer;
    const QList<QByteArray> lines = out.left(end).split('\n');
    const QList<QByteArray> statusLine = lines.value(0).trimmed().split(' ');
    answer.status = statusLine.value(1).toInt();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            answer.headers.append({lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed()});
    }
    answer.body = out.mid(end + 4);
    return answer;
}

} // namespace gp::test

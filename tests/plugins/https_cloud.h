/*
 * Runs a one-request-per-connection HTTPS server inside the test's own event loop. The constructor
 * makes the certificate, installs it and starts listening; each accepted socket then collects
 * bytes until a whole request is there, records it, looks up the scripted answer and sends it.
 * Recording and answering happen in Qt signal handlers, so the thread has to run an event loop for
 * a client to get a reply. Scripts belong in place before the request arrives, since the answer is
 * chosen at that moment.
 */
#pragma once
// The maker's cloud as a loopback HTTPS server for the plugin tests: a certificate for 127.0.0.1 made
// with openssl for this server alone, every request recorded, and answers scripted per path (whole,
// late, cut off mid-body, or never).
#include <QHash>
#include <QMap>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <deque>
#include <stdexcept>
#include <vector>

namespace gp::test {

class HttpsCloud {
public:
    // Tests fill this by position, as in {200, {}, 0, false, true} for no answer, so the order of
    // the members matters.
    struct Answer {
        int status = 200;
        QByteArray body;
        int delayMs = 0;
        // The head promises more than is sent, then the connection closes.
        bool cut = false;
        // No answer at all.
        bool never = false;
    };
    struct Request {
        QByteArray method;
        QString target;                       // path and query
        QMap<QByteArray, QByteArray> headers; // names in lower case
        QByteArray body;
    };

    HttpsCloud()
    {
        const QString cert = _dir.filePath(QStringLiteral("cert.pem"));
        const QString key = _dir.filePath(QStringLiteral("key.pem"));
        // Blocks until openssl ends. The result is nonzero if it fails or cannot be started, and
        // the constructor then throws.
        const int made = QProcess::execute(
            QStringLiteral("openssl"),
            {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
             QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
             QStringLiteral("-keyout"), key, QStringLiteral("-out"), cert, QStringLiteral("-days"), QStringLiteral("2"),
             QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"),
             QStringLiteral("subjectAltName=IP:127.0.0.1")});
        QFile certFile(cert);
        QFile keyFile(key);
        if (made != 0 || !certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly))
            throw std::runtime_error("openssl could not make the test certificate");
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.setLocalCertificate(QSslCertificate(certFile.readAll(), QSsl::Pem));
        ssl.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Ec, QSsl::Pem));
        // The server asks clients for no certificate; this does not affect how a client checks the
        // server.
        ssl.setPeerVerifyMode(QSslSocket::VerifyNone);
        _server.setSslConfiguration(ssl);
        // One signal may stand for several waiting connections, so the queue is emptied each time.
        QObject::connect(&_server, &QTcpServer::pendingConnectionAvailable, &_server, [this] {
            while (_server.hasPendingConnections())
                _accept(static_cast<QSslSocket *>(_server.nextPendingConnection()));
        });
        // Port 0 lets the system pick a free port, which origin() and port() then report.
        if (!_server.listen(QHostAddress::LocalHost, 0))
            throw std::runtime_error("cannot listen on loopback");
    }

    QString origin() const { return QStringLiteral("https://127.0.0.1:%1").arg(_server.serverPort()); }
    int port() const { return _server.serverPort(); }
    // The certificate, as the authority to trust.
    QString caFile() const { return _dir.filePath(QStringLiteral("cert.pem")); }

    // Answers for a target (path and query, or path alone), used in order; the last one stays.
    void script(const QString &target, std::vector<Answer> answers)
    {
        // Replaces what was scripted for the target, including answers not yet used.
        _answers[target] = std::deque<Answer>(answers.begin(), answers.end());
    }
    void json(const QString &target, const QByteArray &body, int status = 200)
    {
        script(target, {Answer{status, body}});
    }

    std::vector<Request> requests;
    QStringList targets() const
    {
        QStringList list;
        for (const Request &r : requests)
            list << r.target;
        return list;
    }

private:
    void _accept(QSslSocket *socket)
    {
        QObject::connect(socket, &QSslSocket::readyRead, socket, [this, socket] {
            // A request may arrive in pieces, so the bytes are kept per socket and parsed again
            // from the start on each arrival.
            QByteArray &bytes = _buffers[socket];
            bytes += socket->readAll();
            const qsizetype headEnd = bytes.indexOf("\r\n\r\n");
            if (headEnd < 0)
                return;
            Request request;
            // Splitting at the line feed leaves a carriage return on each line, which trimmed()
            // takes off.
            const QList<QByteArray> lines = bytes.left(headEnd).split('\n');
            const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
            request.method = first.value(0);
            request.target = QString::fromUtf8(first.value(1));
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const qsizetype colon = lines[i].indexOf(':');
                if (colon > 0)
                    request.headers[lines[i].left(colon).trimmed().toLower()] = lines[i].mid(colon + 1).trimmed();
            }
            const qsizetype length = request.headers.value("content-length", "0").toLongLong();
            // The 4 is the blank line that ends the head. With the head ending at 120 and a length
            // of 30, nothing is recorded before 154 bytes are in.
            if (bytes.size() < headEnd + 4 + length)
                return;
            request.body = bytes.mid(headEnd + 4, length);
            // The body was copied out above; after this removal the reference bytes is no longer
            // valid.
            _buffers.remove(socket);
            // Further bytes on this connection are ignored, so a socket yields one recorded
            // request at most.
            QObject::disconnect(socket, &QSslSocket::readyRead, nullptr, nullptr);
            requests.push_back(request);
            _answer(socket, _next(request.target));
        });
        QObject::connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    }

    Answer _next(const QString &target)
    {
        // The exact target wins over the bare path: "/a/?v=1" is tried first, then "/a/". With
        // neither scripted, the reply is a 404.
        auto found = _answers.find(target);
        if (found == _answers.end())
            found = _answers.find(target.section(u'?', 0, 0));
        if (found == _answers.end() || found->empty())
            return Answer{404, "{\"code\":404}"};
        Answer answer = found->front();
        // With answers A and B scripted, successive requests get A, B, B.
        if (found->size() > 1)
            found->pop_front();
        return answer;
    }

    void _answer(QSslSocket *socket, const Answer &answer)
    {
        // The connection stays open without a reply, so the client's own timeout has to end the
        // wait.
        if (answer.never)
            return;
        // The socket is the timer's context: if the client gives up and the socket is deleted
        // first, the late answer is dropped with it.
        QTimer::singleShot(answer.delayMs, socket, [socket, answer] {
            // A cut answer with a 40-byte body announces 1040 bytes, and the close then leaves the
            // client 1000 short.
            const qsizetype promised = answer.body.size() + (answer.cut ? 1000 : 0);
            socket->write("HTTP/1.1 " + QByteArray::number(answer.status) + " X\r\nContent-Type: application/json\r\n"
                          + "Content-Length: " + QByteArray::number(promised) + "\r\nConnection: close\r\n\r\n");
            socket->write(answer.body);
            // Closes after the bytes already written have gone out.
            socket->disconnectFromHost();
        });
    }

    // Deleted together with this object, so the path from caFile() is good for this object's
    // lifetime.
    QTemporaryDir _dir;
    QSslServer _server;
    QHash<QSslSocket *, QByteArray> _buffers;
    QHash<QString, std::deque<Answer>> _answers;
};

} // namespace gp::test

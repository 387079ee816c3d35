// Test peer standing in for a renderer (or, named Area, for a placeholder): records its arguments
// and every line it receives in $GP_PROBE_DIR/<role>-<area>.log, one entry per line, flushed at
// once. As a renderer it connects to --port=, sends "ready" and "ui_ready", and exits on "close"
// (after GP_PROBE_CLOSE_DELAY_MS) unless GP_PROBE_IGNORE_CLOSE is set, and when the connection ends.
// With GP_PROBE_CLOSE_SILENTLY it exits on "close" without sending "closed" first.
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTimer>

#include "core/renderer/ipc_server.h"
#include "core/renderer/line_reader.h"

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    QString name;
    int port = 0;
    for (const QString &argument : arguments) {
        if (argument.startsWith(QStringLiteral("--name=")))
            name = argument.mid(7);
        else if (argument.startsWith(QStringLiteral("--port=")))
            port = argument.mid(7).toInt();
    }
    const bool placeholder = QFileInfo(QCoreApplication::applicationFilePath()).fileName() == QStringLiteral("Area");
    QFile record(qEnvironmentVariable("GP_PROBE_DIR")
                 + QStringLiteral("/%1-%2.log").arg(placeholder ? "area" : "renderer", name));
    if (!record.open(QIODevice::Append | QIODevice::WriteOnly))
        return 9;
    auto note = [&](const QByteArray &entry) {
        record.write(entry + '\n');
        record.flush();
    };
    note("pid " + QByteArray::number(QCoreApplication::applicationPid()));
    note("argv " + QJsonDocument(QJsonArray::fromStringList(arguments)).toJson(QJsonDocument::Compact));
    if (placeholder)
        return app.exec();

    // Like a renderer, the probe names its area with the secret the Console started it with.
    const QString secret = qEnvironmentVariable(IpcServer::secretVariable);
    QTcpSocket socket;
    LineReader reader;
    const bool ignoreClose = qEnvironmentVariableIsSet("GP_PROBE_IGNORE_CLOSE");
    const bool closeSilently = qEnvironmentVariableIsSet("GP_PROBE_CLOSE_SILENTLY");
    QObject::connect(&socket, &QTcpSocket::connected, [&] {
        socket.write(QJsonDocument(QJsonObject{{"event", "ready"}, {"name", name}, {"secret", secret}})
                         .toJson(QJsonDocument::Compact)
                     + '\n');
        if (!qEnvironmentVariableIsSet("GP_PROBE_NO_UI_READY"))
            socket.write("{\"event\":\"ui_ready\"}\n");
    });
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] {
        for (const QString &line : reader.feed(socket.readAll())) {
            note("recv " + line.toUtf8());
            if (line == QStringLiteral("{\"cmd\":\"close\"}") && !ignoreClose) {
                // A renderer takes a moment to wind down; GP_PROBE_CLOSE_DELAY_MS makes that visible.
                QTimer::singleShot(qEnvironmentVariableIntValue("GP_PROBE_CLOSE_DELAY_MS"), [&] {
                    note("exit");
                    if (!closeSilently) {
                        socket.write("{\"event\":\"closed\"}\n");
                        socket.flush();
                    }
                    QCoreApplication::exit(0);
                });
            }
        }
    });
    // Like a renderer, the probe does not outlive its Console's connection.
    QObject::connect(&socket, &QTcpSocket::disconnected, [&] {
        note("disconnected");
        QCoreApplication::exit(0);
    });
    QObject::connect(&socket, &QTcpSocket::errorOccurred, [&] {
        if (socket.state() != QAbstractSocket::ConnectedState)
            QCoreApplication::exit(0);
    });
    socket.connectToHost(QHostAddress::LocalHost, quint16(port));
    return app.exec();
}

#pragma once
// The renderer's side of the line protocol: connects to the Console on 127.0.0.1, sends events,
// hands every command line on as a JSON object. It takes the Console's secret out of the
// environment when made, so the processes the renderer starts (the web engine's) never see it.
#include <QJsonObject>
#include <QObject>
#include <QTcpSocket>

#include "core/renderer/line_reader.h"

class RendererClient : public QObject {
    Q_OBJECT
public:
    explicit RendererClient(QObject *parent = nullptr);

    void connectTo(quint16 port);
    // Names the area this renderer shows, with the secret the Console started it with.
    void identify(const QString &area);
    // Writes {"event": event, ...members} as one line.
    void sendEvent(const QString &event, QJsonObject members = {});
    // Pushes what is written out before the program ends.
    void flush(int timeoutMs);

signals:
    void connected();
    void command(const QJsonObject &message);
    // The Console closed the connection, or it never came up.
    void lost();

private:
    void _read();

    QTcpSocket _socket;
    LineReader _reader;
    QString _secret;
};

#pragma once
// The renderer line server: one loopback TCP server that every renderer connects to. A renderer
// names its area with {"event":"ready","name":...,"secret":...}, the secret being the one the
// Console put in its environment when it started it; from then on it sends events and receives
// commands, one compact JSON object per line (members in their order, numbers in their kind).
// Connections that do not identify in time, or with a wrong secret, are dropped.
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

#include "base/json.h"
#include "core/renderer/line_reader.h"

class QTcpServer;
class QTcpSocket;

class IpcServer : public QObject {
    Q_OBJECT
public:
    static constexpr int defaultBasePort = 9753;
    static constexpr int portCount = 10;

    explicit IpcServer(QObject *parent = nullptr);
    ~IpcServer() override;

    // First port tried; the range is basePort .. basePort + 9. A setting so tests run in parallel.
    int basePort = defaultBasePort;
    // A renderer whose line grows past this is dropped.
    qsizetype maxLineBytes = LineReader::defaultMaxLineBytes;
    // A connection that has not identified by then is dropped.
    int identifyTimeoutMs = 5000;
    // Connections not yet identified; one more is refused at once.
    int maxPendingConnections = 16;

    // The environment variable that carries a renderer's secret.
    static constexpr const char *secretVariable = "GP_RENDERER_SECRET";
    // A new secret for the renderer about to start for the area; the area's earlier one stops working.
    QString issueSecret(const QString &area);

    // Binds 127.0.0.1 on the first free port of the range; throws StateError
    // "no free port in <base>..<last>" when none is.
    QCoro::Task<int> start();
    int port() const { return _port; }

    bool send(const QString &area, const Json &message);
    void broadcast(const Json &message);
    // Unbinds and closes the area's connection; no onDisconnect follows.
    void kick(const QString &area);
    // Ends the area's connection as if the renderer had gone: lines it already sent are handled
    // first, then onDisconnect runs once, unless a "closed" among them already ran it.
    void drop(const QString &area);
    bool hasRenderer(const QString &area) const { return _byArea.contains(area); }

    std::function<void(const QString &area, const Json &message)> onEvent;
    std::function<void(const QString &area)> onReady;
    std::function<void(const QString &area)> onDisconnect;

private:
    struct Subscription {
        LineReader reader;
    };

    void _accept();
    bool _secretMatches(const QString &area, const Json &message) const;
    void _onReadable(QTcpSocket *connection);
    void _onEnded(QTcpSocket *connection);
    // Handles the lines in order; false when the connection went away meanwhile.
    bool _handleLines(QTcpSocket *connection, const QList<QString> &lines);
    void _handleMessage(QTcpSocket *connection, const Json &message);
    void _disconnect(QTcpSocket *connection);
    void _unsubscribe(QTcpSocket *connection);
    void _close(QTcpSocket *connection);

    int _port = 0;
    QTcpServer *_server = nullptr;
    QHash<QString, QTcpSocket *> _byArea;
    QHash<QTcpSocket *, QString> _areaOf;
    QHash<QTcpSocket *, std::shared_ptr<Subscription>> _subscriptions;
    QHash<QString, QByteArray> _secrets;
};

#pragma once
// What the Console window reads of the device service and asks of it. The window holds only this
// view; the device service's adapter fills it, so the pages never reach into the service itself.
#include <QObject>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <optional>
#include <utility>

class ConsoleServiceView : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // The cloud device id, 0 while there is none.
    virtual qint64 deviceId() const = 0;
    // "boot", a system state name ("loop", "online", "offline"), or "error".
    virtual QString status() const = 0;
    // The chosen LAN address (empty until known) and every LAN address of the machine.
    virtual QString lip() const = 0;
    virtual QStringList lanIps() const = 0;
    // Id and name of the remote whose order arrived within the last 30 seconds.
    virtual std::optional<std::pair<QString, QString>> activeRemote() const = 0;
    // The console ID, 0 when none.
    virtual qint64 benchId() const = 0;
    // "gateway", "broker" or empty (the cloud platform).
    virtual QString accessMode() const = 0;
    virtual bool anyAreaOpen() const = 0;
    // The service's in-memory log, newest last.
    virtual QStringList logs() const = 0;

    // The agent gateway's port (its first port while none runs) and the agents connected to it.
    virtual int agentPort() const { return 9770; }
    virtual int agentClientCount() const { return 0; }
    // Shows a demonstration of the agent workspace on the default area.
    virtual QCoro::Task<> previewAgentWorkspace() { co_return; }

    virtual QCoro::Task<> closeAllAreas() = 0;
    virtual QCoro::Task<> enterDisplay() = 0;
    virtual QCoro::Task<> setControlCodeEnabled(bool enabled) = 0;
    virtual QCoro::Task<> reportControlCode() = 0;

signals:
    void changed();
};

#pragma once
// SIGINT and SIGTERM, turned into a signal on the event loop: the Console then stops the way closing
// its window does (renderers closed first), so Ctrl-C in a terminal or a plain kill leaves no
// renderer behind and ends with status 0.
#include <QObject>

class QSocketNotifier;

class StopSignals : public QObject {
    Q_OBJECT
public:
    // Installs the handlers once; later calls return the same object.
    static StopSignals *install();

signals:
    void stopRequested(int signal);

private:
    StopSignals();
    QSocketNotifier *_notifier = nullptr;
};

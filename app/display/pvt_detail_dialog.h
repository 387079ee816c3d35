#pragma once
// The access-mode detail dialog: how the device reaches its controllers in the current mode, with
// a way to the private-network settings.
#include "base/json.h"

#include <QDialog>
#include <QStringList>

#include <functional>

class PvtDetailDialog : public QDialog {
public:
    // records: the broker record is the one read for the mode "broker".
    PvtDetailDialog(const QString &mode, const Json &broker, const QString &lip, const QString &controlCode,
                    std::function<void()> goSettings, QWidget *parent);

    // The body's lines for a mode.
    static QStringList lines(const QString &mode, const Json &broker, const QString &lip, const QString &controlCode);
};

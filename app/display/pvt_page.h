#pragma once
// The private network page: how the device reaches its orders (the maker's platform, a gateway
// driven directly over the LAN, or a private MQTT broker), the connection values and optional
// credentials. Saving stores them and restarts the device service.
#include "base/json.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <qcoro/qcorotask.h>

class ConsoleServiceView;
class MenuPanel;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

class PvtPage : public QWidget {
public:
    PvtPage(ConsoleServiceView *service, MenuPanel *panel, QWidget *parent);

    // The object built from field texts by key ("gw.ip" -> "ip"), empty texts left out.
    static Json gwOf(const QStringList &keys, const QHash<QString, QString> &texts);
    // The members turned into integers (0 when they do not parse); absent ones stay absent.
    static Json intify(Json object, const QStringList &members);
    // The first problem of the typed values, as the message to show; empty when all are usable.
    static QString validate(const QHash<QString, QString> &texts);

private:
    void _build();
    QLineEdit *_ctrl(const QString &key, const QString &text = {});
    QWidget *_field(const QString &key, const QString &label, bool number = false);
    QCoro::Task<> _save();
    QHash<QString, QString> _texts() const;
    void _updateUnsignedWarning();

    ConsoleServiceView *_service;
    MenuPanel *_panel;
    QString _mode;
    bool _saving = false;
    QHash<QString, QLineEdit *> _ctrls;
    QScrollArea *_scroll = nullptr;
    QWidget *_body = nullptr;
    QPushButton *_saveButton = nullptr;
    QLabel *_error = nullptr;
    QLabel *_unsigned = nullptr;
};

#pragma once
// The startup page: whether the Console starts with the system, opens every area at launch and
// shows the areas' previous content again. The last two need a console ID.
#include <QWidget>
#include <qcoro/qcorotask.h>

#include <functional>

class AppConfig;
class ConsoleServiceView;
class MenuPanel;
class QAbstractButton;
class QLabel;
class QWidget;

class StartupPage : public QWidget {
public:
    StartupPage(AppConfig *config, ConsoleServiceView *service, MenuPanel *panel, QWidget *parent);

    bool autostartShown() const { return _autostart; }

private:
    void _refresh();
    void _onAutostart(bool value);
    void _updateBlock();
    std::function<void(bool)> _settingChange(const QString &key, QCoro::Task<> (AppConfig::*save)(bool));

    AppConfig *_config;
    ConsoleServiceView *_service;
    MenuPanel *_panel;
    bool _autostart = false;
    bool _refreshPending = false;
    QAbstractButton *_autostartSwitch = nullptr;
    QWidget *_reopenLine = nullptr;
    QWidget *_restoreLine = nullptr;
    QAbstractButton *_reopenSwitch = nullptr;
    QAbstractButton *_restoreSwitch = nullptr;
    QLabel *_needBench = nullptr;
};

#pragma once
// The cache page: the media cache switch, its statistics and three ways of clearing it.
#include <QWidget>
#include <qcoro/qcorotask.h>

#include <functional>

class AppConfig;
class ConsoleServiceView;
class MenuPanel;
class QAbstractButton;
class QLabel;

class CachePage : public QWidget {
public:
    CachePage(AppConfig *config, ConsoleServiceView *service, MenuPanel *panel, QWidget *parent);

    // "1.5 MB"
    static QString _mb(qint64 bytes);

private:
    void _refresh();
    QCoro::Task<> _toggle(bool value);
    QCoro::Task<> _clear(std::function<int()> action);

    AppConfig *_config;
    ConsoleServiceView *_service;
    MenuPanel *_panel;
    QAbstractButton *_switch = nullptr;
    QLabel *_count = nullptr;
    QLabel *_bytes = nullptr;
    QLabel *_max = nullptr;
};

#pragma once
// The Agent Center: the local agent service's switch and address, the connected agents, the areas
// agents may use, the connection prompt with a fresh pairing code, the workspace preview, the
// protocol document and the session token reset.
#include <QStringList>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include <functional>

class AppConfig;
class ConsoleServiceView;
class QLabel;

class AgentPage : public QWidget {
    Q_OBJECT
public:
    struct Actions {
        std::function<void(const QString &text, int ms)> showMessage;
        std::function<void()> openPlugins;
    };
    AgentPage(AppConfig *config, ConsoleServiceView *service, Actions actions, QWidget *parent = nullptr);

    // The prompt an agent needs to connect, always in Chinese.
    static QString connectionPrompt(const QString &address, int port, const QString &pairCode);
    QString address() const;

    QCoro::Task<> _copyPrompt();
    QCoro::Task<> _resetToken();

private:
    void _refresh();
    void _followConfig();

    AppConfig *_config;
    ConsoleServiceView *_service;
    Actions _actions;
    QLabel *_endpoint = nullptr;
    QLabel *_clients = nullptr;
    QLabel *_pairCode = nullptr;
    QWidget *_areas = nullptr;
    QStringList _areaNames;
};

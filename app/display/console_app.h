#pragma once
// The root of the Console window: the menu panel in every mode but "remote", and in "remote" the
// title bar above the remote shell area. A press anywhere in the window keeps it above others.
#include <QPointer>
#include <QWidget>

class AppConfig;
class ApplicationUpdatePresenter;
class RemoteShellPage;
class RemoteUiState;
#include "display/console_service_view.h"
#include "display/menu_panel.h"

class ConsoleApp : public QWidget {
    Q_OBJECT
public:
    ConsoleApp(AppConfig *config, ConsoleServiceView *service, QWidget *parent = nullptr);
    ~ConsoleApp() override;

    MenuPanel *menuPanel() const { return _panel; }
    ApplicationUpdatePresenter *updatePresenter() const { return _updates; }
    RemoteShellPage *remoteShell() const;
    RemoteUiState *remoteUi() const { return _remoteUi; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    // Whether a top-level widget (a dialog) belongs to this window.
    bool _ownsWindow(const QWidget *topLevel) const;
    void _keepAbove();
    void _build();

    AppConfig *_config;
    ConsoleServiceView *_service;
    // The view may go first when the application quits.
    QPointer<ConsoleServiceView> _serviceAlive;
    QString _builtMode;
    QPointer<QWidget> _home;
    QPointer<MenuPanel> _panel;
    ApplicationUpdatePresenter *_updates = nullptr;
    RemoteUiState *_remoteUi;
    QPointer<RemoteShellPage> _remoteShell;
    bool _firstFrameMarked = false;
};

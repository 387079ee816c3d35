#pragma once
// The Console window's own title bar: the program's mark and title as drag areas, then the window
// buttons (hide to tray, minimise, close) with the language switch. In remote mode it follows the
// remote application's view: reload and "back to Console" over the screen list; the remote title, the
// channel pill, reload and "back to list" over a screen's detail.
#include <QWidget>

#include <functional>

#include <QPointer>

class AppConfig;
class QToolButton;
class RemoteUiState;

class ConsoleTitleBar : public QWidget {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> switchToScreen;
        std::function<void()> reload;
        std::function<void()> backToList;
    };

    explicit ConsoleTitleBar(AppConfig *config, Actions actions = {}, QWidget *parent = nullptr,
                             RemoteUiState *remoteUi = nullptr);

    static constexpr int kHeight = 36;

    void _toggleLanguage();
    QToolButton *_winButton(int icon, std::function<void()> action, const QString &tooltip = {},
                            const QColor &hover = QColor(255, 255, 255, 61));

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _buildRow();
    bool _isDetail() const;

    AppConfig *_config;
    Actions _actions;
    QPointer<RemoteUiState> _remoteUi;
    QWidget *_row = nullptr;
    bool _builtZh = false;
};

#include "display/console_app.h"

#include "core/settings/app_config.h"
#include "base/run_log.h"
#include "display/application_update_dialog.h"
#include "display/console_service_view.h"
#include "display/console_title_bar.h"
#include "display/menu_panel.h"
#include "display/theme.h"
#include "display/console_service_view.h"
#include "platform/window_control.h"
#include "remote/remote_shell_page.h"
#include "remote/remote_ui_state.h"

#include <QApplication>
#include <QEvent>
#include <QMouseEvent>
#include <QTimer>
#include <QVBoxLayout>

ConsoleApp::ConsoleApp(AppConfig *config, ConsoleServiceView *service, QWidget *parent)
    : QWidget(parent), _config(config), _service(service), _serviceAlive(service), _remoteUi(new RemoteUiState(this))
{
    setObjectName(QStringLiteral("consoleApp"));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(appStyleSheet() + QStringLiteral("#consoleApp { background: black; }"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _build();
    // The home page follows the mode; the panel itself follows every other change.
    connect(_config, &AppConfig::changed, this, [this] {
        if ((_config->mode == QLatin1String("remote")) != (_builtMode == QLatin1String("remote")))
            _build();
    });
    qApp->installEventFilter(this);
    // From now on an edition the service finds is shown as the update dialog.
    _updates = new ApplicationUpdatePresenter(
        _service, this,
        [this](const QString &text, int ms) {
            if (_panel)
                _panel->showMessage(text, ms);
        },
        this);
    _service->setUpdateHook(
        [presenter = QPointer<ApplicationUpdatePresenter>(_updates)](const ApplicationEdition &edition) {
            if (presenter)
                presenter->show(edition);
        });
}

ConsoleApp::~ConsoleApp()
{
    qApp->removeEventFilter(this);
    // No edition is presented into a shell that is gone.
    if (_serviceAlive)
        _serviceAlive->setUpdateHook({});
}

void ConsoleApp::_build()
{
    _builtMode = _config->mode;
    if (_home) {
        layout()->removeWidget(_home);
        _home->hide();
        _home->deleteLater();
    }
    if (_config->mode != QLatin1String("remote")) {
        _panel = new MenuPanel(_config, _service, this);
        _home = _panel;
    } else {
        _panel = nullptr;
        auto *page = new QWidget(this);
        page->setObjectName(QStringLiteral("remotePage"));
        page->setAttribute(Qt::WA_StyledBackground);
        page->setStyleSheet(QStringLiteral("#remotePage { background: black; }"));
        auto *column = new QVBoxLayout(page);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        QPointer<AppConfig> config = _config;
        ConsoleTitleBar::Actions actions;
        actions.switchToScreen = [config] {
            if (config)
                config->saveMode(QStringLiteral("screen"));
        };
        // The shell is found when the button is pressed: it may not exist (yet, or any more).
        actions.reload = [this] {
            if (_remoteShell)
                _remoteShell->reloadPages();
        };
        actions.backToList = [this] {
            if (_remoteShell)
                _remoteShell->closePanel();
        };
        column->addWidget(new ConsoleTitleBar(_config, actions, page, _remoteUi));
        _remoteShell = new RemoteShellPage(_config, _remoteUi, _service ? _service->deviceId() : 0, page);
        column->addWidget(_remoteShell, 1);
        _home = page;
    }
    layout()->addWidget(_home);
}

RemoteShellPage *ConsoleApp::remoteShell() const
{
    return _remoteShell;
}

bool ConsoleApp::_ownsWindow(const QWidget *topLevel) const
{
    for (const QWidget *up = topLevel->parentWidget(); up; up = up->parentWidget())
        if (up->window() == window())
            return true;
    return false;
}

void ConsoleApp::_keepAbove()
{
    setAlwaysOnTop(window(), true);
    // Restacking the window puts it over its own dialogs too (at once without a window manager):
    // they go back above it, or a modal one would be out of sight while it holds all input.
    for (QWidget *topLevel : QApplication::topLevelWidgets())
        if (topLevel->windowType() == Qt::Dialog && topLevel->isVisible() && _ownsWindow(topLevel))
            setAlwaysOnTop(topLevel, true);
}

bool ConsoleApp::eventFilter(QObject *watched, QEvent *event)
{
    // Every event of the application passes here: only presses and shown dialogs are looked at, and the
    // receiver's type only then (the engine's scene items receive events half made).
    const QEvent::Type type = event->type();
    if ((type != QEvent::MouseButtonPress && type != QEvent::Show) || !watched->isWidgetType())
        return QWidget::eventFilter(watched, event);
    QWidget *widget = static_cast<QWidget *>(watched);
    // A press keeps the window above others. Dialogs and pages of this window count; other
    // top-level windows do not.
    if (type == QEvent::MouseButtonPress && (widget->window() == window() || _ownsWindow(widget->window())))
        _keepAbove();
    // A dialog of the window opens above it, where a window kept above would otherwise hide it.
    if (type == QEvent::Show && widget->windowType() == Qt::Dialog && _ownsWindow(widget))
        QTimer::singleShot(0, widget, [widget] { setAlwaysOnTop(widget, true); });
    return QWidget::eventFilter(watched, event);
}

void ConsoleApp::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (_firstFrameMarked)
        return;
    _firstFrameMarked = true;
    QTimer::singleShot(0, this, [] { RunLog::bootMark(QStringLiteral("first frame")); });
}

/*
 * Fills the Console window's title strip and turns clicks on it into window operations. The whole
 * row is thrown away and built again by _buildRow when the remote state reports a change, or when
 * the displayed language no longer matches the one the row was built in. Which buttons appear
 * depends on the actions the owner supplied and on whether a screen's detail is showing. The
 * owner's actions run through the event loop, after the click has been handled. Presses on the
 * mark and on the empty middle arrive through the event filter, which starts a window move.
 */
#include "display/console_title_bar.h"

#include "core/settings/app_config.h"
#include "display/line_icon.h"
#include "l10n/s.h"
#include "platform/tray.h"
#include "remote/chan_pill.h"
#include "remote/remote_ui_state.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QToolButton>
#include <QToolTip>
#include <QWindow>

namespace {

// Alpha 179 of 255 is about 0.7, the strength buttonStyle gives to button text, so icons and text
// look equally bright.
const QColor kIconColor(255, 255, 255, 179);

// The hover colour's alpha goes into the style sheet as a fraction: 61 becomes about 0.24.
QString buttonStyle(const QColor &hover)
{
    return QStringLiteral("QToolButton { border: none; background: transparent; color: rgba(255,255,255,0.7);"
                          " font-size: 12px; padding: 0 10px; }"
                          "QToolButton:hover { background: rgba(%1,%2,%3,%4); }")
        .arg(hover.red())
        .arg(hover.green())
        .arg(hover.blue())
        .arg(hover.alphaF());
}

} // namespace

ConsoleTitleBar::ConsoleTitleBar(AppConfig *config, Actions actions, QWidget *parent, RemoteUiState *remoteUi)
    : QWidget(parent), _config(config), _actions(std::move(actions)), _remoteUi(remoteUi)
{
    setObjectName(QStringLiteral("titleBar"));
    setFixedHeight(kHeight);
    // A plain QWidget subclass does not paint a style sheet background without this attribute.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#titleBar { background: rgb(14,14,14); }"));
    auto *outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // _buildRow adds the row through layout(), so the outer layout has to exist before this first
    // build.
    _buildRow();
    if (_remoteUi)
        connect(_remoteUi, &RemoteUiState::changed, this, &ConsoleTitleBar::_buildRow);
    // The bar outlives a change of language in remote mode: its title, tooltips and the switch follow.
    connect(_config, &AppConfig::changed, this, [this] {
        // The signal does not say which setting changed; comparing languages avoids a rebuild for
        // unrelated ones.
        if (S::zh() != _builtZh)
            _buildRow();
    });
}

// Without a remote state, or once it has been destroyed, this is false and the bar shows its
// ordinary title and buttons.
bool ConsoleTitleBar::_isDetail() const
{
    return _remoteUi && _remoteUi->isDetail();
}

// The button belongs to the current row and is deleted with it on the next rebuild. An empty
// action leaves the click unconnected, so that the caller can attach a handler of its own, as the
// tray button does.
QToolButton *ConsoleTitleBar::_winButton(int icon, std::function<void()> action, const QString &tooltip,
                                         const QColor &hover)
{
    auto *button = new QToolButton(_row ? _row : this);
    button->setFixedSize(40, kHeight);
    button->setIcon(lineIcon(LineIcon(icon), 16, kIconColor));
    button->setIconSize(QSize(16, 16));
    button->setToolTip(tooltip);
    button->setStyleSheet(buttonStyle(hover));
    // A click here must not take the keyboard focus away from the page below.
    button->setFocusPolicy(Qt::NoFocus);
    if (action)
        connect(button, &QToolButton::clicked, this, [action = std::move(action)] { action(); });
    return button;
}

void ConsoleTitleBar::_buildRow()
{
    if (_row) {
        // Taken out at once, deleted later: the bar may be rebuilt while one of its buttons reports.
        _row->hide();
        // Losing its parent also takes the old row out of the outer layout, so it shares no space
        // with the new one while it waits for deletion.
        _row->setParent(nullptr);
        _row->deleteLater();
    }
    // Set before any button is made, because _winButton parents its buttons to _row.
    _row = new QWidget(this);
    layout()->addWidget(_row);
    auto *row = new QHBoxLayout(_row);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    const bool detail = _isDetail();
    _builtZh = S::zh();

    auto *mark = new QWidget(_row);
    auto *markRow = new QHBoxLayout(mark);
    markRow->setContentsMargins(12, 0, 0, 2);
    markRow->setSpacing(8);
    auto *icon = new QLabel(mark);
    icon->setPixmap(lineIcon(LineIcon::AppMark, 16, Qt::white).pixmap(16, 16));
    auto *title = new QLabel(detail ? S::remoteTitle() : S::appTitle(), mark);
    title->setObjectName(QStringLiteral("title"));
    title->setStyleSheet(QStringLiteral("color: rgba(255,255,255,0.54); font-size: 13px; font-weight: bold;"));
    markRow->addWidget(icon);
    markRow->addWidget(title);
    // The labels ignore mouse presses, which then pass to this parent widget, so the filter here
    // also covers the icon and the title.
    mark->installEventFilter(this);
    row->addWidget(mark);

    auto *middle = new QWidget(_row);
    middle->installEventFilter(this);
    auto *middleRow = new QHBoxLayout(middle);
    middleRow->setContentsMargins(0, 0, 0, 0);
    if (detail)
        middleRow->addWidget(new ChanPill(_remoteUi, middle), 0, Qt::AlignCenter);
    // The stretch gives the middle all spare width: it pushes the buttons to the right edge and
    // leaves a wide area to drag by.
    row->addWidget(middle, 1);

    // The actions are called later: the bar may be rebuilt by the very click that runs one.
    const auto later = [this](const std::function<void()> &action) {
        // The action is copied, since the button holding it may be gone when it runs. With the bar
        // as context, a call still queued when the bar is destroyed is dropped.
        return [this, action] { QMetaObject::invokeMethod(this, action, Qt::QueuedConnection); };
    };
    // Reload appears in both remote views. With all three actions given, the list shows reload,
    // switchToScreen and the language switch, while a detail shows reload and backToList.
    if (_remoteUi && _actions.reload) {
        QToolButton *reload = _winButton(int(LineIcon::Reload), later(_actions.reload),
                                         S::zh() ? QStringLiteral("刷新页面") : QStringLiteral("Reload page"));
        reload->setObjectName(QStringLiteral("reload"));
        row->addWidget(reload);
    }
    if (detail && _actions.backToList) {
        QToolButton *back = _winButton(int(LineIcon::ArrowLeft), later(_actions.backToList),
                                       S::zh() ? QStringLiteral("返回屏幕列表") : QStringLiteral("Back to list"));
        back->setObjectName(QStringLiteral("backToList"));
        row->addWidget(back);
    }
    if (_actions.switchToScreen && !detail) {
        QToolButton *toScreen =
            _winButton(int(LineIcon::EnterBox), later(_actions.switchToScreen), S::switchToScreen());
        toScreen->setObjectName(QStringLiteral("switchToScreen"));
        row->addWidget(toScreen);
    }
    if (!detail) {
        auto *language = new QToolButton(_row);
        language->setObjectName(QStringLiteral("language"));
        // The label names the language a click leads to, not the current one.
        language->setText(S::zh() ? QStringLiteral("EN") : QStringLiteral("中"));
        language->setFixedHeight(kHeight);
        language->setStyleSheet(buttonStyle(QColor(255, 255, 255, 61)));
        language->setFocusPolicy(Qt::NoFocus);
        connect(language, &QToolButton::clicked, this, [this] { _toggleLanguage(); });
        row->addWidget(language);
    }
    row->addSpacing(4);

    QToolButton *hide =
        _winButton(int(LineIcon::EyeOff), {}, S::zh() ? QStringLiteral("隐藏到托盘") : QStringLiteral("Hide to tray"));
    hide->setObjectName(QStringLiteral("hideToTray"));
    // Without a tray host the window stays; the user is told why nothing else happened.
    connect(hide, &QToolButton::clicked, this, [hide] {
        // The tip opens at the button's lower left corner and stays for at most four seconds.
        if (!hideWindowToTray())
            QToolTip::showText(hide->mapToGlobal(QPoint(0, hide->height())), S::trayUnavailable(), hide, {}, 4000);
    });
    row->addWidget(hide);
    QToolButton *minimise = _winButton(int(LineIcon::Minimise), [this] { window()->showMinimized(); });
    minimise->setObjectName(QStringLiteral("minimise"));
    row->addWidget(minimise);
    QToolButton *close = _winButton(
        int(LineIcon::Close), [this] { window()->close(); }, {}, QColor(232, 17, 35));
    close->setObjectName(QStringLiteral("close"));
    row->addWidget(close);
}

// With "system" stored, the language on display decides; otherwise the stored one does. So
// "system" shown in Chinese saves "en", and a stored "en" saves "zh". After a toggle the choice is
// explicit and "system" is no longer the saved value.
void ConsoleTitleBar::_toggleLanguage()
{
    const bool chineseShown =
        _config->locale == QLatin1String("system") ? S::zh() : _config->locale == QLatin1String("zh");
    _config->saveLocale(chineseShown ? QStringLiteral("en") : QStringLiteral("zh"));
}

bool ConsoleTitleBar::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::MouseButtonPress && static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
        // There is no window handle until the native window has been created.
        QWindow *handle = window()->windowHandle();
        if (handle && !(handle->windowStates() & Qt::WindowFullScreen))
            handle->startSystemMove();
        // The press is consumed even when no move starts, as in full screen. Other buttons and
        // events go on to the widget.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

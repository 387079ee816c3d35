/*
 * Puts an edition in front of the user and runs its installation, one dialog at a time. The
 * presenter opens the dialog from the event loop, gives it the service's accept action and a
 * failure callback, and learns of its end through finished. The dialog waits for a button or
 * counts down, and both ways lead into _accept, which sets _busy, awaits the action and closes the
 * dialog as Accepted or Rejected. For a result other than Accepted the presenter dismisses the
 * update in the service.
 */
#include "display/application_update_dialog.h"

#include "display/console_service_view.h"
#include "l10n/s.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

// A forced edition gets the warning and the timer, an optional one the two buttons. The members of
// the form that is not built stay null, which is why _rebuild tests them. The body reads _edition,
// since the parameter has been moved from.
ApplicationUpdateDialog::ApplicationUpdateDialog(ApplicationEdition edition, Action accept,
                                                 std::function<void()> onFailure, QWidget *parent)
    : QDialog(parent), _edition(std::move(edition)), _acceptAction(std::move(accept)), _onFailure(std::move(onFailure))
{
    setObjectName(QStringLiteral("updateDialog"));
    setModal(true);
    setWindowTitle(forced() ? S::updateRequired() : S::updateAvailable());
    setMinimumWidth(420);
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#updateDialog { background: rgb(33,33,33); border: 1px solid rgba(255,255,255,0.2); }"
                                 "#updateContent, QScrollArea { background: transparent; }"));
    auto *column = new QVBoxLayout(this);
    auto *title = new QLabel(windowTitle(), this);
    title->setObjectName(QStringLiteral("updateTitle"));
    title->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: bold;"));
    column->addWidget(title);

    // Long change notes scroll in here, while the title and the buttons stay in place outside.
    auto *scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setMinimumHeight(120);
    scroll->viewport()->setAutoFillBackground(false);
    auto *content = new QWidget(scroll);
    content->setObjectName(QStringLiteral("updateContent"));
    auto *lines = new QVBoxLayout(content);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(0);
    auto *version = new QLabel(_edition.version, content);
    version->setObjectName(QStringLiteral("updateVersion"));
    lines->addWidget(version);
    if (!_edition.changes.isEmpty()) {
        lines->addSpacing(12);
        auto *changes = new QLabel(_edition.changes, content);
        changes->setObjectName(QStringLiteral("updateChanges"));
        changes->setWordWrap(true);
        lines->addWidget(changes);
    }
    if (forced()) {
        lines->addSpacing(16);
        _warning = new QLabel(content);
        _warning->setObjectName(QStringLiteral("updateWarning"));
        _warning->setWordWrap(true);
        _warning->setStyleSheet(QStringLiteral("color: #FFC107;"));
        lines->addWidget(_warning);
    }
    lines->addSpacing(16);
    _progress = new QProgressBar(content);
    _progress->setObjectName(QStringLiteral("updateProgress"));
    // The action reports no share of work done, so the range 0 to 0 turns the bar into a plain
    // sign of activity.
    _progress->setRange(0, 0);
    _progress->setTextVisible(false);
    lines->addWidget(_progress);
    lines->addSpacing(8);
    _preparing = new QLabel(S::updatePreparing(), content);
    _preparing->setObjectName(QStringLiteral("updatePreparing"));
    lines->addWidget(_preparing);
    lines->addStretch(1);
    scroll->setWidget(content);
    column->addWidget(scroll, 1);

    if (!forced()) {
        auto *buttons = new QHBoxLayout;
        buttons->addStretch(1);
        _later = new QPushButton(S::updateLater(), this);
        _later->setObjectName(QStringLiteral("updateLater"));
        _later->setFlat(true);
        _now = new QPushButton(S::updateNow(), this);
        _now->setObjectName(QStringLiteral("updateNow"));
        _now->setDefault(true);
        _now->setStyleSheet(QStringLiteral("QPushButton { background: rgb(33,150,243); border: none; }"
                                           "QPushButton:disabled { background: rgba(33,150,243,0.4); }"));
        buttons->addWidget(_later);
        buttons->addWidget(_now);
        column->addLayout(buttons);
        // done is called directly and so goes past the overridden reject; while _busy is set this
        // button is disabled by _rebuild.
        connect(_later, &QPushButton::clicked, this, [this] { done(QDialog::Rejected); });
        connect(_now, &QPushButton::clicked, this, [this] { _accept(); });
    } else {
        _timer = new QTimer(this);
        _timer->setInterval(1000);
        connect(_timer, &QTimer::timeout, this, [this] { _tick(); });
        _timer->start();
    }
    _rebuild();
}

// _countdown starts at 5 and the first tick comes after one second. Four ticks take it to 4, 3, 2
// and 1, and the fifth finds 1 and starts the installation, five seconds after the timer began.
void ApplicationUpdateDialog::_tick()
{
    if (_countdown > 1) {
        --_countdown;
        _rebuild();
        return;
    }
    _timer->stop();
    _accept();
}

// Brings the widgets in line with _countdown and _busy, so it has to be called after a change of
// either.
void ApplicationUpdateDialog::_rebuild()
{
    if (_warning)
        _warning->setText(S::updateForcedWarning(_countdown));
    _progress->setVisible(_busy);
    _preparing->setVisible(_busy);
    if (_later)
        _later->setEnabled(!_busy);
    if (_now)
        _now->setEnabled(!_busy);
}

QCoro::Task<> ApplicationUpdateDialog::_accept()
{
    // Keeps a second call from starting the action again during the await. _busy is not set back
    // afterwards, so one dialog serves one attempt.
    if (_busy)
        co_return;
    _busy = true;
    _rebuild();
    QPointer<ApplicationUpdateDialog> self(this);
    // Copies: the dialog may be gone when the action ends.
    const std::function<void()> onFailure = _onFailure;
    bool failed = false;
    try {
        co_await _acceptAction();
    } catch (...) {
        failed = true;
    }
    if (self && self->isVisible())
        self->done(failed ? QDialog::Rejected : QDialog::Accepted);
    // Comes after done, so the message is not shown while the modal dialog is still open. It uses
    // the local copy and therefore also runs when the dialog has been deleted in the meantime.
    if (failed && onFailure)
        onFailure();
}

void ApplicationUpdateDialog::reject()
{
    // Escape does not close a forced edition, nor one being installed.
    if (forced() || _busy)
        return;
    QDialog::reject();
}

// For an optional edition that is not being installed, QDialog::closeEvent calls reject, so
// closing the window has the same result as the Later button.
void ApplicationUpdateDialog::closeEvent(QCloseEvent *event)
{
    if (forced() || _busy) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

ApplicationUpdatePresenter::ApplicationUpdatePresenter(ConsoleServiceView *service, QWidget *window,
                                                       std::function<void(const QString &, int)> showMessage,
                                                       QObject *parent)
    : QObject(parent), _service(service), _window(window), _showMessage(std::move(showMessage))
{}

void ApplicationUpdatePresenter::show(const ApplicationEdition &edition)
{
    if (_showing)
        return;
    // Set before the timer fires, not when the dialog opens: two calls in the same turn of the
    // event loop then give one dialog. The second edition is dropped, not queued.
    _showing = true;
    QTimer::singleShot(0, this, [this, edition] {
        // The window is looked at only now, because it may have been hidden or deleted since show
        // was called.
        QWidget *window = _window ? _window->window() : nullptr;
        if (!window || !window->isVisible()) {
            // The edition stays pending in the service; a later check presents it again.
            _showing = false;
            return;
        }
        auto *dialog = new ApplicationUpdateDialog(
            edition, [service = _service] { return service->acceptApplicationUpdate(); },
            [self = QPointer<ApplicationUpdatePresenter>(this)] {
                if (self)
                    self->_showFailure();
            },
            window);
        // The dialog deletes itself once closed; _dialog is a QPointer and becomes null with it.
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        _dialog = dialog;
        // A failed installation closes the dialog as Rejected, so it dismisses the edition just as
        // Later does.
        connect(dialog, &QDialog::finished, this, [this](int result) {
            _showing = false;
            if (result != QDialog::Accepted)
                _service->dismissApplicationUpdate();
        });
        // open returns at once, whereas exec would hold this callback in a nested event loop until
        // the dialog closed.
        dialog->open();
    });
}

void ApplicationUpdatePresenter::_showFailure()
{
    if (_showMessage)
        _showMessage(S::updateFailed(), 3000);
}

/*
 * Covers a window with a black page that shows the control code and a large QR code of the
 * address. The constructor does everything: it sizes the page, builds its content, shows it and
 * fades it in. One event filter serves two purposes, following the window's size and closing the
 * page on a left-button release over its content. Closing also deletes the page.
 */
#include "display/qr_fullscreen_page.h"

#include "display/qr_code.h"
#include "l10n/s.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QMouseEvent>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QVBoxLayout>

// The window must not be null, and the page must be created with new because it is deleted on
// closing.
QrFullscreenPage::QrFullscreenPage(const QString &address, const QString &controlCode, QWidget *window)
    : QWidget(window), _address(address), _controlCode(controlCode)
{
    setObjectName(QStringLiteral("qrPage"));
    setAttribute(Qt::WA_StyledBackground);
    setAttribute(Qt::WA_DeleteOnClose);
    setStyleSheet(QStringLiteral("#qrPage { background: black; }"));
    // No layout of the window manages the page, so its size is set here and again by the filter on
    // each resize.
    setGeometry(window->rect());
    window->installEventFilter(this);
    _build();
    // The page owns the effect, and setting a null effect later deletes it.
    auto *fade = new QGraphicsOpacityEffect(this);
    setGraphicsEffect(fade);
    auto *animation = new QPropertyAnimation(fade, "opacity", this);
    animation->setDuration(200);
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    // The effect is dropped once faded in, so screenshots and grabs see the page as drawn.
    connect(animation, &QPropertyAnimation::finished, this, [this] { setGraphicsEffect(nullptr); });
    // The page has to lie above its siblings, and a child added to a window that is already
    // visible stays hidden until shown.
    raise();
    show();
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void QrFullscreenPage::_build()
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: black; }"));
    outer->addWidget(scroll);
    auto *body = new QWidget(scroll);
    body->setObjectName(QStringLiteral("qrBody"));
    body->setAttribute(Qt::WA_StyledBackground);
    body->setStyleSheet(QStringLiteral("#qrBody { background: black; }"));
    auto *column = new QVBoxLayout(body);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(0);
    column->addStretch(1);

    auto *code = new QLabel(
        (S::zh() ? QStringLiteral("控制码") : QStringLiteral("Control code")) + QLatin1Char(' ') + _controlCode, body);
    code->setObjectName(QStringLiteral("qrPageCode"));
    code->setAlignment(Qt::AlignCenter);
    code->setStyleSheet(
        QStringLiteral("font-size: 34px; font-weight: bold; color: rgb(66,165,245); letter-spacing: 6px;"));
    column->addWidget(code);
    column->addSpacing(18);

    const QWidget *window = parentWidget();
    // Takes 62% of the shorter side: a window of 800 by 480 gives 297, or 325 with the 14 wide
    // frame on both sides. It is worked out once, so a later resize leaves the code as it is.
    const int side = int(qMin(window->width(), window->height()) * 0.62);
    auto *qr = new QrCodeView(_address, side, 14, 8, body);
    qr->setObjectName(QStringLiteral("qrPageCodeView"));
    column->addWidget(qr, 0, Qt::AlignHCenter);
    column->addSpacing(14);

    auto *hint = new QLabel(S::qrHint(), body);
    hint->setAlignment(Qt::AlignCenter);
    hint->setWordWrap(true);
    hint->setStyleSheet(QStringLiteral("font-size: 13px; color: rgba(255,255,255,0.7);"));
    column->addWidget(hint);
    column->addSpacing(6);
    auto *close =
        new QLabel(S::zh() ? QStringLiteral("点击任意处返回") : QStringLiteral("Tap anywhere to close"), body);
    close->setAlignment(Qt::AlignCenter);
    close->setStyleSheet(QStringLiteral("font-size: 11px; color: rgba(255,255,255,0.38);"));
    column->addWidget(close);
    column->addStretch(1);
    scroll->setWidget(body);
    // A tap anywhere closes the page; the wheel still scrolls it.
    scroll->viewport()->installEventFilter(this);
    // Reaches only the widgets that exist by now, so it has to stay after the last one is created.
    // The filters are needed because a child such as the QR view accepts the release and would not
    // pass it up.
    for (QWidget *child : body->findChildren<QWidget *>())
        child->installEventFilter(this);
    // findChildren() does not include body itself.
    body->installEventFilter(this);
}

bool QrFullscreenPage::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget()) {
        if (event->type() == QEvent::Resize)
            setGeometry(parentWidget()->rect());
        // The window still has to handle its own events, so none is held back.
        return false;
    }
    if (event->type() == QEvent::MouseButtonRelease && static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
        close();
        // Consumes the release, so the QR view does not emit clicked() as well. close() only
        // schedules the deletion, so returning from here is still valid.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// Handles releases that arrive at the page itself, which carries no filter of its own.
void QrFullscreenPage::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        close();
}

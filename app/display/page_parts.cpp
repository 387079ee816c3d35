/*
 * Builds the plain Qt widgets that settings pages are put together from, each styled by its own
 * style sheet and owned by the parent passed in. Tappable and TapLabel act on the release of the
 * left button, and switchLine() uses a Tappable for its line when it gets an action.
 * scrollingPage() makes the scroll area and hands its column layout back through a pointer;
 * fillWithScrollingPage() puts such an area into an existing page. The last two functions only
 * convert values to text.
 */
#include "display/page_parts.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QScrollArea>
#include <QVBoxLayout>

Tappable::Tappable(std::function<void()> tap, QWidget *parent) : QWidget(parent), _tap(std::move(tap))
{
    setCursor(Qt::PointingHandCursor);
    // A QWidget subclass paints a style sheet's background only with this attribute.
    setAttribute(Qt::WA_StyledBackground);
}

void Tappable::mouseReleaseEvent(QMouseEvent *event)
{
    // Qt sends the release to the widget that took the press, so the rect test drops a press that
    // was dragged off. An empty _tap must not be called: std::function would throw.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && _tap && isEnabled())
        _tap();
}

TapLabel::TapLabel(const QString &text, std::function<void()> tap, QWidget *parent)
    : QLabel(text, parent), _tap(std::move(tap))
{
    // Without an action the label keeps the normal cursor and does not look tappable.
    if (_tap)
        setCursor(Qt::PointingHandCursor);
}

void TapLabel::mouseReleaseEvent(QMouseEvent *event)
{
    if (_tap && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        _tap();
}

QLabel *heading(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setStyleSheet(QStringLiteral("font-size: 13px; font-weight: bold; color: rgb(100,181,246);"
                                        " padding-top: 6px;"));
    return label;
}

QLabel *dimText(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("font-size: 11px; color: rgba(255,255,255,0.54);"));
    return label;
}

QWidget *divider(QWidget *parent)
{
    auto *line = new QWidget(parent);
    line->setFixedHeight(1);
    line->setAttribute(Qt::WA_StyledBackground);
    line->setStyleSheet(QStringLiteral("background: rgba(255,255,255,0.12);"));
    return line;
}

QWidget *valueRow(const QString &label, const QString &value, QWidget *parent, const QString &valueName)
{
    auto *row = new QWidget(parent);
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 2, 0, 2);
    QLabel *name = dimText(label, row);
    // dimText() turns wrapping on; a name in this narrow fixed column stays on one line instead.
    name->setWordWrap(false);
    name->setFixedWidth(72);
    auto *text = new QLabel(value, row);
    text->setObjectName(valueName);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(name);
    layout->addWidget(text, 1);
    return row;
}

QWidget *switchLine(const QString &title, const QString &sub, QWidget *control, std::function<void()> tapLine,
                    QWidget *parent)
{
    // The line takes taps only when there is an action. Mouse events that the control ignores pass
    // on to the line, so the control has to accept its own.
    QWidget *line = tapLine ? new Tappable(std::move(tapLine), parent) : new QWidget(parent);
    auto *row = new QHBoxLayout(line);
    row->setContentsMargins(0, 6, 0, 6);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto *titleLabel = new QLabel(title, line);
    titleLabel->setStyleSheet(QStringLiteral("font-size: 14px;"));
    texts->addWidget(titleLabel);
    if (!sub.isEmpty())
        texts->addWidget(dimText(sub, line));
    row->addLayout(texts, 1);
    control->setParent(line);
    row->addWidget(control, 0, Qt::AlignVCenter);
    return line;
}

QScrollArea *scrollingPage(QWidget *parent, QVBoxLayout **column, int maxWidth)
{
    auto *scroll = new QScrollArea(parent);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: black; }"));
    auto *body = new QWidget(scroll);
    body->setObjectName(QStringLiteral("pageBody"));
    body->setAttribute(Qt::WA_StyledBackground);
    // The id selector keeps the background on the body; a bare rule would be inherited by its
    // children.
    body->setStyleSheet(QStringLiteral("#pageBody { background: black; }"));
    auto *outer = new QHBoxLayout(body);
    outer->setContentsMargins(16, 4, 16, 12);
    auto *inner = new QVBoxLayout;
    inner->setSpacing(6);
    // The card gets 100 of 102 shares of the width until it reaches maxWidth, then the two
    // stretches share the rest and centre it. With maxWidth 600 and 968 available, about 184 stays
    // free on each side.
    if (maxWidth > 0) {
        auto *card = new QWidget(body);
        card->setMaximumWidth(maxWidth);
        card->setLayout(inner);
        // A layout set on a widget gets the style's margins and a nested one gets none; zeroing
        // them keeps both branches alike.
        inner->setContentsMargins(0, 0, 0, 0);
        outer->addStretch(1);
        outer->addWidget(card, 100);
        outer->addStretch(1);
    } else {
        outer->addLayout(inner);
    }
    // The layout has to be in place before setWidget(), which also makes the scroll area the owner
    // of body.
    scroll->setWidget(body);
    *column = inner;
    return scroll;
}

QWidget *fillWithScrollingPage(QWidget *page, QVBoxLayout **column, int maxWidth)
{
    // The page must not have a layout yet, since Qt refuses to install a second one.
    auto *outer = new QVBoxLayout(page);
    outer->setContentsMargins(0, 0, 0, 0);
    QScrollArea *scroll = scrollingPage(page, column, maxWidth);
    outer->addWidget(scroll);
    return scroll->widget();
}

QString buttonText(QString text)
{
    return text.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

QString colorCss(const QColor &c)
{
    // Opaque red becomes "rgba(255,0,0,1)": the alpha is a fraction, the colours run from 0 to
    // 255.
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF());
}

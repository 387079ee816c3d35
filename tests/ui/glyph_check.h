#pragma once
// Tells a drawn glyph from the box a font draws for a character no installed font has: without a
// CJK font every Chinese text is a row of boxes that a colour count of the page does not notice.
#include <QAbstractButton>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QStringList>
#include <QWidget>

namespace gp::test {

inline QImage drawnText(const QFont &font, const QString &text)
{
    const QFontMetrics metrics(font);
    QImage image(metrics.horizontalAdvance(text) + 4, metrics.height() + 4, QImage::Format_RGB32);
    image.fill(Qt::black);
    QPainter painter(&image);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(2, 2 + metrics.ascent(), text);
    return image;
}

// Whether the character comes out as its own glyph in that font (fallbacks included): some ink,
// and not the box drawn for an unassigned code point.
inline bool glyphDrawn(const QFont &font, QChar c)
{
    if (!QFontMetrics(font).inFont(c))
        return false;
    const QImage glyph = drawnText(font, QString(c));
    bool ink = false;
    for (int y = 0; y < glyph.height() && !ink; ++y)
        for (int x = 0; x < glyph.width() && !ink; ++x)
            ink = glyph.pixel(x, y) != qRgb(0, 0, 0);
    return ink && glyph != drawnText(font, QString(QChar(0x0378)));
}

// The visible texts under root (labels, buttons, field hints) with a CJK character drawn as a box.
inline QStringList boxedTexts(const QWidget *root)
{
    QStringList boxed;
    const auto check = [&](const QWidget *widget, const QString &text) {
        if (!widget->isVisible())
            return;
        for (QChar c : text)
            if (c.unicode() >= 0x2E80 && !c.isSurrogate() && !glyphDrawn(widget->font(), c)) {
                boxed << text;
                return;
            }
    };
    for (const QLabel *label : root->findChildren<QLabel *>())
        check(label, label->text());
    for (const QAbstractButton *button : root->findChildren<QAbstractButton *>())
        check(button, button->text());
    for (const QLineEdit *field : root->findChildren<QLineEdit *>())
        check(field, field->text().isEmpty() ? field->placeholderText() : field->text());
    return boxed;
}

} // namespace gp::test

#pragma once
// Input as a person gives it: a press and a release of the X server's pointer, delivered to
// whichever window is on top there, and what the screen then shows over a widget.
#include <QImage>
#include <QProcess>
#include <QWidget>

#include "screen_pixels.h"

namespace gp::test {

// A left click of the X pointer at the widget's point (its centre by default).
inline bool xClick(const QWidget *widget, QPoint at = {-1, -1})
{
    const QPoint global = widget->mapToGlobal(at.x() < 0 ? widget->rect().center() : at);
    return QProcess::execute(QStringLiteral("xdotool"),
                             {QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(global.x()),
                              QString::number(global.y()), QStringLiteral("click"), QStringLiteral("1")})
           == 0;
}

// Whether the screen shows the widget where it is: most of its own pixels are on the screen there,
// so no other window covers it.
inline bool shownOnScreen(QWidget *widget)
{
    const QImage own = widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QRect at(widget->mapToGlobal(QPoint(0, 0)), widget->size());
    const QImage screen = screenshot().copy(at).convertToFormat(QImage::Format_RGB32);
    if (screen.size() != own.size() || own.isNull())
        return false;
    int same = 0, all = 0;
    for (int y = 0; y < own.height(); y += 3)
        for (int x = 0; x < own.width(); x += 3, ++all)
            same += looksLike(screen.pixel(x, y), QColor(own.pixel(x, y)), 24);
    return all > 0 && same * 10 >= all * 9;
}

} // namespace gp::test

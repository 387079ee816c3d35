/*
 * Paints the icons with QPainter calls and packs the result as a QIcon. lineIcon prepares a
 * transparent pixmap and a pen at two pixel densities, then draw puts the strokes on it in
 * coordinates that run from 0 to 1 across the square. Because the shapes are fractions, one
 * description serves both densities. The painter carries colour and line width from lineIcon into
 * draw, which sets a pen of its own just for the app mark.
 */
#include "display/line_icon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace {

// s is the side of the square in pixels of the pixmap. The switch has no default, so a kind added
// to the enum without a case here gives an empty, transparent icon.
void draw(QPainter &p, LineIcon kind, double s)
{
    auto pt = [s](double x, double y) { return QPointF(x * s, y * s); };
    auto rect = [s](double x, double y, double w, double h) { return QRectF(x * s, y * s, w * s, h * s); };
    switch (kind) {
    case LineIcon::AppMark: {
        QPainterPath path;
        path.addRoundedRect(rect(0.1, 0.1, 0.8, 0.8), 0.2 * s, 0.2 * s);
        // The app mark has fixed colours: fillPath ignores the pen, and the white pen set next
        // replaces the caller's colour.
        p.fillPath(path, QColor(33, 150, 243));
        p.setPen(QPen(Qt::white, 0.1 * s));
        p.drawLine(pt(0.3, 0.7), pt(0.5, 0.3));
        p.drawLine(pt(0.5, 0.3), pt(0.7, 0.7));
        break;
    }
    case LineIcon::Reload:
        // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three o'clock.
        // This one runs from 60 to 340 degrees, and the arrow head sits at the upper end of the
        // gap on the right.
        p.drawArc(rect(0.2, 0.2, 0.6, 0.6), 60 * 16, 280 * 16);
        p.drawLine(pt(0.65, 0.12), pt(0.67, 0.3));
        p.drawLine(pt(0.67, 0.3), pt(0.5, 0.3));
        break;
    case LineIcon::ArrowLeft:
        p.drawLine(pt(0.2, 0.5), pt(0.8, 0.5));
        p.drawLine(pt(0.2, 0.5), pt(0.45, 0.25));
        p.drawLine(pt(0.2, 0.5), pt(0.45, 0.75));
        break;
    case LineIcon::EnterBox:
        p.drawRect(rect(0.45, 0.2, 0.4, 0.6));
        p.drawLine(pt(0.1, 0.5), pt(0.6, 0.5));
        p.drawLine(pt(0.6, 0.5), pt(0.45, 0.35));
        p.drawLine(pt(0.6, 0.5), pt(0.45, 0.65));
        break;
    case LineIcon::EyeOff:
        p.drawEllipse(rect(0.12, 0.3, 0.76, 0.4));
        p.drawEllipse(rect(0.4, 0.4, 0.2, 0.2));
        p.drawLine(pt(0.15, 0.85), pt(0.85, 0.15));
        break;
    case LineIcon::Minimise: p.drawLine(pt(0.2, 0.5), pt(0.8, 0.5)); break;
    case LineIcon::Close:
    case LineIcon::Block:
        // Block is the cross of Close with a circle around it, so a change to the cross alters
        // both icons.
        if (kind == LineIcon::Block)
            p.drawEllipse(rect(0.15, 0.15, 0.7, 0.7));
        p.drawLine(pt(0.25, 0.25), pt(0.75, 0.75));
        p.drawLine(pt(0.75, 0.25), pt(0.25, 0.75));
        break;
    case LineIcon::Grid:
        for (double x : {0.15, 0.55})
            for (double y : {0.15, 0.55})
                p.drawRect(rect(x, y, 0.3, 0.3));
        break;
    case LineIcon::Rocket:
        p.drawEllipse(rect(0.38, 0.1, 0.24, 0.6));
        p.drawLine(pt(0.38, 0.55), pt(0.25, 0.75));
        p.drawLine(pt(0.62, 0.55), pt(0.75, 0.75));
        p.drawLine(pt(0.5, 0.75), pt(0.5, 0.9));
        break;
    case LineIcon::Remote:
        p.drawRoundedRect(rect(0.32, 0.1, 0.36, 0.8), 0.08 * s, 0.08 * s);
        p.drawEllipse(rect(0.43, 0.22, 0.14, 0.14));
        p.drawLine(pt(0.42, 0.55), pt(0.58, 0.55));
        p.drawLine(pt(0.42, 0.7), pt(0.58, 0.7));
        break;
    case LineIcon::Storage:
        p.drawRect(rect(0.15, 0.2, 0.7, 0.25));
        p.drawRect(rect(0.15, 0.55, 0.7, 0.25));
        break;
    case LineIcon::Lock:
    case LineIcon::LockOpen:
        p.drawRect(rect(0.22, 0.45, 0.56, 0.42));
        // The closed shackle is a half ellipse centred at 0.15 + 0.6 / 2 = 0.45, the top edge of
        // the body, so both ends touch it. The open one starts at 30 degrees and its right end
        // stays clear of the body.
        if (kind == LineIcon::Lock)
            p.drawArc(rect(0.32, 0.15, 0.36, 0.6), 0, 180 * 16);
        else
            p.drawArc(rect(0.32, 0.1, 0.36, 0.5), 30 * 16, 150 * 16);
        break;
    case LineIcon::Voice:
        p.drawRect(rect(0.15, 0.38, 0.18, 0.24));
        p.drawLine(pt(0.33, 0.38), pt(0.55, 0.2));
        p.drawLine(pt(0.33, 0.62), pt(0.55, 0.8));
        p.drawLine(pt(0.55, 0.2), pt(0.55, 0.8));
        p.drawArc(rect(0.5, 0.3, 0.3, 0.4), -60 * 16, 120 * 16);
        break;
    case LineIcon::Info:
        p.drawEllipse(rect(0.12, 0.12, 0.76, 0.76));
        p.drawLine(pt(0.5, 0.45), pt(0.5, 0.7));
        // A point drawn with the round-capped pen becomes a dot as wide as the line.
        p.drawPoint(pt(0.5, 0.32));
        break;
    case LineIcon::Robot:
        p.drawRoundedRect(rect(0.18, 0.3, 0.64, 0.5), 0.1 * s, 0.1 * s);
        p.drawLine(pt(0.5, 0.3), pt(0.5, 0.15));
        p.drawPoint(pt(0.38, 0.52));
        p.drawPoint(pt(0.62, 0.52));
        break;
    case LineIcon::Gear:
        p.drawEllipse(rect(0.3, 0.3, 0.4, 0.4));
        for (int i = 0; i < 8; ++i) {
            // Each tooth is turned from the unrotated state. Without save and restore, the shift
            // to the centre and the angles would add up from tooth to tooth.
            p.save();
            p.translate(pt(0.5, 0.5));
            p.rotate(i * 45);
            p.drawLine(QPointF(0, -0.22 * s), QPointF(0, -0.38 * s));
            p.restore();
        }
        break;
    case LineIcon::Screen:
        p.drawRect(rect(0.12, 0.2, 0.76, 0.48));
        p.drawLine(pt(0.35, 0.82), pt(0.65, 0.82));
        break;
    case LineIcon::ChevronUp:
        p.drawLine(pt(0.25, 0.62), pt(0.5, 0.38));
        p.drawLine(pt(0.5, 0.38), pt(0.75, 0.62));
        break;
    case LineIcon::ChevronDown:
        p.drawLine(pt(0.25, 0.38), pt(0.5, 0.62));
        p.drawLine(pt(0.5, 0.62), pt(0.75, 0.38));
        break;
    case LineIcon::ChevronRight:
        p.drawLine(pt(0.38, 0.25), pt(0.62, 0.5));
        p.drawLine(pt(0.62, 0.5), pt(0.38, 0.75));
        break;
    case LineIcon::Plus:
        p.drawLine(pt(0.5, 0.2), pt(0.5, 0.8));
        p.drawLine(pt(0.2, 0.5), pt(0.8, 0.5));
        break;
    case LineIcon::Folder: {
        QPainterPath path;
        path.moveTo(pt(0.12, 0.25));
        path.lineTo(pt(0.4, 0.25));
        path.lineTo(pt(0.48, 0.35));
        path.lineTo(pt(0.88, 0.35));
        path.lineTo(pt(0.88, 0.78));
        path.lineTo(pt(0.12, 0.78));
        path.closeSubpath();
        p.drawPath(path);
        break;
    }
    case LineIcon::History:
        // The negative span runs clockwise, from 200 degrees through the top to 250, which leaves
        // the gap at the lower left where the arrow head is drawn.
        p.drawArc(rect(0.18, 0.18, 0.64, 0.64), 200 * 16, -310 * 16);
        p.drawLine(pt(0.5, 0.32), pt(0.5, 0.5));
        p.drawLine(pt(0.5, 0.5), pt(0.63, 0.6));
        p.drawLine(pt(0.2, 0.62), pt(0.2, 0.44));
        p.drawLine(pt(0.2, 0.62), pt(0.36, 0.56));
        break;
    }
}

} // namespace

QIcon lineIcon(LineIcon kind, int size, const QColor &color)
{
    QIcon icon;
    // Size 20 gives pixmaps of 20 and 40 pixels with pens 1.4 and 2.8 wide, so the icon looks the
    // same on normal and high-density screens.
    for (int scale : {1, 2}) {
        QPixmap pixmap(size * scale, size * scale);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(color, 1.4 * scale, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        draw(painter, kind, size * scale);
        painter.end();
        // The ratio is set after painting. Set earlier, the painter would work in logical units
        // and draw the second pixmap at twice its size.
        pixmap.setDevicePixelRatio(scale);
        icon.addPixmap(pixmap);
    }
    return icon;
}

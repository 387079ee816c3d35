#pragma once
// The console road as the screen tests drive it: the Console opens its areas at start and shows
// what they showed before, a media origin serves what the orders name, and what the screen shows
// is read from screenshots.
#include "console_road.h"
#include "nginx_origin.h"
#include "screen_pixels.h"

#include <QBuffer>
#include <QColor>
#include <QImage>
#include <QList>
#include <QPoint>

namespace gp::test::road {

using gp::test::looksLike;
using gp::test::screenshot;
using gp::test::waitUntil;
using nlohmann::json;

// What the screen should show: these points in the colour, those not.
struct Look {
    QColor colour;
    QList<QPoint> inside;
    QList<QPoint> outside;
};

// Empty when the screenshot matches; otherwise the first point that does not.
inline QString mismatch(const QImage &shot, const Look &look)
{
    if (shot.isNull())
        return QStringLiteral("no screenshot");
    for (const QPoint &p : look.inside) {
        if (!looksLike(shot.pixel(p), look.colour, 10))
            return QStringLiteral("(%1,%2) is %3, not %4")
                .arg(p.x())
                .arg(p.y())
                .arg(QColor(shot.pixel(p)).name(), look.colour.name());
    }
    for (const QPoint &p : look.outside) {
        if (looksLike(shot.pixel(p), look.colour, 10))
            return QStringLiteral("(%1,%2) is %3 too").arg(p.x()).arg(p.y()).arg(look.colour.name());
    }
    return {};
}

// The paint follows the page load by a moment: polls until the screen matches; empty on success.
inline QString waitShown(const Look &look, int timeoutMs = 20000)
{
    QString last;
    waitUntil([&] { return (last = mismatch(screenshot(), look)).isEmpty(); }, timeoutMs);
    return last;
}

inline const QList<QPoint> kCorners{{8, 8}, {1911, 8}, {8, 1071}, {1911, 1071}};
inline const QList<QPoint> kMiddle{{960, 540}, {800, 500}, {1120, 580}};

// A picture of that size in one colour, as PNG bytes.
inline QByteArray png(QSize size, QColor colour)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// The whole area (all of the 1920x1080 screen) in one colour.
inline Look everywhere(QColor colour)
{
    return {colour, kCorners + kMiddle + QList<QPoint>{{960, 8}, {8, 540}}, {}};
}

// The preference file of a Console that reopens its areas with their content; extra settings
// (names without the store's prefix) join these.
inline json reopeningPreferences(const json &extraSettings)
{
    json preferences = {{"tessary.reopenOnLaunch", true}, {"tessary.restoreOnLaunch", true}};
    for (const auto &[key, value] : extraSettings.items())
        preferences["tessary." + key] = value;
    return preferences;
}

// The installed Console with reopening areas and a media origin, shared by the tests of a binary
// (a Console start costs seconds).
class Road : public ConsoleRoad {
public:
    explicit Road(const json &extraSettings = json::object()) : ConsoleRoad(reopeningPreferences(extraSettings)) {}
    // The Console ends before the origin it may still be reading from.
    ~Road() { stopConsole(); }

    gp::test::NginxOrigin origin;
};

} // namespace gp::test::road

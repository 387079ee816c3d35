/*
 * Turns one area between its three forms: fractions of the screen, pixel positions and JSON. Pixel
 * lists put top before left, while the fields run x, y, w, h, so toPosition and fromPosition both
 * swap the order. Doubles that become int pass through truncToInt, directly or by way of
 * roundToInt, so odd input cannot overflow the cast.
 */
#include "core/layout/area_def.h"

#include "base/failure.h"

#include <QHash>
#include <cmath>
#include <limits>

int truncToInt(double value)
{
    if (std::isnan(value))
        return 0;
    constexpr double lo = std::numeric_limits<int>::min();
    constexpr double hi = std::numeric_limits<int>::max();
    // The limits are tested before the cast because converting an out-of-range double to int is
    // undefined; infinities end here too.
    if (value <= lo)
        return std::numeric_limits<int>::min();
    if (value >= hi)
        return std::numeric_limits<int>::max();
    return static_cast<int>(value);
}

int roundToInt(double value)
{
    return truncToInt(std::round(value));
}

QString AreaDef::toString() const
{
    const QString sep = QStringLiteral(", ");
    return QStringLiteral("AreaDef(") + name + sep + realText(x) + sep + realText(y) + sep + realText(w) + sep
           + realText(h) + QStringLiteral(", layer=") + QString::number(layer) + u')';
}

Json AreaDef::toJson() const
{
    Json area = Json::object();
    area["name"] = name.toStdString();
    area["x"] = x;
    area["y"] = y;
    area["w"] = w;
    area["h"] = h;
    area["layer"] = layer;
    area["bgColor"] = bgColor.toStdString();
    return area;
}

std::array<int, 5> AreaDef::toPosition(double screenWidth, double screenHeight) const
{
    // For x=0.5, y=0.25, w=0.5, h=0.5 on 1920 by 1080 this gives 270, 960, 960, 540, then the
    // layer.
    return {roundToInt(y * screenHeight), roundToInt(x * screenWidth), roundToInt(w * screenWidth),
            roundToInt(h * screenHeight), layer};
}

AreaDef AreaDef::fromPosition(const QString &name, const Json &position, double screenWidth, double screenHeight,
                              const QString &bgColor)
{
    if (!position.is_array() || position.size() < 4)
        throw FormatError(QStringLiteral("position requires [top,left,width,height]"));
    int layer = 0;
    // A fifth entry that is not a number leaves layer 0, whereas a bad entry among the first four
    // throws.
    if (position.size() >= 5 && position[4].is_number())
        layer = truncToInt(position[4].get<double>());
    for (int i = 0; i < 4; ++i) {
        if (!position[i].is_number())
            throw FormatError(QStringLiteral("position[%1] must be a number").arg(i));
    }
    AreaDef area;
    area.name = name;
    // A zero screen size yields infinity or NaN here, which AreaLayout::validateDef rejects.
    area.y = position[0].get<double>() / screenHeight;
    area.x = position[1].get<double>() / screenWidth;
    area.w = position[2].get<double>() / screenWidth;
    area.h = position[3].get<double>() / screenHeight;
    area.layer = layer;
    area.bgColor = bgColor;
    return area;
}

size_t qHash(const AreaDef &area, size_t seed) noexcept
{
    // +0.0 makes -0.0 hash like 0.0, as they compare equal.
    return qHashMulti(seed, area.name, area.x + 0.0, area.y + 0.0, area.w + 0.0, area.h + 0.0, area.layer,
                      area.bgColor);
}

QString formatAreaInfoText(const QString &area, double width, double height, double left, double top)
{
    return area + u'\n' + QString::number(roundToInt(width)) + QStringLiteral(" \u00d7 ")
           + QString::number(roundToInt(height)) + QStringLiteral("\n(") + QString::number(roundToInt(left))
           + QStringLiteral(", ") + QString::number(roundToInt(top)) + u')';
}

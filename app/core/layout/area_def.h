#pragma once
// One display area: position and size as fractions of the virtual screen, stacking layer, colour.
#include "base/json.h"

#include <QHashFunctions>
#include <QString>
#include <array>

class AreaDef {
public:
    QString name;
    double x = 0;
    double y = 0;
    double w = 1;
    double h = 1;
    int layer = 0;
    QString bgColor = QStringLiteral("#000000");

    bool operator==(const AreaDef &other) const = default;

    // "AreaDef(a1, 0.0, 0.0, 1.0, 1.0, layer=0)"; the colour is left out.
    QString toString() const;
    Json toJson() const;
    // [top, left, width, height, layer] in pixels from the virtual screen's top-left corner.
    std::array<int, 5> toPosition(double screenWidth, double screenHeight) const;
    // From a pixel position [top, left, width, height(, layer)]; not range-checked here.
    // Throws FormatError.
    static AreaDef fromPosition(const QString &name, const Json &position, double screenWidth, double screenHeight,
                                const QString &bgColor);
};

size_t qHash(const AreaDef &area, size_t seed = 0) noexcept;

// The caption of an area's placeholder window: "a1\n1920 × 1080\n(0, 0)".
QString formatAreaInfoText(const QString &area, double width, double height, double left, double top);

// Number to int without undefined behaviour: truncated (or rounded, halves away from zero) and held
// to the int range; NaN gives 0.
int truncToInt(double value);
int roundToInt(double value);

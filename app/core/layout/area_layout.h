#pragma once
// The ordered list of display areas plus the name of the default area; stored as JSON in the
// setting "layout".
#include "core/layout/area_def.h"

#include <QList>
#include <optional>

class AreaLayout {
public:
    QList<AreaDef> areas;
    // As stored; it may name no existing area.
    std::optional<QString> defaultArea;

    bool operator==(const AreaLayout &other) const = default;

    // One full-screen area "a1", the default area.
    static AreaLayout defaultLayout();

    // Throws FormatError with the message that names the first fault.
    static AreaLayout parse(const QString &text);
    // A null or empty text, a bad layout or one without areas all give the default layout.
    static AreaLayout parseOrDefault(const QString &text);
    // Range rules of one area; throws FormatError. Duplicates are the caller's concern.
    static void validateDef(const AreaDef &area);
    static bool isValidName(const QString &name);

    QString encode() const;
    Json toJson() const;
    // The first "a" + n whose lower-cased form no area name has.
    QString allocateName() const;
    // The stored default when such an area exists, else the first area, else none.
    std::optional<QString> effectiveDefault() const;
    std::optional<AreaDef> byName(const QString &name) const;
    bool contains(const QString &name) const;
};

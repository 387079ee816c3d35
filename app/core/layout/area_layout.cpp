/*
 * Reads, checks and writes the list of areas. parse takes the JSON text through parseArea for each
 * element, sharing one set of lower-cased names to find duplicates, and stops at the first fault
 * with a FormatError; parseOrDefault turns that error into the default layout. The default name is
 * kept unchecked on reading and resolved only when effectiveDefault is asked. Lookups by name are
 * case-sensitive, although names that differ only in case count as duplicates.
 */
#include "core/layout/area_layout.h"

#include "base/failure.h"

#include <QSet>

namespace {

// Tolerance above 1 so that areas built from rounded pixels may touch the right and bottom edges.
constexpr double kEdgeTolerance = 1.0001;

// Compared by range rather than with QChar::isLetter, which would also accept accented and
// non-Latin letters.
bool isAsciiLetter(QChar c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

bool isAsciiDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

// Range checks written so that NaN fails them.
void checkRanges(const AreaDef &area)
{
    const QString prefix = QStringLiteral("area ") + area.name;
    // An origin of exactly 1 is refused, since nothing of the area would be on the screen; a size
    // of exactly 1 is allowed below.
    if (!(area.x >= 0 && area.x < 1) || !(area.y >= 0 && area.y < 1))
        throw FormatError(prefix + QStringLiteral(" origin out of range"));
    if (!(area.w > 0 && area.w <= 1) || !(area.h > 0 && area.h <= 1))
        throw FormatError(prefix + QStringLiteral(" size out of range"));
    // With x=0.6667 and w=0.33335 the sum 1.00005 passes, while 0.5 and 0.6 give 1.1 and throw.
    if (!(area.x + area.w <= kEdgeTolerance) || !(area.y + area.h <= kEdgeTolerance))
        throw FormatError(prefix + QStringLiteral(" exceeds screen bounds"));
}

QString nameForMessage(const Json *name)
{
    if (!name || name->is_null())
        return QStringLiteral("null");
    return textForm(*name);
}

AreaDef parseArea(const Json &element, QSet<QString> &seen)
{
    if (!element.is_object())
        throw FormatError(QStringLiteral("area must be an object"));
    const Json *nameValue = jsonMember(element, "name");
    const QString name = nameForMessage(nameValue);
    // The type has to be tested besides the name, because a missing name has become the text
    // "null", which isValidName would accept.
    if (!nameValue || !nameValue->is_string() || !AreaLayout::isValidName(name))
        throw FormatError(QStringLiteral("invalid area name: ") + name);
    // Folding makes "A1" and "a1" the same name here, while the area keeps its own spelling.
    const QString folded = name.toLower();
    if (seen.contains(folded))
        throw FormatError(QStringLiteral("duplicated area name ") + name);
    seen.insert(folded);

    const QString prefix = QStringLiteral("area ") + name;
    AreaDef area;
    area.name = name;
    // Both arrays run in the same order, so index i pairs each key with the field it fills.
    double *fractions[] = {&area.x, &area.y, &area.w, &area.h};
    const char *keys[] = {"x", "y", "w", "h"};
    for (int i = 0; i < 4; ++i) {
        const Json *value = jsonMember(element, keys[i]);
        if (!value || !value->is_number())
            throw FormatError(prefix + QStringLiteral(" requires x/y/w/h"));
        *fractions[i] = value->get<double>();
    }
    // Runs once all four numbers are in, as the bounds test adds origin and size.
    checkRanges(area);

    // A missing or null layer keeps the default 0; a fraction is cut, so 2.9 becomes 2.
    const Json *layer = jsonMember(element, "layer");
    if (layer && !layer->is_null()) {
        if (!layer->is_number())
            throw FormatError(prefix + QStringLiteral(" layer must be a number"));
        area.layer = truncToInt(layer->get<double>());
    }
    const Json *color = jsonMember(element, "bgColor");
    if (color && !color->is_null()) {
        if (!color->is_string())
            throw FormatError(prefix + QStringLiteral(" bgColor must be a string"));
        // Any string is taken as the colour; its format is not checked here.
        area.bgColor = qstr(*color);
    }
    return area;
}

} // namespace

AreaLayout AreaLayout::defaultLayout()
{
    AreaLayout layout;
    AreaDef area;
    area.name = QStringLiteral("a1");
    layout.areas.append(area);
    layout.defaultArea = area.name;
    return layout;
}

bool AreaLayout::isValidName(const QString &name)
{
    // "default" is refused in any case, so no area can carry that word as its name.
    if (name.isEmpty() || name.compare(QLatin1String("default"), Qt::CaseInsensitive) == 0)
        return false;
    if (!isAsciiLetter(name.front()))
        return false;
    for (QChar c : name) {
        if (!isAsciiLetter(c) && !isAsciiDigit(c))
            return false;
    }
    return true;
}

void AreaLayout::validateDef(const AreaDef &area)
{
    if (!isValidName(area.name))
        throw FormatError(QStringLiteral("invalid area name: ") + area.name);
    checkRanges(area);
}

AreaLayout AreaLayout::parse(const QString &text)
{
    const std::optional<Json> document = parseJson(text);
    if (!document)
        throw FormatError(QStringLiteral("layout is not valid json"));
    const Json *areas = jsonMember(*document, "areas");
    if (!areas || !areas->is_array())
        throw FormatError(QStringLiteral("layout requires \"areas\" list"));

    AreaLayout layout;
    QSet<QString> seen;
    for (const Json &element : *areas)
        layout.areas.append(parseArea(element, seen));
    // A default that is missing, empty or not a string leaves defaultArea unset instead of failing
    // the whole layout.
    const Json *defaultName = jsonMember(*document, "default");
    if (defaultName && defaultName->is_string() && !defaultName->get_ref<const std::string &>().empty())
        layout.defaultArea = qstr(*defaultName);
    return layout;
}

AreaLayout AreaLayout::parseOrDefault(const QString &text)
{
    if (text.isEmpty())
        return defaultLayout();
    // Only FormatError leads to the default layout; other exceptions pass on to the caller.
    try {
        AreaLayout layout = parse(text);
        return layout.areas.isEmpty() ? defaultLayout() : layout;
    } catch (const FormatError &) {
        return defaultLayout();
    }
}

Json AreaLayout::toJson() const
{
    Json list = Json::array();
    for (const AreaDef &area : areas)
        list.push_back(area.toJson());
    Json layout = Json::object();
    layout["areas"] = std::move(list);
    if (defaultArea)
        layout["default"] = defaultArea->toStdString();
    return layout;
}

QString AreaLayout::encode() const
{
    return jsonText(toJson());
}

QString AreaLayout::allocateName() const
{
    // Names are folded so that an existing "A1" also blocks "a1". With a1 and a3 taken the result
    // is a2, and the search ends because the list is finite.
    QSet<QString> taken;
    for (const AreaDef &area : areas)
        taken.insert(area.name.toLower());
    for (qsizetype n = 1;; ++n) {
        const QString name = QStringLiteral("a") + QString::number(n);
        if (!taken.contains(name))
            return name;
    }
}

std::optional<QString> AreaLayout::effectiveDefault() const
{
    // The match is exact, so a stored default "A1" does not find an area "a1" and the first area
    // is used.
    if (defaultArea && contains(*defaultArea))
        return defaultArea;
    if (!areas.isEmpty())
        return areas.front().name;
    return std::nullopt;
}

std::optional<AreaDef> AreaLayout::byName(const QString &name) const
{
    for (const AreaDef &area : areas) {
        if (area.name == name)
            return area;
    }
    return std::nullopt;
}

bool AreaLayout::contains(const QString &name) const
{
    return byName(name).has_value();
}

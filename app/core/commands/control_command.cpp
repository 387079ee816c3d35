/*
 * Turns a JSON object of controls into a list of typed commands and maps between wire words and
 * the enum. parseControlCommands walks the members: "action" names a command without a value,
 * while another member name is looked up with controlActionOf and its value is checked and
 * normalised by controlValue. A name that is not in the table becomes unknown, which controlValue
 * refuses, so bad names and bad values share one failure path.
 */
#include "core/commands/control_command.h"

#include "base/coerce.h"

#include <algorithm>
#include <array>

namespace {

// The order must match ControlAction, because an index is cast to the enum and back. A word put at
// a different position than its enum value shifts the meaning of those after it. The value unknown
// is 22, just past the end of the table.
constexpr std::array<const char *, 22> kWireWords = {
    "scroll", "scroll_x", "scroll_y", "zoom",   "pan",  "fit",     "size",  "padding", "page",     "volume", "seek",
    "play",   "pause",    "stop",     "toggle", "back", "forward", "reset", "refresh", "interval", "send",   "clear",
};

Json pairJson(const std::pair<double, double> &pair)
{
    return Json::array({pair.first, pair.second});
}

// The stored value of a control member, or none when the member or its value is refused.
std::optional<Json> controlValue(ControlAction action, const Json &value, bool delta)
{
    switch (action) {
    case ControlAction::scroll:
    case ControlAction::pan:
        if (const auto pair = coercePair(value))
            return pairJson(*pair);
        return std::nullopt;
    case ControlAction::scrollX:
    case ControlAction::scrollY:
    case ControlAction::zoom:
    case ControlAction::size:
        if (const auto real = coerceDouble(value))
            return Json(*real);
        return std::nullopt;
    case ControlAction::fit:
        if (value.is_string() && !value.get_ref<const std::string &>().empty())
            return value;
        return std::nullopt;
    case ControlAction::padding:
    case ControlAction::interval:
        if (const auto number = coerceInt(value); number && *number >= 0)
            return Json(*number);
        return std::nullopt;
    case ControlAction::page:
    case ControlAction::volume:
    case ControlAction::seek: {
        auto number = coerceInt(value);
        if (!number)
            return std::nullopt;
        // An absolute value is pulled into range, while a relative one is left alone because it
        // may be negative: volume 150 becomes 100, but with delta a volume of -20 stays -20.
        if (!delta) {
            if (action == ControlAction::page)
                number = std::max<qint64>(*number, 1);
            else if (action == ControlAction::volume)
                number = std::clamp<qint64>(*number, 0, 100);
            else
                number = std::max<qint64>(*number, 0);
        }
        return Json(*number);
    }
    case ControlAction::refresh:
        // The flag true is stored as the empty word; false is refused.
        if (value.is_boolean() && value.get<bool>())
            return Json("");
        if (value.is_string()) {
            const std::string &word = value.get_ref<const std::string &>();
            if (word.empty() || word == "auto" || word == "force")
                return value;
        }
        return std::nullopt;
    case ControlAction::send: return value;
    default:
        // Play, pause, ... come only through "action"; clear never comes from a command.
        return std::nullopt;
    }
}

bool takesDelta(ControlAction action)
{
    switch (action) {
    case ControlAction::scroll:
    case ControlAction::scrollX:
    case ControlAction::scrollY:
    case ControlAction::zoom:
    case ControlAction::pan:
    case ControlAction::size:
    case ControlAction::page:
    case ControlAction::volume:
    case ControlAction::seek: return true;
    default: return false;
    }
}

bool isActionWord(const std::string &word)
{
    // Narrower than the wire words: "refresh" is a member with a value of its own, so {"action":
    // "refresh"} fails.
    for (const char *allowed : {"play", "pause", "stop", "toggle", "back", "forward", "reset"}) {
        if (word == allowed)
            return true;
    }
    return false;
}

} // namespace

ControlAction controlActionOf(const QString &word)
{
    for (size_t i = 0; i < kWireWords.size(); ++i) {
        if (word == QLatin1String(kWireWords[i]))
            return static_cast<ControlAction>(i);
    }
    return ControlAction::unknown;
}

QString controlActionWord(ControlAction action)
{
    const auto index = static_cast<size_t>(action);
    return index < kWireWords.size() ? QString::fromLatin1(kWireWords[index]) : QString();
}

ControlParseResult parseControlCommands(const Json &controls, bool delta)
{
    ControlParseResult result;
    // A value that is not an object gives an empty list and no error.
    if (!controls.is_object())
        return result;
    for (auto it = controls.begin(); it != controls.end(); ++it) {
        const QString member = QString::fromStdString(it.key());
        if (member == u"action") {
            // A fresh result is returned, so commands read before the fault are dropped.
            if (!it->is_string() || !isActionWord(it->get_ref<const std::string &>()))
                return {{}, QStringLiteral("invalid param: action")};
            result.commands.append({controlActionOf(qstr(*it)), std::nullopt, false});
            continue;
        }
        const ControlAction action = controlActionOf(member);
        std::optional<Json> value = controlValue(action, *it, delta);
        if (!value)
            return {{}, QStringLiteral("invalid param: ") + member};
        // The flag is kept just for the actions takesDelta lists: with delta set, {"zoom": 2,
        // "fit": "width"} marks zoom as relative and fit as not.
        result.commands.append({action, std::move(value), delta && takesDelta(action)});
    }
    return result;
}

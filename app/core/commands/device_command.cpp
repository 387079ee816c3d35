/*
 * Sorts a command object into one of three outcomes: a page to show, a set of controls, or a
 * query. parseDeviceCommand first turns away what it does not handle, then reads area and delta,
 * which are kept on every route, and then looks for a display member. With one present,
 * parseDisplay takes over the command and fills spec; otherwise the remaining members are copied
 * to controls unchecked, for parseControlCommands to judge. The first fault ends parsing with a
 * message and no command.
 */
#include "core/commands/device_command.h"

#include "base/coerce.h"
#include "core/commands/plugin_command.h"

namespace {

// Header keys and values travel as texts; other values in their JSON form ("1", "true", "2.5").
bool hasDisplayMember(const Json &object)
{
    // Presence alone decides, even with null: {"data": null} takes the display route and fails
    // there for want of a url.
    for (const char *key : {"url", "cookie", "header", "data"}) {
        if (object.contains(key))
            return true;
    }
    return false;
}

// Null counts as not given; any other kind than the expected one is a fault.
bool absentOr(const Json *member, bool (Json::*kind)() const noexcept)
{
    return !member || member->is_null() || (member->*kind)();
}

std::optional<QString> optionalText(const Json *member)
{
    // The caller has already checked the kind with absentOr, so what remains after this test is a
    // string. An empty one is kept and differs from one not given.
    if (!member || member->is_null())
        return std::nullopt;
    return qstr(*member);
}

CommandParseResult parseDisplay(const Json &object, DeviceCommand command)
{
    const Json *url = jsonMember(object, "url");
    if (!url || !url->is_string() || url->get_ref<const std::string &>().empty())
        return CommandParseResult::failed(QStringLiteral("web requires url"));
    const Json *cookie = jsonMember(object, "cookie");
    if (!absentOr(cookie, &Json::is_string))
        return CommandParseResult::failed(QStringLiteral("cookie must be a string"));
    const Json *header = jsonMember(object, "header");
    if (!absentOr(header, &Json::is_object))
        return CommandParseResult::failed(QStringLiteral("header must be an object"));

    DisplaySpec spec;
    // A method that is empty or of the wrong kind is passed over and the default of DisplaySpec
    // stays, where the members around it would fail.
    const Json *method = jsonMember(object, "method");
    if (method && method->is_string() && !method->get_ref<const std::string &>().empty())
        spec.method = qstr(*method).toUpper();

    const Json *data = jsonMember(object, "data");
    if (!absentOr(data, &Json::is_string))
        return CommandParseResult::failed(QStringLiteral("data must be a string"));
    const Json *vars = jsonMember(object, "vars");
    if (!absentOr(vars, &Json::is_object))
        return CommandParseResult::failed(QStringLiteral("vars must be an object"));
    if (const Json *cache = jsonMember(object, "cache")) {
        const auto enabled = coerceBool(*cache);
        if (!enabled)
            return CommandParseResult::failed(QStringLiteral("invalid param: cache"));
        spec.cache = *enabled;
    }
    // Here the interval belongs to the page; without a display member the same name is a control.
    if (const Json *interval = jsonMember(object, "interval")) {
        const auto seconds = coerceInt(*interval);
        if (!seconds || *seconds < 0)
            return CommandParseResult::failed(QStringLiteral("invalid param: interval"));
        spec.interval = *seconds;
    }

    spec.url = resolvePluginUrl(qstr(*url));
    if (header && header->is_object()) {
        for (auto it = header->begin(); it != header->end(); ++it)
            spec.header.append({QString::fromStdString(it.key()), textForm(*it)});
    }
    spec.data = optionalText(data);
    spec.cookie = optionalText(cookie);
    if (vars && vars->is_object())
        spec.vars = *vars;
    command.spec = std::move(spec);
    return {std::move(command), std::nullopt};
}

} // namespace

CommandParseResult parseDeviceCommand(const Json &value)
{
    if (!value.is_object())
        return CommandParseResult::failed(QStringLiteral("invalid command: not a json object"));
    // A screen member that is not an object passes this test. Without a display member it lands in
    // controls, where parseControlCommands refuses it as an unknown word.
    const Json *screen = jsonMember(value, "screen");
    if (screen && screen->is_object())
        return CommandParseResult::failed(QStringLiteral("screen command must be routed separately"));
    if (value.contains("display"))
        return CommandParseResult::failed(QStringLiteral("invalid param: display"));
    const auto areas = _parseAreaParam(jsonMember(value, "area"));
    if (!areas)
        return CommandParseResult::failed(QStringLiteral("invalid param: area"));

    DeviceCommand command;
    command.areas = *areas;
    if (const Json *delta = jsonMember(value, "delta")) {
        const auto flag = coerceBool(*delta);
        if (!flag)
            return CommandParseResult::failed(QStringLiteral("invalid param: delta"));
        command.delta = *flag;
    }

    // Controls beside a url are not read: {"url": "u", "zoom": 2} gives a page and leaves zoom
    // out.
    if (hasDisplayMember(value))
        return parseDisplay(value, std::move(command));

    for (auto it = value.begin(); it != value.end(); ++it) {
        if (it.key() != "area" && it.key() != "delta")
            command.controls[it.key()] = *it;
    }
    // {"area": "a1"} leaves no controls and so asks for content; a bare {} does the same.
    command.query = command.controls.empty();
    return {std::move(command), std::nullopt};
}

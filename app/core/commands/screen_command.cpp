/*
 * Turns a screen order into a ScreenCommand or a message and changes no layout itself.
 * parseScreenCommand reads area and position once up front, then matches the action word exactly,
 * and each action checks for the members it needs. The position is handed on as received, because
 * turning it into an area needs the screen's size; areaFromPosition does that as a separate step.
 */
#include "core/commands/screen_command.h"

#include "core/layout/area_layout.h"

namespace {

ScreenParseResult failed(const QString &message)
{
    return {std::nullopt, message};
}

// Leaves the name empty, which is why rename builds its command without this helper.
ScreenParseResult command(ScreenAction action, std::optional<QString> area = std::nullopt,
                          std::optional<Json> position = std::nullopt)
{
    return {ScreenCommand{action, std::move(area), std::nullopt, std::move(position)}, std::nullopt};
}

std::optional<QString> nonEmptyText(const Json *member)
{
    if (!member || !member->is_string() || member->get_ref<const std::string &>().empty())
        return std::nullopt;
    return qstr(*member);
}

} // namespace

ScreenParseResult parseScreenCommand(const Json &value)
{
    if (!value.is_object())
        return failed(QStringLiteral("invalid screen command"));
    // An area that is empty or of the wrong kind counts as not given, so it fails just where one
    // is required: {"action": "clear", "area": 5} becomes a clear without an area.
    const std::optional<QString> area = nonEmptyText(jsonMember(value, "area"));
    std::optional<Json> position;
    // A position that is not an array is dropped here, so add then answers that it requires one.
    if (const Json *member = jsonMember(value, "position"); member && member->is_array())
        position = *member;
    if (value.contains("oper"))
        return failed(QStringLiteral("invalid param: oper"));

    const Json *action = jsonMember(value, "action");
    // Without an action the order is a question about one area: {"area": "a1"} becomes infoOne.
    if (!action || action->is_null()) {
        if (!area)
            return failed(QStringLiteral("screen command requires action"));
        return command(ScreenAction::infoOne, area);
    }
    if (!action->is_string())
        return failed(QStringLiteral("invalid param: action"));

    const std::string &word = action->get_ref<const std::string &>();
    if (word == "add") {
        if (!position)
            return failed(QStringLiteral("add requires position"));
        // The area may be missing here, unlike for update, so whoever runs the command must handle
        // an add without a name.
        return command(ScreenAction::add, area, std::move(position));
    }
    if (word == "update") {
        if (!area || !position)
            return failed(QStringLiteral("update requires area and position"));
        return command(ScreenAction::update, area, std::move(position));
    }
    if (word == "rename") {
        const std::optional<QString> name = nonEmptyText(jsonMember(value, "name"));
        if (!area || !name)
            return failed(QStringLiteral("rename requires area and name"));
        return {ScreenCommand{ScreenAction::rename, area, name, std::nullopt}, std::nullopt};
    }
    if (word == "remove") {
        if (!area)
            return failed(QStringLiteral("remove requires area"));
        return command(ScreenAction::remove, area);
    }
    // For these the area is optional and is passed on empty when not given.
    static const std::pair<const char *, ScreenAction> areaActions[] = {
        {"clear", ScreenAction::clear}, {"open", ScreenAction::open}, {"close", ScreenAction::close},
        {"show", ScreenAction::show},   {"hide", ScreenAction::hide}, {"default", ScreenAction::setDefault},
    };
    for (const auto &[known, screenAction] : areaActions) {
        if (word == known)
            return command(screenAction, area);
    }
    if (word == "list")
        return command(ScreenAction::list);
    if (word == "display")
        return command(ScreenAction::display);
    // Without an area this is the same as "list".
    if (word == "info")
        return area ? command(ScreenAction::infoOne, area) : command(ScreenAction::list);
    // Window actions of renderers are not screen actions.
    if (word == "minimize" || word == "restore")
        return failed(QStringLiteral("invalid param: action"));
    return failed(QStringLiteral("unknown screen action: ") + qstr(*action));
}

AreaDef areaFromPosition(const QString &name, const Json &position, double screenWidth, double screenHeight,
                         const QString &bgColor)
{
    AreaDef area = AreaDef::fromPosition(name, position, screenWidth, screenHeight, bgColor);
    // Checked before it is returned, so the caller gets a validated area or an exception.
    AreaLayout::validateDef(area);
    return area;
}

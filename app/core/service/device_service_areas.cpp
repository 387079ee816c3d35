// Screen orders and the area operations the console window shares with them: the layout, and each
// area's renderer opened, closed, shown, hidden or cleared.
#include "core/service/device_service.h"

#include <QPointer>
#include <QTimer>

#include "core/settings/app_config.h"
#include "core/layout/area_layout.h"
#include "core/service/display_controller.h"
#include "base/failure.h"
#include "core/renderer/ipc_server.h"
#include "core/renderer/renderer_manager.h"

namespace {

// The word ends up in the log line that _onScreenOrder writes after an order. The switch has no
// default, so a compiler with switch warnings on can point out an enumerator added later; without
// its own case such an action is logged as "unknown".
const char *actionName(ScreenAction action)
{
    switch (action) {
    case ScreenAction::add: return "add";
    case ScreenAction::update: return "update";
    case ScreenAction::rename: return "rename";
    case ScreenAction::remove: return "remove";
    case ScreenAction::clear: return "clear";
    case ScreenAction::open: return "open";
    case ScreenAction::close: return "close";
    case ScreenAction::show: return "show";
    case ScreenAction::hide: return "hide";
    case ScreenAction::setDefault: return "setDefault";
    case ScreenAction::list: return "list";
    case ScreenAction::display: return "display";
    case ScreenAction::infoOne: return "infoOne";
    }
    return "unknown";
}

// Replies and change events both carry a position through this function, so they share one form: a
// plain array of the five values in the order Position holds them.
Json positionJson(const DeviceService::Position &position)
{
    return Json::array({position[0], position[1], position[2], position[3], position[4]});
}

// The layout file refuses two names that differ only in letter case, so a layout holding both
// would not load again: such a name counts as taken.
bool nameTaken(const AreaLayout &layout, const QString &name)
{
    // Both sides are folded before the comparison, so with an area "Main" in the layout, "main"
    // and "MAIN" are taken too.
    const QString folded = name.toLower();
    for (const AreaDef &area : layout.areas)
        if (area.name.toLower() == folded)
            return true;
    return false;
}

// These texts reach the sender of the order: they are thrown as FormatError, caught in
// _onScreenOrder and sent as the error reply.
const QString kNotOpen = QStringLiteral("invalid state: area not open");
const QString kAlreadyOpen = QStringLiteral("invalid state: area already open");
const QString kNotHidden = QStringLiteral("invalid state: area not hidden");
const QString kAlreadyHidden = QStringLiteral("invalid state: area already hidden");

} // namespace

// Takes one screen order from raw JSON to its answer. A parse error is answered here at once;
// otherwise _runScreenAction does the work and sends the success reply itself, while its refusals
// come back as FormatError and are answered here. An exception of another type is not caught and
// leaves this coroutine.
QCoro::Task<> DeviceService::_onScreenOrder(QString mid, Json value)
{
    if (_refusedInRemoteMode(mid, "screen "))
        co_return;
    const ScreenParseResult parsed = parseScreenCommand(value);
    if (!parsed.ok()) {
        _replyError(mid, *parsed.msg);
        co_return;
    }
    const ScreenCommand command = *parsed.command;
    const QString head = QStringLiteral("screen ") + QLatin1String(actionName(command.action))
                         + QStringLiteral(" area=") + command.area.value_or(QStringLiteral("-"));
    QPointer<DeviceService> self(this);
    // The message is kept instead of being answered inside the catch, because the exception may
    // arrive after a suspension during which the service was destroyed. The self check has to come
    // before _replyError and _log, which both use the object.
    std::optional<QString> error;
    try {
        co_await _runScreenAction(mid, command);
    } catch (const FormatError &failure) {
        error = failure.message();
    }
    if (!self)
        co_return;
    if (error) {
        _replyError(mid, *error);
        _log(QStringLiteral("APP"), head + QStringLiteral(" -> error: ") + *error);
    } else {
        _log(QStringLiteral("APP"), head + QStringLiteral(" -> ok"));
    }
}

// Carries out a parsed order. Branches that change the layout or answer a question reply
// themselves and return; clear, open, close, show and hide break out of the switch and share the
// plain ok at the end. Layout orders make their checks before applyLayout is started, so a refused
// order leaves the layout as it was.
QCoro::Task<> DeviceService::_runScreenAction(QString mid, ScreenCommand command)
{
    QPointer<DeviceService> self(this);
    const Json ok{{"ret", "ok"}};
    const double width = _display->screenWidth;
    const double height = _display->screenHeight;
    // A copy, so that the checks and the edited layout below rest on one state. Each layout order
    // changes a second copy, and the settings see it through applyLayout alone.
    const AreaLayout current = _config->layout;
    const QString area = command.area.value_or(QString());
    const auto requireArea = [&](const QString &name) {
        if (!current.contains(name))
            throw FormatError(QStringLiteral("no area ") + name);
    };

    switch (command.action) {
    case ScreenAction::add: {
        // An order without an area gets a name from the layout. The reply carries the name back,
        // which is how the sender learns what was chosen.
        const QString name = command.area ? *command.area : current.allocateName();
        if (!AreaLayout::isValidName(name))
            throw FormatError(QStringLiteral("invalid area name: ") + name);
        if (nameTaken(current, name))
            throw FormatError(QStringLiteral("duplicated area name ") + name);
        const AreaDef added = areaFromPosition(name, command.position.value_or(Json()), width, height);
        AreaLayout next = current;
        next.areas.append(added);
        // The layout change is started but not awaited, so the reply does not wait for the layout
        // file to be written. The position in the reply is computed back from the new area for the
        // current screen size instead of repeating the order's own figures.
        _guardTask(applyLayout(next));
        _reply(mid, Json{{"ret", "ok"},
                         {"area", name.toStdString()},
                         {"position", positionJson(added.toPosition(width, height))}});
        co_return;
    }
    case ScreenAction::update: {
        const std::optional<AreaDef> old = current.byName(area);
        if (!old)
            throw FormatError(QStringLiteral("no area ") + area);
        // The whole definition is replaced further down, so the old bgColor is passed in along
        // with the new position; otherwise the order would lose it.
        const AreaDef replacement =
            areaFromPosition(area, command.position.value_or(Json()), width, height, old->bgColor);
        AreaLayout next = current;
        for (AreaDef &def : next.areas)
            if (def.name == area)
                def = replacement;
        _guardTask(applyLayout(next));
        _reply(mid, ok);
        co_return;
    }
    case ScreenAction::rename: {
        requireArea(area);
        const QString newName = command.name.value_or(QString());
        if (!AreaLayout::isValidName(newName))
            throw FormatError(QStringLiteral("invalid area name: ") + newName);
        // A change of letter case alone is let through: renaming "main" to "Main" finds the area
        // itself as the taken name, and the folded names are equal. Renaming "main" to "main"
        // passes this test as well and is refused by the next one.
        if (nameTaken(current, newName) && newName.toLower() != area.toLower())
            throw FormatError(QStringLiteral("duplicated area name ") + newName);
        if (newName == area)
            throw FormatError(QStringLiteral("duplicated area name ") + newName);
        AreaLayout next = current;
        for (AreaDef &def : next.areas)
            if (def.name == area)
                def.name = newName;
        // The default is stored by name, so it has to follow the rename. To applyLayout, which
        // compares names, a rename looks like one area removed and another added: content stored
        // under the old name is dropped and a renderer running under it is closed.
        if (next.defaultArea == area)
            next.defaultArea = newName;
        _guardTask(applyLayout(next));
        _reply(mid, ok);
        co_return;
    }
    case ScreenAction::remove: {
        requireArea(area);
        // The last area cannot be removed. An unknown name has already been refused above, so it
        // gets the "no area" message even when a single area is left.
        if (current.areas.size() < 2)
            throw FormatError(QStringLiteral("at least one area must be kept"));
        AreaLayout next = current;
        next.areas.removeIf([&](const AreaDef &def) { return def.name == area; });
        if (next.defaultArea == area)
            next.defaultArea.reset();
        _guardTask(applyLayout(next));
        _reply(mid, ok);
        co_return;
    }
    case ScreenAction::setDefault: {
        // Without an area the order is a question: it answers the default in effect, or null when
        // the layout has none, and changes nothing.
        if (!command.area) {
            const std::optional<QString> fallback = current.effectiveDefault();
            _reply(mid, Json{{"default", fallback ? Json(fallback->toStdString()) : Json()}});
            co_return;
        }
        requireArea(area);
        AreaLayout next = current;
        next.defaultArea = area;
        _guardTask(applyLayout(next));
        _reply(mid, ok);
        co_return;
    }
    case ScreenAction::clear:
        if (command.area) {
            if (!_areaPos(area))
                throw FormatError(QStringLiteral("no area ") + area);
            co_await clearAreaContent(area);
        } else {
            co_await clearAreaContent(std::nullopt);
        }
        break;
    case ScreenAction::open:
        for (const QString &target : _targets(command)) {
            if (!self)
                co_return;
            // An area that is already open is an error when the order names it. When the order
            // names none, such areas are skipped and the closed ones are opened one after another.
            if (areaState(target) != QLatin1String("closed")) {
                if (command.area)
                    throw FormatError(kAlreadyOpen);
                continue;
            }
            co_await openArea(target);
        }
        break;
    case ScreenAction::close:
        if (command.area) {
            if (!_areaPos(area))
                throw FormatError(QStringLiteral("no area ") + area);
            _checkTransition(ScreenAction::close, area);
            co_await closeArea(area);
        } else {
            co_await closeAllAreas();
        }
        break;
    case ScreenAction::show:
    case ScreenAction::hide: {
        const bool show = command.action == ScreenAction::show;
        for (const QString &target : _targets(command)) {
            if (!self)
                co_return;
            const QString state = areaState(target);
            // A named area must be in the right state or the order fails with the matching
            // message. Without a name the order picks what it can act on: of one hidden, one
            // visible and one closed area, show touches the hidden one and hide the visible one.
            if (command.area)
                _checkTransition(command.action, target);
            else if (state != (show ? QLatin1String("hidden") : QLatin1String("visible")))
                continue;
            if (show)
                co_await showArea(target);
            else
                co_await hideArea(target);
        }
        break;
    }
    case ScreenAction::list: {
        Json list = Json::object();
        for (const AreaDef &def : current.areas)
            list[def.name.toStdString()] = Json{{"position", positionJson(def.toPosition(width, height))},
                                                {"state", areaState(def.name).toStdString()}};
        _reply(mid, list);
        co_return;
    }
    case ScreenAction::infoOne: {
        const std::optional<AreaDef> def = current.byName(area);
        if (!def)
            throw FormatError(QStringLiteral("no area ") + area);
        _reply(mid, Json{{"position", positionJson(def->toPosition(width, height))},
                         {"state", areaState(area).toStdString()}});
        co_return;
    }
    case ScreenAction::display: {
        Json monitors = Json::array();
        // Rows are top, left, width, height, counted from the display origin. With the origin at x
        // -1920, y 0, a 1920 by 1080 monitor at x 0, y 0 becomes [0, 1920, 1920, 1080].
        for (const QRectF &rect : std::as_const(_display->monitors))
            monitors.push_back(Json::array(
                {roundToInt(rect.top() - _display->origin.y()), roundToInt(rect.left() - _display->origin.x()),
                 roundToInt(rect.right() - rect.left()), roundToInt(rect.bottom() - rect.top())}));
        // With no monitors known, the whole screen is answered as a single one, so the list is not
        // empty.
        if (monitors.empty())
            monitors.push_back(Json::array({0, 0, _display->screenWidth, _display->screenHeight}));
        _reply(mid, monitors);
        co_return;
    }
    }
    if (self)
        _reply(mid, ok);
}

// Puts a new layout into force. It is saved first, so a save that throws leaves the display,
// contents and renderers untouched. Contents are then brought in line with the new names, change
// events go out, and the renderers follow last. The previous layout is copied before the save
// because the events need it for comparison.
QCoro::Task<> DeviceService::applyLayout(AreaLayout layout)
{
    QPointer<DeviceService> self(this);
    const AreaLayout previous = _config->layout;
    co_await _config->saveLayoutObject(layout);
    if (!self)
        co_return;
    _display->setLayout(layout);

    Json &contents = _config->contents;
    bool contentsChanged = false;
    // Content filed under "default" moves to the area that is the default now. If that is "main"
    // and "main" has no content, the entry becomes "main"; if "main" has its own, that one stays
    // and the "default" entry is dropped. The copy is taken before the erase, which destroys the
    // value.
    if (contents.contains("default")) {
        const Json moved = contents["default"];
        contents.erase("default");
        contentsChanged = true;
        const std::optional<QString> fallback = layout.effectiveDefault();
        if (fallback && !contents.contains(fallback->toStdString()))
            contents[fallback->toStdString()] = moved;
    }
    // The names are gathered first because erasing an entry while walking the same JSON object
    // would invalidate the iterator in use.
    QStringList names;
    for (const auto &[name, content] : contents.items())
        names << QString::fromStdString(name);
    for (const QString &name : std::as_const(names)) {
        if (layout.contains(name))
            continue;
        contents.erase(name.toStdString());
        _specs.remove(name);
        _setRefreshInterval(name, 0);
        contentsChanged = true;
    }
    if (contentsChanged)
        _guardTask(_config->saveContents());

    const double width = _display->screenWidth;
    const double height = _display->screenHeight;
    // An area is reported when it is new or differs from its earlier definition; unchanged areas
    // stay silent. Removed areas follow in the second loop with an empty array in place of a
    // position.
    for (const AreaDef &area : layout.areas) {
        const std::optional<AreaDef> before = previous.byName(area.name);
        if (!before || !(*before == area))
            _reportEvent(Json{{"name", "change"},
                              {"area", area.name.toStdString()},
                              {"data", positionJson(area.toPosition(width, height))}});
    }
    for (const AreaDef &area : previous.areas) {
        if (!layout.contains(area.name))
            _reportEvent(Json{{"name", "change"}, {"area", area.name.toStdString()}, {"data", Json::array()}});
    }
    _syncRenderers(layout);
}

// Matches the renderers to the layout: ensure is called for every area with its current rectangle,
// then renderers whose name has left the layout are closed. Neither call is awaited, so this
// returns without waiting for them to finish.
void DeviceService::_syncRenderers(const AreaLayout &layout)
{
    for (const AreaDef &area : layout.areas)
        _renderers->ensure(area.name,
                           RendererManager::rectOf(area.toPosition(_display->screenWidth, _display->screenHeight)));
    const QStringList running = _renderers->rendererNames();
    for (const QString &name : running) {
        if (!layout.contains(name))
            _renderers->close(name);
    }
}

// Opens an area afresh: a renderer it already has is closed first, then a new one is ensured at
// the area's position. Position and stored spec are read before the first await, so later changes
// to the settings do not affect this opening. An unknown area throws before anything is touched.
QCoro::Task<> DeviceService::openArea(QString area)
{
    QPointer<DeviceService> self(this);
    const std::optional<Position> position = _areaPos(area);
    if (!position)
        throw FormatError(QStringLiteral("no area ") + area);
    std::optional<DisplaySpec> spec;
    if (const Json *content = jsonMember(_config->contents, area.toStdString().c_str()))
        spec = _specFromContent(*content);
    if (_renderers->hasRenderer(area))
        co_await _renderers->close(area);
    if (!self)
        co_return;
    _setRefreshInterval(area, 0);
    _hiddenAreas.remove(area);
    _log(QStringLiteral("APP"), QStringLiteral("open area=") + area);
    co_await _renderers->ensure(area, RendererManager::rectOf(*position));
    if (!self)
        co_return;
    // The restore setting counts for every opening that comes through here, an open order
    // included. With it off, or with no stored content, the area opens without content being sent
    // from here.
    if (_config->restoreOnLaunch && spec)
        co_await _restoreArea(area, *position, *spec);
    if (self)
        _reportAreaState(area);
}

// What is recorded, scheduled and sent is the result of _materializeSpec, not the stored spec. The
// object is checked after each await because every step that follows uses its members.
QCoro::Task<> DeviceService::_restoreArea(QString area, Position position, DisplaySpec spec)
{
    QPointer<DeviceService> self(this);
    const DisplaySpec shown = co_await _materializeSpec(spec, area);
    if (!self)
        co_return;
    _log(QStringLiteral("APP"), QStringLiteral("restore area=") + area + QStringLiteral(" url=") + shown.url);
    co_await _renderers->showContent(area, RendererManager::rectOf(position));
    if (!self)
        co_return;
    _specs.set(area, shown);
    _setRefreshInterval(area, shown.interval);
    _sendOrQueue(area, Json{{"cmd", "display"}, {"spec", shown.toContent()}});
    _reportContent(area);
}

// Stored content is left alone, so a later openArea can bring it back; clearAreaContent is what
// deletes it. The hidden mark goes because areaState would read it again as soon as the area is
// open.
QCoro::Task<> DeviceService::closeArea(QString area)
{
    QPointer<DeviceService> self(this);
    _setRefreshInterval(area, 0);
    _hiddenAreas.remove(area);
    _log(QStringLiteral("APP"), QStringLiteral("close area=") + area);
    co_await _renderers->close(area);
    if (self)
        _reportAreaState(area);
}

QCoro::Task<> DeviceService::closeAllAreas()
{
    _log(QStringLiteral("APP"), QStringLiteral("close all renderers"));
    _hiddenAreas.clear();
    co_await _renderers->closeAll();
}

// A running renderer is told to restore itself, while a placeholder is moved back to the area's
// rectangle. With neither there is nothing to show, and the method ends without touching the mark
// or sending an event.
QCoro::Task<> DeviceService::showArea(QString area)
{
    const std::optional<Position> position = _areaPos(area);
    if (!position)
        throw FormatError(QStringLiteral("no area ") + area);
    if (_renderers->hasRenderer(area))
        _renderers->ipc()->send(area, Json{{"cmd", "restore"}});
    else if (_renderers->hasPlaceholder(area))
        _renderers->_movePlaceholder(area, RendererManager::rectOf(*position));
    else
        co_return;
    _hiddenAreas.remove(area);
    _reportAreaState(area);
}

// The hidden state is kept in _hiddenAreas and not asked back from the renderer. Whether hiding
// makes sense is checked by the caller: _runScreenAction tests the state first.
QCoro::Task<> DeviceService::hideArea(QString area)
{
    if (_renderers->hasRenderer(area))
        _renderers->ipc()->send(area, Json{{"cmd", "minimize"}});
    else
        _renderers->hidePlaceholder(area);
    _hiddenAreas.insert(area);
    _reportAreaState(area);
    // The body awaits nothing, so this co_return is what makes the function a coroutine.
    co_return;
}

// Clears one area, or all of them when none is given: spec, stored content and refresh interval go
// together, so that no timer is left to reload what was cleared. A content report is sent for
// areas that had stored content, but the clear command goes out regardless, as an area may show
// something that is not stored.
QCoro::Task<> DeviceService::clearAreaContent(std::optional<QString> area)
{
    Json &contents = _config->contents;
    if (area) {
        _specs.remove(*area);
        const bool had = contents.contains(area->toStdString());
        contents.erase(area->toStdString());
        if (had)
            _reportContent(*area, true);
        _setRefreshInterval(*area, 0);
    } else {
        // The names are needed for the reports after the object has been emptied. contents is a
        // reference, so the assignment empties the settings' own object.
        QStringList names;
        for (const auto &[name, content] : contents.items())
            names << QString::fromStdString(name);
        _specs.clear();
        contents = Json::object();
        for (const QString &name : std::as_const(names))
            _reportContent(name, true);
        _clearRefreshTimers();
    }
    const Json clear{{"cmd", "control"}, {"action", "clear"}};
    if (area)
        _renderers->ipc()->send(*area, clear);
    else
        _renderers->ipc()->broadcast(clear);
    // The order is answered once the cleared contents are on disk.
    co_await _config->saveContents();
}

// Opens the areas one at a time, from a copy of the list, since the layout may be replaced while
// an opening is awaited.
QCoro::Task<> DeviceService::openAllAreas()
{
    QPointer<DeviceService> self(this);
    const QList<AreaDef> areas = _config->layout.areas;
    for (const AreaDef &area : areas) {
        if (!self)
            co_return;
        co_await openArea(area.name);
    }
}

// Openness is tested first, so a hidden mark on a closed area has no effect. The three words are
// compared as text in the order checks and also go out in replies and state events.
QString DeviceService::areaState(const QString &area) const
{
    if (!_renderers->isAreaOpen(area))
        return QStringLiteral("closed");
    return _hiddenAreas.contains(area) ? QStringLiteral("hidden") : QStringLiteral("visible");
}

bool DeviceService::isAreaOpen(const QString &area) const
{
    return _renderers->isAreaOpen(area);
}

void DeviceService::_reportAreaState(const QString &area)
{
    _reportEvent(Json{{"name", "state"}, {"area", area.toStdString()}, {"data", areaState(area).toStdString()}});
}

// Throws when the area's state does not allow the action. Closed is tested before the visible or
// hidden state, so showing a closed area says "not open" and not "not hidden". Actions without a
// case have no state to check.
void DeviceService::_checkTransition(ScreenAction action, const QString &area) const
{
    const QString state = areaState(area);
    switch (action) {
    case ScreenAction::open:
        if (state != QLatin1String("closed"))
            throw FormatError(kAlreadyOpen);
        break;
    case ScreenAction::close:
        if (state == QLatin1String("closed"))
            throw FormatError(kNotOpen);
        break;
    case ScreenAction::show:
        if (state == QLatin1String("closed"))
            throw FormatError(kNotOpen);
        if (state == QLatin1String("visible"))
            throw FormatError(kNotHidden);
        break;
    case ScreenAction::hide:
        if (state == QLatin1String("closed"))
            throw FormatError(kNotOpen);
        if (state == QLatin1String("hidden"))
            throw FormatError(kAlreadyHidden);
        break;
    default: break;
    }
}

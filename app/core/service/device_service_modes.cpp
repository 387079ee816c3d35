// Work modes, bringing up the display, restoring what the areas showed, the renderers' environment
// and the machine's LAN address.
#include "core/service/device_service.h"

#include <QPointer>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>

#include "core/settings/app_config.h"
#include "core/service/display_controller.h"
#include "core/renderer/ipc_server.h"
#include "core/renderer/renderer_manager.h"

// Only "remote" is saved as remote; any other value ends with "screen" saved, but only the exact
// value "screen" also brings up the display.
QCoro::Task<> DeviceService::applyWorkMode(QString mode)
{
    _log(QStringLiteral("APP"), QStringLiteral("work mode -> ") + mode);
    // Set before the mode is saved, so code that runs because of that save can already see that
    // the change came from an order. The timer clears it after modeFlagMs.
    _modeFromOrder = true;
    QTimer::singleShot(modeFlagMs, this, [this] { _modeFromOrder = false; });
    if (mode == QLatin1String("remote")) {
        co_await _config->saveMode(QStringLiteral("remote"));
        co_return;
    }
    if (mode == QLatin1String("screen"))
        _guardTask(enterDisplay());
    if (_config->mode != QLatin1String("screen"))
        co_await _config->saveMode(QStringLiteral("screen"));
}

void DeviceService::reportMode(const QString &mode)
{
    // An empty mode is not reported.
    if (!mode.isEmpty())
        _reportEvent(Json{{"name", "toggle"}, {"data", Json{{"mode", mode.toStdString()}}}});
}

void DeviceService::_ensureAllRenderers()
{
    for (const AreaDef &area : _config->layout.areas) {
        // An area without a position is skipped and the others are still opened.
        if (const std::optional<Position> position = _areaPos(area.name))
            _renderers->ensure(area.name, RendererManager::rectOf(*position));
    }
}

QCoro::Task<> DeviceService::enterDisplay()
{
    _ensureAllRenderers();
    // The setting is tested here, so restoreSessions is called with force and does not test it
    // again. The renderers are requested first, so that the areas have something to show in.
    if (_config->restoreOnLaunch)
        co_await restoreSessions(true);
}

QCoro::Task<> DeviceService::restoreSessions(bool force)
{
    if (!force && !_config->restoreOnLaunch)
        co_return;
    QPointer<DeviceService> self(this);
    // A copy, because _specs can change while an area is being restored and the loop must not run
    // over a list that is being altered.
    const auto snapshot = _specs.entries();
    for (const auto &[area, spec] : snapshot) {
        // Checked before each area, as the service may have been destroyed during the previous
        // await.
        if (!self)
            co_return;
        if (const std::optional<Position> position = _areaPos(area))
            co_await _restoreArea(area, *position, spec);
    }
}

void DeviceService::_syncEnv()
{
    const qint64 id = deviceId();
    const qint64 bench = benchId();
    const Json &env = _display->env;
    // A missing key reads as null, which equals no number, so the first call goes through. Later
    // calls with the same two ids send nothing.
    if (env.value("deviceId", Json()) == Json(id) && env.value("bench", Json()) == Json(bench))
        return;
    // Stored as well as broadcast: the broadcast reaches renderers that are connected now, the
    // stored copy is what the next call compares with.
    _display->env = Json{{"deviceId", id}, {"bench", bench}, {"version", GP_APP_VERSION}};
    _renderers->ipc()->broadcast(Json{{"cmd", "env"}, {"deviceId", id}, {"bench", bench}, {"version", GP_APP_VERSION}});
}

QCoro::Task<> DeviceService::_detectLanIp()
{
    // This pattern must match at the start of the name, the penalised one anywhere in it: eth0
    // scores 20, usb0 scores -20, and wlan_usb gets both and ends at 0.
    static const QRegularExpression preferred(QStringLiteral("^(wlan|eth|en|ap|wifi)"));
    static const QRegularExpression penalised(QStringLiteral("(rmnet|ccmni|pdp|dummy|p2p|usb|rndis)"));
    struct Candidate {
        QString addr;
        int score;
    };
    try {
        std::vector<Candidate> candidates;
        // Lower than the lowest possible score of -20, so even a penalised interface is chosen
        // when there is no other.
        int bestScore = -100;
        std::optional<QString> best;
        for (const auto &[name, addresses] : listInterfaces()) {
            const QString lower = name.toLower();
            int score = 0;
            if (preferred.match(lower).hasMatch())
                score += 20;
            if (penalised.match(lower).hasMatch())
                score -= 20;
            // Only the first usable address of an interface counts, so each interface adds at most
            // one candidate.
            const auto usable = std::find_if(addresses.begin(), addresses.end(), [](const QString &address) {
                return address != QLatin1String("127.0.0.1") && address != QLatin1String("::1");
            });
            if (usable == addresses.end())
                continue;
            candidates.push_back({*usable, score});
            // On equal scores the interface listed first wins, whereas the sort below orders equal
            // scores by address text, where "10" comes before "9". _lanIp is therefore not always
            // the first entry of _lanIps.
            if (score > bestScore) {
                bestScore = score;
                best = *usable;
            }
        }
        std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate &a, const Candidate &b) {
            return a.score != b.score ? a.score > b.score : a.addr < b.addr;
        });
        // With no usable interface _lanIp keeps its last value, while _lanIps becomes empty.
        if (best)
            _lanIp = *best;
        _lanIps.clear();
        for (const Candidate &candidate : candidates)
            _lanIps << candidate.addr;
    } catch (...) {
        // The previous addresses stay.
    }
    // Nothing is awaited in this function; this statement is what makes it a coroutine, so that
    // start can co_await it.
    co_return;
}

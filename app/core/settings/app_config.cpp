/*
 * Keeps the settings in memory and mirrors them in a preference store. load fills the fields,
 * creates missing codes, repairs old content entries and announces the result once. After that
 * each setter updates its field, writes it under its own key and emits changed when the write is
 * done. Some setters change the field before the write and others after it, which decides what a
 * reader sees in between. Contents, parameters, remotes and allowed areas are stored as JSON text.
 */
#include "core/settings/app_config.h"

#include "base/clock.h"
#include "core/content/media_cache.h"
#include "base/run_log.h"
#include "l10n/s.h"
#include "platform/preference_store.h"
#include "platform/secure_random.h"

#include <QElapsedTimer>
#include <QRegularExpression>

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

// The text form of a stored element: a text as it stands, anything else as its JSON.
void insertUnique(QStringList &set, const QString &value)
{
    // Order of first appearance is kept, and a repeated value is dropped.
    if (!set.contains(value))
        set.append(value);
}

Json textArray(const QStringList &set)
{
    // Starting from an explicit array makes an empty set come out as [] rather than null.
    Json array = Json::array();
    for (const QString &s : set)
        array.push_back(jsonString(s));
    return array;
}

} // namespace

// A null store selects the shared instance; passing one lets this object work on separate storage.
AppConfig::AppConfig(PreferenceStore *store, QObject *parent)
    : QObject(parent), _store(store ? store : &PreferenceStore::instance())
{}

// The offset rules out leading zeros: a draw of 0 gives 100000 and a draw of 899999 gives 999999.
// Pairing codes are made here too.
QString AppConfig::_newControlCode()
{
    return QString::number(100000 + secureRandomBelow(900000));
}

// Sixteen random bytes written as hex give a token of 32 characters.
QString AppConfig::_newAgentToken()
{
    return QString::fromLatin1(secureRandomBytes(16).toHex());
}

// Used for both contents and contentParams. Missing, empty or unreadable text gives an empty
// object, and entries whose value is not an object are left out, so later code can rely on that
// shape.
Json AppConfig::_parseContents(const std::optional<QString> &text)
{
    Json map = Json::object();
    if (!text || text->isEmpty())
        return map;
    const std::optional<Json> doc = parseJson(*text);
    if (!doc || !doc->is_object())
        return map;
    for (const auto &[name, value] : doc->items())
        if (value.is_object())
            map[name] = value;
    return map;
}

// Takes a function instead of a running task, so the stopwatch starts before the write does. The
// line is logged only once the write has finished.
QCoro::Task<> AppConfig::_persist(QString key, std::function<QCoro::Task<>()> write)
{
    QElapsedTimer stopwatch;
    stopwatch.start();
    co_await write();
    RunLog::writeDev(QStringLiteral("[CFG] persist ") + key + QStringLiteral(" +")
                     + QString::number(stopwatch.elapsed()) + QStringLiteral("ms"));
}

// Reads every setting, with a default for each missing key. The content repairs come last because
// they need the layout, the contents and their parameters.
QCoro::Task<> AppConfig::load()
{
    PreferenceStore &st = *_store;
    activeCode = st.getString(QStringLiteral("activeCode")).value_or(QString());
    layout = AreaLayout::parseOrDefault(st.getString(QStringLiteral("layout")).value_or(QString()));
    restoreOnLaunch = st.getBool(QStringLiteral("restoreOnLaunch")).value_or(false);
    reopenOnLaunch = st.getBool(QStringLiteral("reopenOnLaunch")).value_or(false);
    orientation = st.getString(QStringLiteral("orientation")).value_or(QStringLiteral("system"));
    locale = st.getString(QStringLiteral("locale")).value_or(QStringLiteral("system"));
    // Set together with the field, here and in saveLocale, so that translated texts follow the
    // setting.
    S::localeSetting = locale;
    mode = st.getString(QStringLiteral("mode")).value_or(QString());
    brandName = st.getString(QStringLiteral("mv.sys.brand_name")).value_or(QString());
    speechLang = st.getString(QStringLiteral("speechLang")).value_or(QString());
    // Values outside the int range are not valid volumes; they read as missing.
    const auto intSetting = [&](const char *key, int fallback) {
        const std::optional<qint64> v = st.getInt(QLatin1String(key));
        // The stored number has 64 bits; 3000000000 would not survive the cast to int, so the
        // fallback is used instead.
        return v && *v >= INT_MIN && *v <= INT_MAX ? int(*v) : fallback;
    };
    speechVolume = intSetting("speechVolume", 60);
    speechRate = st.getDouble(QStringLiteral("speechRate")).value_or(1.0);
    bgmVolume = intSetting("bgmVolume", 60);
    bgmDuck = st.getString(QStringLiteral("bgmDuck")).value_or(QStringLiteral("20"));

    controlCode = st.getString(QStringLiteral("controlCode")).value_or(QString());
    // Covers the first start as well as a code saved as empty. The new one is stored at once, so
    // the next start finds the same code.
    if (controlCode.isEmpty()) {
        controlCode = _newControlCode();
        co_await st.setString(QStringLiteral("controlCode"), controlCode);
    }

    _loadRemotes();

    speechEngine = st.getString(QStringLiteral("speechEngine")).value_or(QString());
    cacheEnabled = st.getBool(QStringLiteral("cacheEnabled")).value_or(true);
    agentEnabled = st.getBool(QStringLiteral("agentEnabled")).value_or(false);
    agentBasePort = int(st.getInt(QStringLiteral("agentBasePort")).value_or(9770));
    discoveryBasePort = int(st.getInt(QStringLiteral("discoveryBasePort")).value_or(9756));
    fileHostBasePort = int(st.getInt(QStringLiteral("fileHostBasePort")).value_or(9757));
    // At least one client is allowed: a stored 0 or -5 becomes 1.
    agentMaxClients = int(qMax<qint64>(1, st.getInt(QStringLiteral("agentMaxClients")).value_or(32)));

    agentToken = st.getString(QStringLiteral("agentToken")).value_or(QString());
    // Created once and then kept across starts until resetAgentToken replaces it.
    if (agentToken.isEmpty()) {
        agentToken = _newAgentToken();
        co_await st.setString(QStringLiteral("agentToken"), agentToken);
    }

    agentPairCode = st.getString(QStringLiteral("agentPairCode")).value_or(QString());
    agentPairExpires = st.getInt(QStringLiteral("agentPairExpires")).value_or(0);

    _loadAllowedAreas();

    // MediaCache holds its own copy of the switch, which must be set here and again in
    // saveCacheEnabled.
    MediaCache::enabled = cacheEnabled;

    contents = _parseContents(st.getString(QStringLiteral("contents")));
    contentParams = _parseContents(st.getString(QStringLiteral("contentParams")));

    // The order matters: an entry under "default" first moves to its real area name, and the
    // loopback repair then looks up parameters by that name.
    co_await _moveDefaultContent();
    co_await _migrateLoopbackContents();

    // Listeners are told once, after the repairs, so they do not see half-loaded settings.
    Q_EMIT changed();
}

void AppConfig::_loadRemotes()
{
    // One guard for both: a damaged remote log also leaves the banned list empty.
    const std::optional<Json> log =
        parseJson(_store->getString(QStringLiteral("remoteLog")).value_or(QStringLiteral("[]")));
    if (!log)
        return;
    // Readable JSON that is not an array leaves the log as it was, and the banned list is still
    // read.
    if (log->is_array()) {
        remoteLog = Json::array();
        for (const Json &entry : *log)
            if (entry.is_object())
                remoteLog.push_back(entry);
    }
    const std::optional<Json> banned =
        parseJson(_store->getString(QStringLiteral("bannedRemotes")).value_or(QStringLiteral("[]")));
    if (!banned)
        return;
    if (banned->is_array()) {
        // Cleared only when a proper array was read, so the stored list replaces the one in
        // memory.
        bannedRemotes.clear();
        for (const Json &id : *banned)
            insertUnique(bannedRemotes, textForm(id));
    }
}

void AppConfig::_loadAllowedAreas()
{
    const std::optional<Json> allowed =
        parseJson(_store->getString(QStringLiteral("agentAllowedAreas")).value_or(QStringLiteral("[]")));
    // An empty result means that every area is allowed, as agentAreaAllowed reads it.
    agentAllowedAreas.clear();
    if (allowed && allowed->is_array())
        for (const Json &area : *allowed)
            insertUnique(agentAllowedAreas, textForm(area));
}

// Moves the content saved under the name "default" to the area the layout currently treats as its
// default.
QCoro::Task<> AppConfig::_moveDefaultContent()
{
    const auto found = contents.find("default");
    if (found == contents.end())
        co_return;
    // Copied first, because erasing the entry invalidates the iterator.
    const Json entry = *found;
    contents.erase(found);
    const std::optional<QString> area = layout.effectiveDefault();
    // Content the area already has wins; the old default entry is then dropped, as it is when the
    // layout has no default area.
    if (area && !contents.contains(area->toStdString()))
        contents[area->toStdString()] = entry;
    co_await _writeContents();
}

QCoro::Task<> AppConfig::_migrateLoopbackContents()
{
    // Contents saved by older versions point at a loopback page address that no longer exists; the
    // saved parameters rebuild the content key.
    const Json entries = contents;
    // Walks over a copy, since the loop replaces entries in contents.
    for (const auto &[area, content] : entries.items()) {
        const Json *url = jsonMember(content, "url");
        if (!url || !url->is_string() || !qstr(*url).startsWith(QLatin1String("http://127.0.0.1")))
            continue;
        // Parameter keys have the form type_area, so the text before this suffix is the type. With
        // area "main", "clock_main" yields "clock".
        const std::string suffix = "_" + area;
        const Json *params = nullptr;
        std::string type;
        for (const auto &[key, value] : contentParams.items()) {
            // The length is checked first because the subtraction is unsigned and would wrap for a
            // shorter key. The first matching key is used.
            if (key.size() >= suffix.size() && key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0) {
                params = &value;
                type = key.substr(0, key.size() - suffix.size());
                break;
            }
        }
        // Without parameters no new key can be built, so the entry stays unchanged.
        if (!params)
            continue;
        // The new entry holds the url alone; other members of the old one are not carried over.
        Json replaced = Json::object();
        replaced["url"] = "tpl://" + type + "/" + jsonUtf8(*params);
        contents[area] = replaced;
        // Written after each replaced entry, so an interruption loses only the work still to come.
        co_await _writeContents();
    }
}

// ---- setters ---------------------------------------------------------------------------------

QCoro::Task<> AppConfig::saveLocale(QString value)
{
    co_await _persist(QStringLiteral("locale"), [&] { return _store->setString(QStringLiteral("locale"), value); });
    locale = value;
    S::localeSetting = value;
    Q_EMIT changed();
}

QCoro::Task<> AppConfig::saveOrientation(QString value)
{
    co_await _persist(QStringLiteral("orientation"),
                      [&] { return _store->setString(QStringLiteral("orientation"), value); });
    orientation = value;
    Q_EMIT changed();
}

QCoro::Task<> AppConfig::saveMode(QString value)
{
    co_await _persist(QStringLiteral("mode"), [&] { return _store->setString(QStringLiteral("mode"), value); });
    mode = value;
    Q_EMIT changed();
}

QCoro::Task<> AppConfig::saveSpeechLang(QString value)
{
    co_await _persist(QStringLiteral("speechLang"),
                      [&] { return _store->setString(QStringLiteral("speechLang"), value); });
    speechLang = value;
    Q_EMIT changed();
}

QCoro::Task<> AppConfig::saveBgmDuck(QString value)
{
    co_await _persist(QStringLiteral("bgmDuck"), [&] { return _store->setString(QStringLiteral("bgmDuck"), value); });
    bgmDuck = value;
    Q_EMIT changed();
}

QCoro::Task<> AppConfig::saveReopenOnLaunch(bool value)
{
    co_await _persist(QStringLiteral("reopenOnLaunch"),
                      [&] { return _store->setBool(QStringLiteral("reopenOnLaunch"), value); });
    reopenOnLaunch = value;
    Q_EMIT changed();
}

QCoro::Task<> AppConfig::saveRestoreOnLaunch(bool value)
{
    co_await _persist(QStringLiteral("restoreOnLaunch"),
                      [&] { return _store->setBool(QStringLiteral("restoreOnLaunch"), value); });
    restoreOnLaunch = value;
    Q_EMIT changed();
}

// The field changes before the write, so code that reads it while the save is pending, such as
// DeviceService::applySpeechEngine, already gets the new engine.
QCoro::Task<> AppConfig::saveSpeechEngine(QString value)
{
    speechEngine = value;
    co_await _persist(QStringLiteral("speechEngine"),
                      [&] { return _store->setString(QStringLiteral("speechEngine"), value); });
    Q_EMIT changed();
}

// Readers see the new value at once, as in saveSpeechEngine; only the signal waits for the store.
QCoro::Task<> AppConfig::saveAgentEnabled(bool value)
{
    agentEnabled = value;
    co_await _persist(QStringLiteral("agentEnabled"),
                      [&] { return _store->setBool(QStringLiteral("agentEnabled"), value); });
    Q_EMIT changed();
}

QCoro::Task<> AppConfig::saveCacheEnabled(bool value)
{
    co_await _persist(QStringLiteral("cacheEnabled"),
                      [&] { return _store->setBool(QStringLiteral("cacheEnabled"), value); });
    cacheEnabled = value;
    // Switched together with the field, so the cache and the settings agree when listeners are
    // told.
    MediaCache::enabled = value;
    Q_EMIT changed();
}

QCoro::Task<> AppConfig::saveSpeechVolume(int value)
{
    // Limited before both the write and the field, so they hold the same number: 250 becomes 100
    // and -3 becomes 0.
    const int clamped = std::clamp(value, 0, 100);
    co_await _persist(QStringLiteral("speechVolume"),
                      [&] { return _store->setInt(QStringLiteral("speechVolume"), clamped); });
    speechVolume = clamped;
    Q_EMIT changed();
}

QCoro::Task<> AppConfig::saveBgmVolume(int value)
{
    const int clamped = std::clamp(value, 0, 100);
    co_await _persist(QStringLiteral("bgmVolume"),
                      [&] { return _store->setInt(QStringLiteral("bgmVolume"), clamped); });
    bgmVolume = clamped;
    Q_EMIT changed();
}

QCoro::Task<> AppConfig::saveSpeechRate(double value)
{
    // NaN would pass a plain clamp; it reads as the default rate.
    const double clamped = std::isnan(value) ? 1.0 : std::clamp(value, 0.5, 2.0);
    co_await _persist(QStringLiteral("speechRate"),
                      [&] { return _store->setDouble(QStringLiteral("speechRate"), clamped); });
    speechRate = clamped;
    Q_EMIT changed();
}

// Returns false for a refused code, with nothing changed, written or announced.
QCoro::Task<bool> AppConfig::saveControlCode(QString value)
{
    static const QRegularExpression sixDigits(QStringLiteral("^[0-9]{6}$"));
    // Empty is accepted as well; load then creates a new code at the next start.
    if (!value.isEmpty() && !sixDigits.match(value).hasMatch())
        co_return false;
    controlCode = value;
    co_await _persist(QStringLiteral("controlCode"),
                      [&] { return _store->setString(QStringLiteral("controlCode"), value); });
    Q_EMIT changed();
    co_return true;
}

QCoro::Task<> AppConfig::regenerateControlCode()
{
    controlCode = _newControlCode();
    const QString code = controlCode;
    co_await _persist(QStringLiteral("controlCode"),
                      [&] { return _store->setString(QStringLiteral("controlCode"), code); });
    Q_EMIT changed();
}

// Banning twice keeps a single entry, and lifting a ban that does not exist changes nothing,
// though both still write and emit.
QCoro::Task<> AppConfig::setRemoteBanned(QString remoteId, bool banned)
{
    if (banned)
        insertUnique(bannedRemotes, remoteId);
    else
        bannedRemotes.removeAll(remoteId);
    // Turned into text before the wait, so the write holds the list as it stood at this call.
    const QString text = jsonText(textArray(bannedRemotes));
    co_await _persist(QStringLiteral("bannedRemotes"),
                      [&] { return _store->setString(QStringLiteral("bannedRemotes"), text); });
    Q_EMIT changed();
}

// Puts the remote at the front with a fresh time and drops its older entry, so each call leaves
// one entry for this id, newest first. If b returns to a log of a, b, c, the result is b, a, c.
QCoro::Task<> AppConfig::addRemoteLog(QString remoteId, QString name)
{
    const std::string id = remoteId.toStdString();
    Json kept = Json::array();
    Json entry = Json::object();
    entry["id"] = id;
    entry["name"] = name.toStdString();
    entry["ts"] = Clock::current().nowMs();
    kept.push_back(entry);
    for (const Json &old : remoteLog) {
        const Json *oldId = jsonMember(old, "id");
        if (oldId && *oldId == Json(id))
            continue;
        // The new entry is already in kept and counts toward the limit, so it is the oldest
        // entries that fall out.
        if (kept.size() < kRemoteLogLimit)
            kept.push_back(old);
    }
    remoteLog = kept;
    co_await _store->setString(QStringLiteral("remoteLog"), jsonText(remoteLog));
    Q_EMIT changed();
}

// The stored set is a list of exceptions to "everything", where empty means all. With areas A, B
// and C, forbidding B turns the empty set into A and C; allowing B again covers all three and
// brings it back to empty.
QCoro::Task<> AppConfig::setAgentAreaAllowed(QString area, bool allowed, QStringList allAreas)
{
    if (!allowed && agentAllowedAreas.isEmpty())
        agentAllowedAreas = allAreas; // "every area" made explicit before one is taken out
    if (allowed) {
        // An empty set already allows every area; adding one name to it would forbid all others.
        if (!agentAllowedAreas.isEmpty())
            insertUnique(agentAllowedAreas, area);
    } else {
        agentAllowedAreas.removeAll(area);
    }
    // Folding a complete list back to empty lets areas added to the layout later be allowed as
    // well.
    if (!agentAllowedAreas.isEmpty() && std::all_of(allAreas.cbegin(), allAreas.cend(), [&](const QString &a) {
            return agentAllowedAreas.contains(a);
        }))
        agentAllowedAreas.clear();
    agentAllowedAreas.removeDuplicates();
    co_await _store->setString(QStringLiteral("agentAllowedAreas"), jsonText(textArray(agentAllowedAreas)));
    Q_EMIT changed();
}

// The new token counts in memory before it is stored.
QCoro::Task<> AppConfig::resetAgentToken()
{
    agentToken = _newAgentToken();
    co_await _store->setString(QStringLiteral("agentToken"), agentToken);
    Q_EMIT changed();
}

// Code and expiry belong together and are set in memory before either is written.
QCoro::Task<> AppConfig::newAgentPairCode()
{
    agentPairCode = _newControlCode();
    // The code is valid for 600 seconds, counted in milliseconds: made at 1000000, it expires at
    // 1600000.
    agentPairExpires = Clock::current().nowMs() + 600 * 1000;
    co_await _store->setString(QStringLiteral("agentPairCode"), agentPairCode);
    co_await _store->setInt(QStringLiteral("agentPairExpires"), agentPairExpires);
    Q_EMIT changed();
}

// Cleared in memory first, so the code is already gone for readers while the store is still being
// updated. Removing the keys makes load read an empty code and an expiry of 0.
QCoro::Task<> AppConfig::consumeAgentPairCode()
{
    agentPairCode.clear();
    agentPairExpires = 0;
    co_await _store->remove(QStringLiteral("agentPairCode"));
    co_await _store->remove(QStringLiteral("agentPairExpires"));
    Q_EMIT changed();
}

// Emits nothing, which lets the repairs in load write without an early signal. Callers that need
// one use saveContents.
QCoro::Task<> AppConfig::_writeContents()
{
    return _store->setString(QStringLiteral("contents"), jsonText(contents));
}

QCoro::Task<> AppConfig::saveContents()
{
    co_await _writeContents();
    Q_EMIT changed();
}

// Parameters have a key of their own; changing both maps takes this call and saveContents.
QCoro::Task<> AppConfig::saveContentParams()
{
    co_await _store->setString(QStringLiteral("contentParams"), jsonText(contentParams));
    Q_EMIT changed();
}

QCoro::Task<> AppConfig::saveLayoutObject(AreaLayout value)
{
    // Current at once: a second change made while this one is written builds on it.
    layout = value;
    // Encodes the value passed in, not the field, which another call may replace during the wait.
    co_await _store->setString(QStringLiteral("layout"), value.encode());
    Q_EMIT changed();
}

// Must agree with setAgentAreaAllowed on the empty set, which permits every area, including names
// not in the layout.
bool AppConfig::agentAreaAllowed(const QString &area) const
{
    return agentAllowedAreas.isEmpty() || agentAllowedAreas.contains(area);
}

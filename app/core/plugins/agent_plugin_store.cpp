/*
 * Stores each plugin draft as a folder: a manifest, one file for each source, and snapshots named
 * by content hash. create(), update() and rollback() build a whole record and give it to _save(),
 * which validates, hashes and writes it; _readRecord() joins manifest and sources again.
 * versionHash names the current content, while reviewedHash and cloudHash repeat it for content
 * that was reviewed or synced, so comparing them shows what is out of date. Folder names must pass
 * isSlug(), and checkInside() refuses paths that resolve outside the store.
 */
#include "core/plugins/agent_plugin_store.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringDecoder>

#include <algorithm>
#include <cmath>

#include "base/app_paths.h"
#include "base/clock.h"
#include "base/failure.h"
#include "base/run_log.h"
#include "core/plugins/agent_plugin_metadata.h"
#include "platform/atomic_file.h"
#include "platform/secure_random.h"

namespace {

// Each word is both a record member and, with ".html" added, a file name. manifestOf() takes these
// members out and _readRecord() puts them back, so the two must work from the same list.
const char *const kSources[] = {"display", "panel", "remote"};

// Every save writes this to AGENT.md under the plugin's title, so changes made to that file by
// hand do not last.
const QString kGuide = QStringLiteral(
    "This is a local Glimmerpane custom plugin draft. The user can inspect and edit every file.\n"
    "\n"
    "- plugin.json: metadata, permissions, version hash and cloud sync state\n"
    "- display.html: HTML fragment rendered in a display area\n"
    "- panel.html: optional settings fragment; read and update DATA\n"
    "- remote.html: optional standalone remote page\n"
    "- versions/: content-addressed local snapshots\n"
    "\n"
    "Read window.glimmerPane.data for parameters. Use GP.onCommand for plugin real-time commands. Declare "
    "network, media, speech, report and control capabilities in permissions. Describe Agent capabilities and "
    "every command parameter in data.agent (description, capabilities, vars, schemas, commands); "
    "plugin.describe returns this contract. Source changes clear the review mark; the user must review the "
    "current version before cloud sync.\n");

// The text form of a value: a text as it is, a number in decimal, null (or absent) as the empty text.
QString textOf(const Json *value)
{
    if (!value || value->is_null())
        return {};
    return textForm(*value);
}

QString textOf(const Json &record, const char *key)
{
    return textOf(jsonMember(record, key));
}

// A number truncated toward zero; null counts as 0.
qint64 orientOf(const Json &value)
{
    if (value.is_null())
        return 0;
    if (value.is_number_integer())
        return value.get<qint64>();
    // 2.9 gives 2 and -1.5 gives -1. Texts, booleans and numbers beyond the limit end in the error
    // below.
    if (value.is_number_float()) {
        const double real = std::trunc(value.get<double>());
        if (std::isfinite(real) && std::abs(real) < 9.0e15)
            return qint64(real);
    }
    throw ArgumentError(QStringLiteral("orient must be a number"));
}

// "data": a JSON object, kept as its compact text.
QString dataRule(const Json &value)
{
    // Null and the empty text both stand for "no data" and become an empty object.
    if (value.is_null() || (value.is_string() && value.get_ref<const std::string &>().empty()))
        return QStringLiteral("{}");
    // Parsed and written out again, so that texts differing only in white space are stored alike
    // and hash alike. Broken JSON is a FormatError; valid JSON that is no object, such as [1],
    // falls through to the ArgumentError.
    if (value.is_string()) {
        const std::string &text = value.get_ref<const std::string &>();
        Json parsed;
        try {
            parsed = Json::parse(text);
        } catch (const Json::exception &error) {
            throw FormatError(QString::fromUtf8(error.what()));
        }
        if (parsed.is_object())
            return jsonText(parsed);
    } else if (value.is_object()) {
        return jsonText(value);
    }
    throw ArgumentError(QStringLiteral("data must be a JSON object"));
}

// "permissions": a sorted list of known words without repeats.
Json permissionRule(const Json &value)
{
    if (value.is_null())
        return Json::array();
    if (!value.is_array())
        throw ArgumentError(QStringLiteral("permissions must be an array"));
    QStringList words;
    for (const Json &element : value)
        words.append(textOf(&element));
    // The list is part of the content hash. Without a fixed order, ["network","media"] and
    // ["media","network"] would count as different versions.
    words.removeDuplicates();
    std::sort(words.begin(), words.end());
    Json list = Json::array();
    for (const QString &word : std::as_const(words)) {
        // One unknown word refuses the whole list instead of being dropped.
        if (!AgentPluginStore::permissionWords().contains(word))
            throw ArgumentError(QStringLiteral("unknown permission"));
        list.push_back(word.toStdString());
    }
    return list;
}

// Compact JSON exactly as the content hash needs it: only the quotation mark, the backslash and the
// control characters are escaped, every other character is written as itself.
void appendHashText(QByteArray &out, const std::string &text)
{
    static const char hex[] = "0123456789abcdef";
    out.append('"');
    for (const char c : text) {
        // Where char is signed, the bytes of a non-ASCII character are negative and would pass the
        // test for control characters below.
        const auto byte = static_cast<unsigned char>(c);
        switch (byte) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\t': out.append("\\t"); break;
        case '\n': out.append("\\n"); break;
        case '\f': out.append("\\f"); break;
        case '\r': out.append("\\r"); break;
        default:
            if (byte < 0x20) {
                out.append("\\u00");
                out.append(hex[byte >> 4]);
                out.append(hex[byte & 0xf]);
            } else {
                out.append(c);
            }
        }
    }
    out.append('"');
}

// Goes down through lists and objects and writes no white space, since a different byte would give
// a different hash. Members come in the order in which the value iterates them.
void appendHashJson(QByteArray &out, const Json &value)
{
    if (value.is_string()) {
        appendHashText(out, value.get_ref<const std::string &>());
    } else if (value.is_array()) {
        out.append('[');
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it != value.begin())
                out.append(',');
            appendHashJson(out, *it);
        }
        out.append(']');
    } else if (value.is_object()) {
        out.append('{');
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it != value.begin())
                out.append(',');
            appendHashText(out, it.key());
            out.append(':');
            appendHashJson(out, it.value());
        }
        out.append('}');
    } else {
        out.append(jsonUtf8(value)); // null, booleans, numbers
    }
}

QString failurePath(const QString &path)
{
    return QStringLiteral("plugin path leaves the store folder: ") + path;
}

// Refuses a path that exists (or is a link) and resolves outside the folder `inside`.
void checkInside(const QString &inside, const QString &path)
{
    // A path that does not exist yet passes, as there is nothing to resolve. A link to a missing
    // target has to be asked for separately, because exists() follows links; its canonical path is
    // empty and it is refused.
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        return;
    const QString resolved = info.canonicalFilePath();
    // The slash matters: without it a neighbour such as "/x/store2" would pass as lying inside
    // "/x/store". The folder given must itself be canonical, as _rootPath() returns it.
    if (resolved.isEmpty() || !resolved.startsWith(inside + u'/'))
        throw StateError(failurePath(path));
}

// A file's text, or the empty text when it does not exist; the file must not lead out of the store.
QString readText(const QString &root, const QString &path)
{
    checkInside(root, path);
    QFile file(path);
    if (!file.exists())
        return {};
    if (!file.open(QIODevice::ReadOnly))
        throw Failure(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    const QByteArray bytes = file.readAll();
    // Stateless, so a character cut off at the end of the file counts as an error instead of being
    // kept for a next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The conversion to QString does the decoding, so hasError() says something only after this
    // line.
    QString text = decoder(bytes);
    if (decoder.hasError())
        throw FormatError(QStringLiteral("not valid UTF-8: ") + path);
    return text;
}

// Unlike readText(), a missing file is an error here.
Json parseObjectFile(const QString &root, const QString &path)
{
    checkInside(root, path);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw Failure(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    const std::optional<Json> value = parseJson(file.readAll());
    if (!value || !value->is_object())
        throw FormatError(QStringLiteral("not a JSON object: ") + path);
    return *value;
}

// Path and bytes are taken by value, since callers pass temporaries and the write suspends. The
// writer reports failure as a text, which becomes an exception here; an empty one means success.
QCoro::Task<> writeText(QString path, QByteArray bytes)
{
    const QString error = co_await writeFileAtomicallyOffLoop(path, bytes, 0644);
    if (!error.isEmpty())
        throw Failure(error);
}

// The record without its sources: what "plugin.json" holds.
Json manifestOf(const Json &record)
{
    Json manifest = record;
    for (const char *key : kSources)
        manifest.erase(key);
    return manifest;
}

bool hasIntegerTime(const Json &entry)
{
    const Json *time = jsonMember(entry, "localUpdatedAt");
    return time && time->is_number_integer();
}

// Newest first; entries without an integer time go last, in the order found.
void sortNewestFirst(std::vector<Json> &entries)
{
    // Two entries without a time compare as equal, and the stable sort then keeps their order. The
    // time is read only after aTimed is known to be true, when both entries have one.
    std::stable_sort(entries.begin(), entries.end(), [](const Json &a, const Json &b) {
        const bool aTimed = hasIntegerTime(a);
        const bool bTimed = hasIntegerTime(b);
        if (aTimed != bTimed)
            return aTimed;
        return aTimed && a["localUpdatedAt"].get<qint64>() > b["localUpdatedAt"].get<qint64>();
    });
}

Json toList(std::vector<Json> entries)
{
    Json list = Json::array();
    for (Json &entry : entries)
        list.push_back(std::move(entry));
    return list;
}

QString defaultSlug()
{
    // Four random bytes give eight hex digits, so the name has 14 characters and fits the slug
    // rule.
    return QStringLiteral("local_") + QString::fromLatin1(secureRandomBytes(4).toHex());
}

QString escapedTitle(QString title)
{
    return title.replace(u'<', QStringLiteral("&lt;")).replace(u'>', QStringLiteral("&gt;"));
}

} // namespace

AgentPluginStore::AgentPluginStore(QString rootPath) : _rootOverride(std::move(rootPath)) {}

bool AgentPluginStore::isSlug(const QString &name)
{
    // Neither a dot nor a slash is allowed, so a name cannot mean a parent folder or a nested
    // path.
    static const QRegularExpression rule(QStringLiteral("^[A-Za-z0-9_-]{3,40}$"));
    return rule.match(name).hasMatch();
}

const QStringList &AgentPluginStore::permissionWords()
{
    static const QStringList words{QStringLiteral("network"), QStringLiteral("media"), QStringLiteral("speech"),
                                   QStringLiteral("report"), QStringLiteral("control")};
    return words;
}

// Creates the folder when needed and returns its canonical path. The order counts:
// canonicalFilePath() is empty for a path that does not exist, and checkInside() compares against
// this result.
QString AgentPluginStore::_rootPath() const
{
    const QString path =
        _rootOverride.isEmpty() ? AppPaths::appSupportDir() + QStringLiteral("/agent_plugins") : _rootOverride;
    if (!QDir().mkpath(path))
        throw Failure(QStringLiteral("cannot create ") + path);
    return QFileInfo(path).canonicalFilePath();
}

// Checks the name and the place but not whether the folder exists, because create() uses it for
// new plugins too.
QString AgentPluginStore::_folder(const QString &name) const
{
    if (!isSlug(name))
        throw ArgumentError(QString::fromLatin1(kSlugMessage));
    const QString root = _rootPath();
    const QString folder = root + u'/' + name;
    checkInside(root, folder);
    return folder;
}

QCoro::Task<QString> AgentPluginStore::root() const
{
    co_return _rootPath();
}

QCoro::Task<QString> AgentPluginStore::directory(QString name) const
{
    co_return _folder(name);
}

Json AgentPluginStore::_readRecord(const QString &folder) const
{
    const QString root = _rootPath();
    const QString manifestPath = folder + QStringLiteral("/plugin.json");
    checkInside(root, manifestPath);
    // A folder without a manifest counts as no plugin, even when source files lie in it.
    if (!QFileInfo::exists(manifestPath))
        throw StateError(QStringLiteral("plugin not found"));
    Json record = parseObjectFile(root, manifestPath);
    // The sources come from their own files and replace members of the same name in the manifest;
    // a missing file reads as the empty text.
    for (const char *key : kSources)
        record[key] = readText(root, folder + u'/' + QLatin1String(key) + QStringLiteral(".html")).toStdString();
    return record;
}

QCoro::Task<Json> AgentPluginStore::list() const
{
    const QString root = _rootPath();
    std::vector<Json> summaries;
    // Links are left out, so a plugin folder that is only linked into the store is not listed.
    const QFileInfoList entries =
        QDir(root).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks | QDir::Hidden, QDir::Name);
    for (const QFileInfo &entry : entries) {
        // The try block is inside the loop, so one unreadable folder is skipped and the others are
        // still listed.
        try {
            const Json summary = pluginSummary(_readRecord(_folder(entry.fileName())));
            if (!hasIntegerTime(summary))
                RunLog::writeDev(
                    QStringLiteral("[PLUGIN] %1 has no valid localUpdatedAt; listed last").arg(entry.fileName()));
            summaries.push_back(summary);
        } catch (const std::exception &) {
            // Not a plugin: a name outside the rule, no manifest, a damaged manifest.
        }
    }
    sortNewestFirst(summaries);
    co_return toList(std::move(summaries));
}

QCoro::Task<Json> AgentPluginStore::read(QString name) const
{
    co_return _readRecord(_folder(name));
}

QCoro::Task<Json> AgentPluginStore::create(Json fields) const
{
    // Anything but an object is treated as no fields at all, which gives a draft made of defaults.
    if (!fields.is_object())
        fields = Json::object();
    const Json *named = jsonMember(fields, "name");
    // "name" wins over "slug" unless it is missing or null. An empty name still wins and leads to
    // a random slug.
    QString slug = textOf(named && !named->is_null() ? named : jsonMember(fields, "slug"));
    if (slug.isEmpty())
        slug = defaultSlug();
    const QString folder = _folder(slug);
    // exists() is false for a link whose target is missing, so links are tested as well; the name
    // counts as taken.
    if (QFileInfo(folder).exists() || QFileInfo(folder).isSymLink())
        throw StateError(QStringLiteral("plugin already exists"));

    QString title = textOf(fields, "title").trimmed();
    if (title.isEmpty())
        title = slug;
    // Without a display source, or with null, a small starter page is made from the title. An
    // empty text is kept as given, and validate() then refuses it.
    const Json *display = jsonMember(fields, "display");
    const QString displayText = display && !display->is_null()
                                    ? textForm(*display)
                                    : QStringLiteral("<div style=\"padding:24px;color:#fff\"><h2>")
                                          + escapedTitle(title)
                                          + QStringLiteral("</h2><p>Edit display.html to build your plugin.</p></div>");
    const Json *orient = jsonMember(fields, "orient");
    const Json *data = jsonMember(fields, "data");
    const Json *permissions = jsonMember(fields, "permissions");

    Json record = Json::object();
    record["name"] = slug.toStdString();
    record["slug"] = slug.toStdString();
    record["title"] = title.toStdString();
    record["abstract"] = textOf(fields, "abstract").toStdString();
    record["icon"] = textOf(fields, "icon").toStdString();
    record["orient"] = orient ? orientOf(*orient) : 0;
    record["display"] = displayText.toStdString();
    record["panel"] = textOf(fields, "panel").toStdString();
    record["remote"] = textOf(fields, "remote").toStdString();
    record["data"] = dataRule(data ? *data : Json()).toStdString();
    record["permissions"] = permissionRule(permissions ? *permissions : Json());
    record["local"] = true;
    record["official"] = false;
    // The values of a draft that was not synced: the empty cloudSlug makes pluginSummary() report
    // it as not synced, and the id of 0 is what the sync sends for it.
    record["cloudId"] = 0;
    record["cloudSlug"] = "";
    record["cloudVersion"] = 0;
    record["cloudHash"] = "";
    // A new draft starts without a review mark.
    record["reviewedHash"] = "";
    checkInside(_rootPath(), folder);
    Json saved;
    try {
        saved = co_await _save(folder, std::move(record));
    } catch (...) {
        // A half-written draft would hold the name ("already exists") while reading as "not found".
        QDir(folder).removeRecursively();
        throw;
    }
    co_return saved;
}

QCoro::Task<Json> AgentPluginStore::update(QString name, Json changes, bool review) const
{
    const QString folder = _folder(name);
    Json record = _readRecord(folder);
    if (!changes.is_object())
        changes = Json::object();
    // Lets a caller make sure it edits the version it has read. Without an expected hash the
    // changes apply to whatever is stored now.
    const QString expected = textOf(changes, "expectedHash");
    if (!expected.isEmpty() && expected != textOf(record, "versionHash"))
        throw StateError(QStringLiteral("plugin changed; read it again before updating"));
    // A missing key keeps the stored text, while a null that is present empties it. Hashes and
    // cloud fields are not taken from the changes.
    for (const char *key : {"title", "abstract", "icon", "display", "panel", "remote"})
        if (const Json *value = jsonMember(changes, key))
            record[key] = textOf(value).toStdString();
    if (const Json *orient = jsonMember(changes, "orient"))
        record["orient"] = orientOf(*orient);
    if (const Json *data = jsonMember(changes, "data"))
        record["data"] = dataRule(*data).toStdString();
    if (const Json *permissions = jsonMember(changes, "permissions"))
        record["permissions"] = permissionRule(*permissions);
    // Computed after the changes are in, over the same members that _save() hashes, so a reviewed
    // record ends with reviewedHash equal to versionHash. An update without review clears the mark
    // even when nothing has changed.
    record["reviewedHash"] = review ? _contentHash(record).toStdString() : std::string();
    Json saved = co_await _save(folder, std::move(record));
    co_return saved;
}

QCoro::Task<Json> AgentPluginStore::versions(QString name) const
{
    const QString root = _rootPath();
    const QString folder = _folder(name) + QStringLiteral("/versions");
    // The "versions" folder is checked on its own, since it could be a link even where the
    // plugin's folder is not.
    checkInside(root, folder);
    std::vector<Json> entries;
    const QFileInfoList files =
        QDir(folder).entryInfoList({QStringLiteral("*.json")}, QDir::Files | QDir::NoSymLinks | QDir::Hidden);
    for (const QFileInfo &file : files) {
        try {
            const Json snapshot = parseObjectFile(root, file.filePath());
            Json entry = Json::object();
            // Only these three members are returned, not the sources; one that the snapshot lacks
            // becomes null.
            for (const char *key : {"versionHash", "localUpdatedAt", "title"})
                entry[key] = snapshot.contains(key) ? snapshot[key] : Json();
            entries.push_back(std::move(entry));
        } catch (const std::exception &) {
            // A snapshot that cannot be read is no version.
        }
    }
    sortNewestFirst(entries);
    co_return toList(std::move(entries));
}

QCoro::Task<Json> AgentPluginStore::rollback(QString name, QString versionHash) const
{
    const QString folder = _folder(name);
    static const QRegularExpression hashRule(QStringLiteral("^[0-9a-f]{64}$"));
    // The form of a SHA-256 hash as _contentHash() writes it. The text becomes part of a path
    // below, so the rule also keeps separators out of it.
    if (!hashRule.match(versionHash).hasMatch())
        throw ArgumentError(QStringLiteral("invalid version hash"));
    const QString path = folder + QStringLiteral("/versions/") + versionHash + QStringLiteral(".json");
    if (!QFileInfo(path).isFile())
        throw StateError(QStringLiteral("version not found"));
    // A snapshot holds the whole record with its sources, so no source files have to be read here.
    Json record = parseObjectFile(_rootPath(), path);
    // The restored content has to be reviewed again before it can be synced.
    record["reviewedHash"] = "";
    // Saving gives the record a new time and writes the snapshot again under its hash, so the
    // restored version moves to the top of versions().
    Json saved = co_await _save(folder, std::move(record));
    co_return saved;
}

QCoro::Task<Json> AgentPluginStore::markSynced(QString name, qint64 cloudId, QString cloudSlug, qint64 cloudVersion,
                                               QString versionHash) const
{
    const QString folder = _folder(name);
    Json record = _readRecord(folder);
    // The caller passes the hash of what it uploaded. If the draft was saved with other content
    // meanwhile, recording the result would mark content as synced that was not sent.
    if (textOf(record, "versionHash") != versionHash)
        throw StateError(QStringLiteral("local plugin changed during sync"));
    if (textOf(record, "reviewedHash") != versionHash)
        throw StateError(QStringLiteral("review the current source before sync"));
    record["cloudId"] = cloudId;
    record["cloudSlug"] = cloudSlug.toStdString();
    record["cloudVersion"] = cloudVersion;
    record["cloudHash"] = versionHash.toStdString();
    // Only the manifest is written: the cloud fields are not part of the content hash and the
    // sources have not changed, so no new version arises and localUpdatedAt stays.
    co_await writeText(folder + QStringLiteral("/plugin.json"),
                       QByteArray::fromStdString(jsonUtf8(manifestOf(record))));
    co_return _readRecord(folder);
}

// Problems with texts and sizes come back as a message, empty when there is none, while bad data
// or permissions throw from their rules. Callers have to expect both.
QString AgentPluginStore::validate(const Json &record)
{
    const QString title = textOf(record, "title").trimmed();
    if (title.isEmpty())
        return QStringLiteral("title required");
    // Title and abstract are measured in UTF-16 units, the sources below in UTF-8 bytes, so a
    // character outside ASCII takes more than one byte of their limit.
    if (title.size() > 60)
        return QStringLiteral("title too long");
    if (textOf(record, "abstract").size() > 120)
        return QStringLiteral("abstract too long");
    if (textOf(record, "display").trimmed().isEmpty())
        return QStringLiteral("display source required");
    for (const char *key : kSources)
        if (textOf(record, key).toUtf8().size() > kMaxSourceBytes)
            return QLatin1String(key) + QStringLiteral(" source exceeds 512 KiB");
    const Json *data = jsonMember(record, "data");
    // Called only for its exception; the converted value is dropped, as is that of
    // permissionRule() below.
    dataRule(data ? *data : Json());
    const Json *permissions = jsonMember(record, "permissions");
    permissionRule(permissions ? *permissions : Json());
    return {};
}

QString AgentPluginStore::_contentHash(const Json &record)
{
    QByteArray canonical("{");
    bool first = true;
    // The order is part of the hash. Adding, removing or moving a key changes the hash of every
    // draft, and stored review and sync marks would no longer match once it is saved again. Times,
    // names and cloud fields stay out, so they do not make a new version.
    for (const char *key :
         {"title", "abstract", "icon", "orient", "display", "panel", "remote", "data", "permissions"}) {
        if (!first)
            canonical.append(',');
        first = false;
        appendHashText(canonical, key);
        canonical.append(':');
        const Json *value = jsonMember(record, key);
        // A missing member is hashed as null, which differs from an empty text.
        appendHashJson(canonical, value ? *value : Json());
    }
    canonical.append('}');
    return QString::fromLatin1(QCryptographicHash::hash(canonical, QCryptographicHash::Sha256).toHex());
}

Json AgentPluginStore::pluginSummary(const Json &record)
{
    // Treats a null member like a missing one, so the fallback covers both.
    const auto valueOr = [&record](const char *key, Json fallback) {
        const Json *value = jsonMember(record, key);
        return value && !value->is_null() ? *value : fallback;
    };
    const QString cloudSlug = textOf(record, "cloudSlug");
    const QString icon = textOf(record, "icon");
    const QString remote = textOf(record, "remote");
    const Json data = valueOr("data", Json());
    Json summary = Json::object();
    summary["id"] = valueOr("cloudId", 0);
    // Once the draft has a cloud slug that one is shown here, while "name" keeps the local slug,
    // which the store's own functions take.
    summary["slug"] = cloudSlug.isEmpty() ? valueOr("slug", "") : Json(cloudSlug.toStdString());
    summary["name"] = valueOr("slug", "");
    summary["title"] = valueOr("title", Json());
    summary["abstract"] = valueOr("abstract", Json());
    summary["icon"] = icon.isEmpty() ? Json() : Json{{"type", "text"}, {"value", icon.toStdString()}};
    summary["orient"] = valueOr("orient", Json());
    summary["has_panel"] = !textOf(record, "panel").isEmpty();
    summary["remote"] = remote.isEmpty() ? Json() : Json(remote.toStdString());
    // This is the version the cloud gave at the last sync, 0 before the first; the time of the
    // last local save is in localUpdatedAt.
    summary["update_time"] = valueOr("cloudVersion", 0);
    summary["local"] = true;
    summary["official"] = false;
    summary["versionHash"] = valueOr("versionHash", Json());
    summary["localUpdatedAt"] = valueOr("localUpdatedAt", Json());
    summary["permissions"] = valueOr("permissions", Json());
    summary["has_agent"] = AgentPluginMetadata::fromData(data).has_value();
    // True only while the current content is the one last synced. An edit makes it false, and
    // saving exactly the synced content again makes it true.
    summary["synced"] = !cloudSlug.isEmpty() && textOf(record, "cloudHash") == textOf(record, "versionHash");
    return summary;
}

QCoro::Task<Json> AgentPluginStore::_save(QString folder, Json record) const
{
    // Done before anything is written, so a refused record leaves the stored files as they were.
    const QString problem = validate(record);
    if (!problem.isEmpty())
        throw ArgumentError(problem);
    // Computed anew on each save, so a versionHash that came with the record, for example from a
    // snapshot, does not count.
    record["versionHash"] = _contentHash(record).toStdString();
    record["localUpdatedAt"] = Clock::current().nowMs();
    record["local"] = true;
    record["official"] = false;

    const QString root = _rootPath();
    // Checked before mkpath(), which would otherwise follow a link and create folders outside the
    // store.
    checkInside(root, folder);
    const QString versionsFolder = folder + QStringLiteral("/versions");
    checkInside(root, versionsFolder);
    if (!QDir().mkpath(versionsFolder))
        throw Failure(QStringLiteral("cannot create ") + versionsFolder);
    // The snapshot goes first and the manifest last: a save cut short leaves the manifest naming a
    // content whose snapshot is whole, and every file is either its old or its new self.
    const QString hash = textOf(record, "versionHash");
    // The file is named by the content, so saving the same content twice replaces one snapshot and
    // its time instead of adding a second.
    co_await writeText(versionsFolder + u'/' + hash + QStringLiteral(".json"),
                       QByteArray::fromStdString(jsonUtf8(record)));
    // Each source is written even when empty, so a panel that was cleared does not keep its old
    // file content.
    for (const char *key : kSources)
        co_await writeText(folder + u'/' + QLatin1String(key) + QStringLiteral(".html"), textOf(record, key).toUtf8());
    co_await writeText(folder + QStringLiteral("/AGENT.md"),
                       (QStringLiteral("# ") + textOf(record, "title") + QStringLiteral("\n\n") + kGuide).toUtf8());
    co_await writeText(folder + QStringLiteral("/plugin.json"),
                       QByteArray::fromStdString(jsonUtf8(manifestOf(record))));
    // The record as written, with its sources, new hash and time; it is not read back from disk.
    co_return record;
}

#pragma once
// The user's own plugin drafts on disk, under "agent_plugins" in the application support folder: one
// folder per plugin with its manifest, its three sources, a guide for agents and a snapshot of every
// saved content, named by the content's hash. Agents (through their queries) and the Console's plugin
// pages create, read, change, version and roll back drafts here without the cloud.
//
// Every operation fails by throwing a Failure whose text peers see. Names are slugs: 3 to 40 ASCII
// letters, digits, "_" or "-"; anything else is refused before the disk is touched, and no path of
// the store may lead out of its folder through a link.
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include "base/json.h"

class AgentPluginStore {
public:
    // The store in "agent_plugins" of the application support folder (read at each call), or in
    // rootPath when one is given.
    explicit AgentPluginStore(QString rootPath = {});

    // The store's folder, created with its parents when missing.
    QCoro::Task<QString> root() const;
    // A plugin's folder (the Console's "open folder" action), after the name check.
    QCoro::Task<QString> directory(QString name) const;

    // Plugin summaries (see pluginSummary), newest first. A folder that cannot be read is left out; a
    // record whose "localUpdatedAt" is not an integer is listed last.
    QCoro::Task<Json> list() const;
    // The full record: the manifest's keys, then "display", "panel" and "remote".
    QCoro::Task<Json> read(QString name) const;
    // Creates a plugin from the given fields ("name" or "slug", "title", "abstract", "icon", "orient",
    // "display", "panel", "remote", "data", "permissions"); the saved record.
    QCoro::Task<Json> create(Json fields) const;
    // Changes the given fields. A non-empty "expectedHash" must equal the current "versionHash".
    // review: the Console's editor saves what the user reviewed; agents never do.
    QCoro::Task<Json> update(QString name, Json changes, bool review = false) const;
    // {"versionHash","localUpdatedAt","title"} of every snapshot, newest first.
    QCoro::Task<Json> versions(QString name) const;
    // Saves an earlier snapshot as the current content (not reviewed).
    QCoro::Task<Json> rollback(QString name, QString versionHash) const;
    // Records a finished cloud sync of exactly versionHash; refused when the plugin changed or lost
    // its review meanwhile. The record as read again.
    QCoro::Task<Json> markSynced(QString name, qint64 cloudId, QString cloudSlug, qint64 cloudVersion,
                                 QString versionHash) const;

    // The first problem of a record ("title required", ...), or the empty text when it is valid; bad
    // data or permissions throw.
    static QString validate(const Json &record);
    // A record in the shape of a cloud catalog entry.
    static Json pluginSummary(const Json &record);
    // SHA-256 (64 lower-case hex digits) over the compact JSON of the nine content fields.
    static QString _contentHash(const Json &record);

    // The slug rule, and the message a name that breaks it fails with.
    static bool isSlug(const QString &name);
    static constexpr const char *kSlugMessage = "name must be 3-40 letters, numbers, _ or -";
    // The five permission words.
    static const QStringList &permissionWords();
    // Largest source accepted, in UTF-8 bytes.
    static constexpr qsizetype kMaxSourceBytes = 512 * 1024;

private:
    // The canonical store folder, created when missing.
    QString _rootPath() const;
    // The plugin's folder, after the name check; refused when a link leads it out of the store.
    QString _folder(const QString &name) const;
    Json _readRecord(const QString &folder) const;
    QCoro::Task<Json> _save(QString folder, Json record) const;

    QString _rootOverride;
};

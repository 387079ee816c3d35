#pragma once
// The Console's persistent settings. Fields are what readers use; only load() and the setters touch
// the preference store. Every change ends with changed(), delivered to listeners in the order in
// which they connected.
#include "core/layout/area_layout.h"
#include "base/json.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class PreferenceStore;

class AppConfig : public QObject {
    Q_OBJECT
public:
    // Defaults everywhere; the control code and the agent token start empty. Without a store the
    // process-wide one is used.
    explicit AppConfig(PreferenceStore *store = nullptr, QObject *parent = nullptr);

    AreaLayout layout = AreaLayout::defaultLayout();
    QString activeCode;
    bool restoreOnLaunch = false;
    bool reopenOnLaunch = false;
    QString orientation = QStringLiteral("system");
    QString locale = QStringLiteral("system");
    QString mode;
    QString brandName;
    QString speechLang;
    int speechVolume = 60;
    double speechRate = 1.0;
    int bgmVolume = 60;
    QString bgmDuck = QStringLiteral("20");
    QString controlCode;
    Json remoteLog = Json::array(); // objects {"id","name","ts"}, newest first, at most 50
    QStringList bannedRemotes;      // a set, in insertion order
    QString speechEngine;
    bool cacheEnabled = true;
    bool agentEnabled = false;
    // First port of the agent gateway's range of ten; a setting so that several screens (and tests) can
    // run side by side.
    int agentBasePort = 9770;
    // First ports of the discovery endpoint's and the LAN file host's ranges of ten (settings for the
    // same reason).
    int discoveryBasePort = 9756;
    int fileHostBasePort = 9757;
    // Agents connected to the gateway at once.
    int agentMaxClients = 32;
    QString agentToken;
    QString agentPairCode;
    qint64 agentPairExpires = 0;
    QStringList agentAllowedAreas;       // a set, in insertion order; empty: every area
    Json contents = Json::object();      // area name -> content object
    Json contentParams = Json::object(); // content type + "_" + area -> parameter object

    static constexpr int kRemoteLogLimit = 50;

    PreferenceStore &store() const { return *_store; }

    // Reads every setting once at start, fills in generated codes and runs the stored-content
    // migrations; notifies once at the end.
    QCoro::Task<> load();

    QCoro::Task<> saveLocale(QString value);
    QCoro::Task<> saveOrientation(QString value);
    QCoro::Task<> saveMode(QString value);
    QCoro::Task<> saveSpeechLang(QString value);
    QCoro::Task<> saveBgmDuck(QString value);
    QCoro::Task<> saveReopenOnLaunch(bool value);
    QCoro::Task<> saveRestoreOnLaunch(bool value);
    QCoro::Task<> saveSpeechEngine(QString value);
    QCoro::Task<> saveAgentEnabled(bool value);
    QCoro::Task<> saveCacheEnabled(bool value);
    QCoro::Task<> saveSpeechVolume(int value);
    QCoro::Task<> saveBgmVolume(int value);
    QCoro::Task<> saveSpeechRate(double value);
    // Empty (control code off) or exactly six digits; anything else returns false and changes nothing.
    QCoro::Task<bool> saveControlCode(QString value);
    QCoro::Task<> regenerateControlCode();
    QCoro::Task<> setRemoteBanned(QString remoteId, bool banned);
    QCoro::Task<> addRemoteLog(QString remoteId, QString name);
    QCoro::Task<> setAgentAreaAllowed(QString area, bool allowed, QStringList allAreas);
    QCoro::Task<> resetAgentToken();
    QCoro::Task<> newAgentPairCode();
    QCoro::Task<> consumeAgentPairCode();
    QCoro::Task<> saveContents();
    QCoro::Task<> saveContentParams();
    QCoro::Task<> saveLayoutObject(AreaLayout value);

    bool agentAreaAllowed(const QString &area) const;
    bool controlCodeEnabled() const { return !controlCode.isEmpty(); }

    static QString _newControlCode();
    static QString _newAgentToken();
    // Area name (or content key) -> object; anything unreadable gives an empty object.
    static Json _parseContents(const std::optional<QString> &text);

Q_SIGNALS:
    void changed();

private:
    // Writes under a stopwatch and logs "[CFG] persist <key> +<ms>ms" to the developer log.
    QCoro::Task<> _persist(QString key, std::function<QCoro::Task<>()> write);
    void _loadRemotes();
    void _loadAllowedAreas();
    QCoro::Task<> _writeContents();
    QCoro::Task<> _moveDefaultContent();
    QCoro::Task<> _migrateLoopbackContents();

    PreferenceStore *_store;
};

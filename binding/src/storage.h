#pragma once
// The binding's own small key-value store: flat text keys and text values, kept in a JSON file
// <data home>/Morvane/<name>/storage.json (file mode) or, without a name, in the Console's
// preference store. System values use keys "mv.sys.<key>", configuration values "mv.dev.<key>".
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>
#include <utility>
#include <vector>

// The Console's preference store as the binding sees it: text entries under keys. The Console
// installs its store once at start (MvStorage::usePreferenceStore); the binding only borrows it.
class MvPreferenceStore {
public:
    virtual ~MvPreferenceStore() = default;
    virtual QStringList keys() const = 0;
    // The text stored under the key; none when absent or not a text.
    virtual std::optional<QString> text(const QString &key) const = 0;
    // True once the value is stored.
    virtual QCoro::Task<bool> setText(const QString &key, const QString &value) = 0;
};

class MvStorage {
public:
    // The process's preference store; null (the default) leaves preference-store mode without a
    // store: reads give "" and writes false.
    static void usePreferenceStore(MvPreferenceStore *store);

    // The per-user data folder standing for the local application data folder:
    // $XDG_DATA_HOME, else ~/.local/share; "" when neither can be found.
    static QString localAppData();

    void setName(const QString &name) { _name = name; }
    const QString &name() const { return _name; }

    // Chooses the mode and loads the store; later calls do nothing.
    QCoro::Task<> init();

    QString readSys(const QString &key) const { return _read(QStringLiteral("mv.sys.") + key); }
    QCoro::Task<bool> writeSys(const QString &key, const QString &value);
    QCoro::Task<bool> writeDevice(const QString &key, const QString &value);

    // The storage file in file mode, "" otherwise.
    const QString &file() const { return _file; }

private:
    friend class MorvaneDevice; // reads the "mv.dev." values it hands to the library
    using KeyMap = std::vector<std::pair<QString, QString>>;

    bool _useFile() const { return !_name.isEmpty(); }
    QString _read(const QString &key) const;
    QCoro::Task<bool> _write(QString key, QString value);
    void _flush();
    static KeyMap _load(const QString &file, bool *damaged);

    QString _name;
    MvPreferenceStore *_preferences = nullptr;
    // File mode: every key and value in insertion order (the file keeps that order).
    std::optional<KeyMap> _keys;
    QString _file;
    // Set when the file on disk could not be read as an object: it is kept aside before the first
    // write replaces it.
    bool _damaged = false;
    // The last write of the file failed: the file lacks what the keys hold.
    bool _unsaved = false;
};

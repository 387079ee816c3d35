/*
 * Keeps text values in one of two backends that init() picks: an in-memory list mirrored to a JSON
 * file, or the borrowed preference store. Reads and writes test _keys first and _preferences
 * second, so before init() reads give "" and writes give false. The name has to be set before
 * init(), which builds the file path from it. In file mode a changed value sends the whole list
 * through _flush().
 */
#include "binding/src/storage.h"

#include "binding/src/internal/json_codec.h"
#include "binding/src/internal/private_file.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QtDebug>

#include <algorithm>

namespace {
// Shared by all storages of the process. init() copies the pointer, so a store installed later
// does not reach a storage that already chose its backend.
MvPreferenceStore *preferenceStore = nullptr;
}

void MvStorage::usePreferenceStore(MvPreferenceStore *store)
{
    preferenceStore = store;
}

QString MvStorage::localAppData()
{
    const QString data = qEnvironmentVariable("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored, as the XDG rules ask: with "data" there and
    // HOME=/home/u the result is /home/u/.local/share.
    if (!data.isEmpty() && QDir::isAbsolutePath(data))
        return QDir::cleanPath(data);
    const QString home = qEnvironmentVariable("HOME");
    if (!home.isEmpty())
        return QDir::cleanPath(home + QStringLiteral("/.local/share"));
    return QString();
}

QCoro::Task<> MvStorage::init()
{
    // Loading again would drop values whose file write failed and that live only in _keys.
    if (_preferences || _keys)
        co_return;
    const QString base = localAppData();
    // A name without a data folder also ends in preference-store mode, with _file left empty.
    if (_useFile() && !base.isEmpty()) {
        _file = base + QStringLiteral("/Morvane/") + _name + QStringLiteral("/storage.json");
        KeyMap loaded;
        if (QFileInfo::exists(_file)) {
            loaded = _load(_file, &_damaged);
        } else if (preferenceStore) {
            // First use: carry the values the preference store kept before this file existed.
            for (const QString &key : preferenceStore->keys()) {
                // The preference store also holds entries of others; only keys with the binding's
                // own prefix move over, and they keep it.
                if (!key.startsWith(QStringLiteral("mv.")))
                    continue;
                if (const std::optional<QString> value = preferenceStore->text(key))
                    loaded.emplace_back(key, *value);
            }
            if (!loaded.empty()) {
                // _flush() returns early while _keys is unset, so the list has to be in place
                // first.
                _keys = loaded;
                _flush();
            }
        }
        // Even an empty list is stored, because an engaged _keys is what marks file mode for
        // _read() and _write().
        if (!_keys)
            _keys = std::move(loaded);
        co_return;
    }
    _preferences = preferenceStore;
}

QCoro::Task<bool> MvStorage::writeSys(const QString &key, const QString &value)
{
    return _write(QStringLiteral("mv.sys.") + key, value);
}

QCoro::Task<bool> MvStorage::writeDevice(const QString &key, const QString &value)
{
    return _write(QStringLiteral("mv.dev.") + key, value);
}

// An absent key and a stored empty text both read as "".
QString MvStorage::_read(const QString &key) const
{
    if (_keys) {
        const auto it =
            std::find_if(_keys->begin(), _keys->end(), [&](const auto &entry) { return entry.first == key; });
        return it == _keys->end() ? QString() : it->second;
    }
    if (_preferences)
        return _preferences->text(key).value_or(QString());
    return QString();
}

// Key and value are taken by value so that the coroutine owns them across the co_await, after the
// caller's references may be gone.
QCoro::Task<bool> MvStorage::_write(QString key, QString value)
{
    if (_keys) {
        auto it = std::find_if(_keys->begin(), _keys->end(), [&](const auto &entry) { return entry.first == key; });
        // The file already holds it: a start that saves every value again costs no disk syncs.
        if (it != _keys->end() && it->second == value && !_unsaved)
            co_return true;
        if (it == _keys->end())
            _keys->emplace_back(key, std::move(value));
        else
            it->second = std::move(value);
        // Written before returning: a write that waited in a queue could be lost when the
        // storage goes away with the facade. A failed write stays in memory for the next one.
        _flush();
        // True here means the value is held in memory; whether the file has it too is recorded in
        // _unsaved.
        co_return true;
    }
    if (_preferences)
        co_return co_await _preferences->setText(key, value);
    co_return false;
}

void MvStorage::_flush()
{
    if (_file.isEmpty() || !_keys)
        return;
    // Raised before the early returns below, so a failed folder or rename also makes the next
    // _write() try again, even with an unchanged value.
    _unsaved = true;
    if (!mvbind::makePrivateFolders(QFileInfo(_file).absolutePath()))
        return;
    if (_damaged) {
        // The file on disk could not be read; keep it aside rather than overwrite what it held.
        const QString aside =
            _file + QStringLiteral(".damaged-") + QString::number(QDateTime::currentMSecsSinceEpoch());
        // On a failed rename _damaged stays set, and the next flush tries to move the file again
        // before writing.
        if (QFileInfo::exists(_file) && !QFile::rename(_file, aside)) {
            qWarning("binding storage: cannot keep the unreadable %s aside; not overwriting it", qPrintable(_file));
            return;
        }
        qWarning("binding storage: unreadable %s kept as %s", qPrintable(_file), qPrintable(aside));
        // Cleared once the old file is aside; otherwise the next flush would move the newly
        // written file away too.
        _damaged = false;
    }
    _unsaved = !mvbind::writePrivateFile(_file, mvbind::encodeTextObject(*_keys));
}

MvStorage::KeyMap MvStorage::_load(const QString &file, bool *damaged)
{
    KeyMap loaded;
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly)) {
        *damaged = true;
        return loaded;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(in.readAll(), &error);
    // Valid JSON with another root, such as [1], counts as damaged as well, since only an object
    // can hold the keys.
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        *damaged = true;
        return loaded;
    }
    const QJsonObject object = document.object();
    for (auto it = object.begin(); it != object.end(); ++it)
        loaded.emplace_back(it.key(), mvbind::jsonValueText(it.value()));
    return loaded;
}

#include "platform/preference_store.h"

#include "base/failure.h"
#include "base/run_log.h"
#include "base/signal_wait.h"
#include "base/app_paths.h"
#include "platform/atomic_file.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <cmath>

namespace {
const QString prefix = QStringLiteral("tessary.");
std::unique_ptr<PreferenceStore> processStore;
} // namespace

// Lives on the store's thread; does the file work so the event loop never waits for the disk.
class PreferenceWriter : public QObject {
    Q_OBJECT
public:
    void write(quint64 generation, const QString &path, const QByteArray &bytes)
    {
        QString error;
        if (!AppPaths::makePrivateDir(QFileInfo(path).absolutePath()))
            error = QStringLiteral("cannot create the folder of ") + path;
        else
            error = writeFileAtomically(path, bytes, 0600);
        Q_EMIT written(generation, error);
    }
Q_SIGNALS:
    void written(quint64 generation, const QString &error);
};

PreferenceStore::PreferenceStore(QString filePath, QObject *parent) : QObject(parent), _filePath(std::move(filePath))
{
    QFile file(_filePath);
    if (file.exists()) {
        QJsonParseError parseError{};
        const QByteArray bytes = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        const QJsonDocument doc = QJsonDocument::fromJson(bytes, &parseError);
        if (doc.isObject()) {
            const QJsonObject object = doc.object();
            for (auto it = object.begin(); it != object.end(); ++it)
                _values.insert(it.key(), it.value());
        } else {
            // Keep the damaged file for inspection instead of overwriting it with the next change.
            const QString aside = _filePath + QStringLiteral(".damaged");
            QFile::remove(aside);
            QFile::rename(_filePath, aside);
            RunLog::writeDev(QStringLiteral("[CFG] unreadable preferences moved to ") + aside);
        }
    }
    _writer = new PreferenceWriter;
    _writer->moveToThread(&_thread);
    connect(this, &PreferenceStore::_writeRequested, _writer, &PreferenceWriter::write, Qt::QueuedConnection);
    connect(_writer, &PreferenceWriter::written, this, &PreferenceStore::_onWritten, Qt::QueuedConnection);
    _thread.setObjectName(QStringLiteral("preferences"));
    _thread.start();
}

PreferenceStore::~PreferenceStore()
{
    // Writes still queued for the writer are dropped with its thread; the last state goes to disk here.
    _thread.quit();
    _thread.wait();
    // Deleted here, not by a deferred delete from its thread: the process-wide store goes after
    // the application, when no deferred delete is delivered any more.
    delete _writer;
    if (_generation > _written) {
        AppPaths::makePrivateDir(QFileInfo(_filePath).absolutePath());
        writeFileAtomically(_filePath, _snapshot(), 0600);
    }
}

QString PreferenceStore::defaultFilePath()
{
    return AppPaths::preferencesDir() + QStringLiteral("/ui_preferences.json");
}

PreferenceStore &PreferenceStore::instance()
{
    if (!processStore)
        processStore = std::make_unique<PreferenceStore>(defaultFilePath());
    return *processStore;
}

void PreferenceStore::resetInstance()
{
    processStore.reset();
}

bool PreferenceStore::contains(const QString &key) const
{
    return _values.contains(prefix + key);
}

QStringList PreferenceStore::keys() const
{
    QStringList keys;
    for (auto it = _values.begin(); it != _values.end(); ++it) {
        if (it.key().startsWith(prefix))
            keys << it.key().mid(prefix.size());
    }
    return keys;
}

std::optional<QString> PreferenceStore::getString(const QString &key) const
{
    const QJsonValue v = _values.value(prefix + key);
    return v.isString() ? std::optional<QString>(v.toString()) : std::nullopt;
}

std::optional<bool> PreferenceStore::getBool(const QString &key) const
{
    const QJsonValue v = _values.value(prefix + key);
    return v.isBool() ? std::optional<bool>(v.toBool()) : std::nullopt;
}

std::optional<qint64> PreferenceStore::getInt(const QString &key) const
{
    const QJsonValue v = _values.value(prefix + key);
    if (!v.isDouble())
        return std::nullopt;
    const double d = v.toDouble();
    // Integers are kept exactly up to 2^53; a fraction or anything beyond is not an integer.
    if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > 9007199254740992.0)
        return std::nullopt;
    return qint64(d);
}

std::optional<double> PreferenceStore::getDouble(const QString &key) const
{
    const QJsonValue v = _values.value(prefix + key);
    return v.isDouble() ? std::optional<double>(v.toDouble()) : std::nullopt;
}

QCoro::Task<> PreferenceStore::setString(const QString &key, const QString &value)
{
    return _change(key, value);
}
QCoro::Task<> PreferenceStore::setBool(const QString &key, bool value)
{
    return _change(key, value);
}
QCoro::Task<> PreferenceStore::setInt(const QString &key, qint64 value)
{
    return _change(key, double(value));
}
QCoro::Task<> PreferenceStore::setDouble(const QString &key, double value)
{
    return _change(key, value);
}
QCoro::Task<> PreferenceStore::remove(const QString &key)
{
    return _change(key, QJsonValue(QJsonValue::Undefined));
}

QByteArray PreferenceStore::_snapshot() const
{
    QJsonObject object;
    for (auto it = _values.begin(); it != _values.end(); ++it)
        object.insert(it.key(), it.value());
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QCoro::Task<> PreferenceStore::_change(const QString &key, const QJsonValue &value)
{
    if (value.isUndefined())
        _values.remove(prefix + key);
    else
        _values.insert(prefix + key, value);
    const quint64 mine = ++_generation;
    if (!_inFlight && !_writeScheduled) {
        // Begun on the loop's next turn: the changes of one step (an order's several keys) share a write,
        // which leaves after what the step sends.
        _writeScheduled = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                _writeScheduled = false;
                if (!_inFlight)
                    _startWrite();
            },
            Qt::QueuedConnection);
    }
    // The outcome is read from the store, not from the signal: several writes may end before this
    // coroutine runs again.
    for (;;) {
        if (_written >= mine)
            co_return;
        if (_failedGeneration >= mine)
            throw Failure(_failure);
        co_await SignalWait(-1).on(this, &PreferenceStore::writeEnded, 0);
    }
}

void PreferenceStore::_startWrite()
{
    _inFlight = _generation;
    Q_EMIT _writeRequested(_inFlight, _filePath, _snapshot());
}

void PreferenceStore::_onWritten(quint64 generation, const QString &error)
{
    _inFlight = 0;
    if (error.isEmpty()) {
        _written = std::max(_written, generation);
    } else {
        _failedGeneration = std::max(_failedGeneration, generation);
        _failure = error;
    }
    // Changes made while this write ran need one more.
    if (_generation > generation)
        _startWrite();
    Q_EMIT writeEnded(generation, error);
}

#include "preference_store.moc"

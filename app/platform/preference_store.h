#pragma once
// The Console's preference store: one JSON object in "ui_preferences.json", every key under the
// prefix "tessary.", values kept as text, boolean, integer or real.
//
// Reads come from an in-memory copy that changes at once. Every change rewrites the file whole,
// atomically and owner-only, on a writer thread, beginning on the loop's turn after the change;
// writes run one at a time and each one carries every change made before it started, so
// interleaved setters cannot lose each other's update.
// A setter's task completes once a write that holds its change is on disk.
#include <QJsonObject>
#include <QJsonValue>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThread>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class PreferenceWriter;

class PreferenceStore : public QObject {
    Q_OBJECT
public:
    // Opens the store kept in the given file; a missing file is an empty store.
    explicit PreferenceStore(QString filePath, QObject *parent = nullptr);
    // Waits for the writes under way and writes what is still pending.
    ~PreferenceStore() override;

    // The process-wide store at <config>/Morvane/Glimmerpane/ui_preferences.json.
    static PreferenceStore &instance();
    static QString defaultFilePath();
    // Closes the process-wide store (the next instance() opens it again from the current paths).
    static void resetInstance();

    QString filePath() const { return _filePath; }

    bool contains(const QString &key) const;
    // Every key held, without the file's prefix.
    QStringList keys() const;
    // Each getter gives none when the key is missing or holds a value of another kind.
    std::optional<QString> getString(const QString &key) const;
    std::optional<bool> getBool(const QString &key) const;
    std::optional<qint64> getInt(const QString &key) const;
    std::optional<double> getDouble(const QString &key) const;

    // Change the copy at once, then wait for the file. A failed write throws Failure.
    QCoro::Task<> setString(const QString &key, const QString &value);
    QCoro::Task<> setBool(const QString &key, bool value);
    QCoro::Task<> setInt(const QString &key, qint64 value);
    QCoro::Task<> setDouble(const QString &key, double value);
    QCoro::Task<> remove(const QString &key);

Q_SIGNALS:
    // A write that holds every change up to `generation` ended; `error` is empty on success.
    void writeEnded(quint64 generation, const QString &error);
    void _writeRequested(quint64 generation, const QString &path, const QByteArray &bytes);

private:
    QCoro::Task<> _change(const QString &key, const QJsonValue &value);
    void _startWrite();
    void _onWritten(quint64 generation, const QString &error);
    QByteArray _snapshot() const;

    QString _filePath;
    // Not a QJsonObject: its storage keeps the bytes of every replaced text until it is rebuilt,
    // hundreds of MB after a run of large content orders.
    QMap<QString, QJsonValue> _values; // keys with their prefix, as in the file
    quint64 _generation = 0;           // changes made so far
    quint64 _inFlight = 0;             // generation of the write under way, 0 when none
    bool _writeScheduled = false;      // a write begins on the loop's next turn
    quint64 _written = 0;              // highest generation a finished write held
    quint64 _failedGeneration = 0;     // highest generation a failed write held
    QString _failure;                  // that write's error
    QThread _thread;
    PreferenceWriter *_writer = nullptr;
};

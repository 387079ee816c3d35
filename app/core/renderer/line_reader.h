#pragma once
// Splits a byte stream into text lines: a line ends at LF, CR LF or CR, bytes may arrive in any
// pieces (a multi-byte character or a CR LF pair split across reads), and every line must be valid
// UTF-8. A line longer than the cap, or malformed UTF-8, puts the reader into its failed state:
// the peer is dropped, since nothing after it can be trusted to line up.
#include <QByteArray>
#include <QList>
#include <QString>

class LineReader {
public:
    static constexpr qsizetype defaultMaxLineBytes = 1 << 20;

    explicit LineReader(qsizetype maxLineBytes = defaultMaxLineBytes) : _maxLineBytes(maxLineBytes) {}

    // Takes the next bytes of the stream; returns the lines they complete, in order. Lines before a
    // failure in the same piece are still returned.
    QList<QString> feed(const QByteArray &bytes);
    // The stream ended: returns the last line when it had no line end.
    QList<QString> finish();

    bool failed() const { return !_error.isEmpty(); }
    const QString &error() const { return _error; }

private:
    bool takeLine(QList<QString> &out);

    qsizetype _maxLineBytes;
    QByteArray _pending;
    bool _afterCr = false;
    QString _error;
};

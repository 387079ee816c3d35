#include "core/renderer/line_reader.h"

#include <QStringDecoder>

QList<QString> LineReader::feed(const QByteArray &bytes)
{
    QList<QString> out;
    qsizetype i = 0;
    const qsizetype n = bytes.size();
    while (i < n && !failed()) {
        if (_afterCr) {
            // The LF of a CR LF whose CR already ended the line.
            _afterCr = false;
            if (bytes[i] == '\n') {
                ++i;
                continue;
            }
        }
        qsizetype end = i;
        while (end < n && bytes[end] != '\n' && bytes[end] != '\r')
            ++end;
        if (_pending.size() + (end - i) > _maxLineBytes) {
            _error = QStringLiteral("line longer than %1 bytes").arg(_maxLineBytes);
            _pending.clear();
            break;
        }
        _pending.append(bytes.constData() + i, end - i);
        if (end == n)
            break;
        _afterCr = bytes[end] == '\r';
        i = end + 1;
        takeLine(out);
    }
    return out;
}

QList<QString> LineReader::finish()
{
    QList<QString> out;
    if (!failed() && !_pending.isEmpty())
        takeLine(out);
    return out;
}

bool LineReader::takeLine(QList<QString> &out)
{
    // LF and CR never occur inside a multi-byte UTF-8 sequence, so a line's bytes decode on their own.
    // A byte order mark stays in the text (and then fails as JSON) rather than vanish unseen.
    QStringDecoder decoder(QStringConverter::Utf8,
                           QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    QString line = decoder.decode(_pending);
    _pending.clear();
    if (decoder.hasError()) {
        _error = QStringLiteral("malformed UTF-8");
        return false;
    }
    out.append(std::move(line));
    return true;
}

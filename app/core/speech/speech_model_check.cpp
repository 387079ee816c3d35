#include "core/speech/speech_model_check.h"

#include <QFile>
#include <QMap>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace {

// The model is a protocol buffer: top-level fields, each a key (field number and wire type) and a
// value. The metadata is field 14, repeated, each entry holding a key (1) and a value (2) text.
constexpr uint32_t kMetadataField = 14;

class Reader {
public:
    Reader(const uchar *data, qint64 size) : _at(data), _end(data + size) {}

    bool atEnd() const { return _at == _end; }

    std::optional<uint64_t> varint()
    {
        uint64_t value = 0;
        for (int shift = 0; shift < 64 && _at < _end; shift += 7) {
            const uchar byte = *_at++;
            value |= uint64_t(byte & 0x7f) << shift;
            if (!(byte & 0x80))
                return value;
        }
        return std::nullopt;
    }
    bool skip(uint64_t bytes)
    {
        if (bytes > uint64_t(_end - _at))
            return false;
        _at += bytes;
        return true;
    }
    // A length-delimited value, without copying it.
    std::optional<Reader> block()
    {
        const std::optional<uint64_t> length = varint();
        if (!length || *length > uint64_t(_end - _at))
            return std::nullopt;
        Reader inner(_at, qint64(*length));
        _at += *length;
        return inner;
    }
    QByteArray bytes() const { return QByteArray(reinterpret_cast<const char *>(_at), _end - _at); }

    // Skips one value of the wire type; false when it does not fit or the type is not one a model has.
    bool skipValue(uint32_t wireType)
    {
        switch (wireType) {
        case 0: return varint().has_value();
        case 1: return skip(8);
        case 2: return block().has_value();
        case 5: return skip(4);
        default: return false;
        }
    }

private:
    const uchar *_at;
    const uchar *_end;
};

// One metadata entry: its key and value, or nothing when it is malformed.
std::optional<std::pair<QByteArray, QByteArray>> entry(Reader reader)
{
    QByteArray key;
    QByteArray value;
    while (!reader.atEnd()) {
        const std::optional<uint64_t> tag = reader.varint();
        if (!tag)
            return std::nullopt;
        const uint32_t field = uint32_t(*tag >> 3);
        const uint32_t wireType = uint32_t(*tag & 7);
        if ((field == 1 || field == 2) && wireType == 2) {
            const std::optional<Reader> text = reader.block();
            if (!text)
                return std::nullopt;
            (field == 1 ? key : value) = text->bytes();
        } else if (!reader.skipValue(wireType)) {
            return std::nullopt;
        }
    }
    return std::pair{key, value};
}

// The whole file walked field by field: its metadata, or nothing when the file is not a whole model.
std::optional<QMap<QByteArray, QByteArray>> metadata(Reader reader)
{
    QMap<QByteArray, QByteArray> found;
    while (!reader.atEnd()) {
        const std::optional<uint64_t> tag = reader.varint();
        if (!tag || (*tag >> 3) == 0)
            return std::nullopt;
        const uint32_t field = uint32_t(*tag >> 3);
        const uint32_t wireType = uint32_t(*tag & 7);
        if (field == kMetadataField && wireType == 2) {
            const std::optional<Reader> block = reader.block();
            const auto pair = block ? entry(*block) : std::nullopt;
            if (!pair)
                return std::nullopt;
            found.insert(pair->first, pair->second);
        } else if (!reader.skipValue(wireType)) {
            return std::nullopt;
        }
    }
    return found;
}

bool positiveNumber(const QByteArray &text)
{
    bool ok = false;
    return text.toLongLong(&ok) > 0 && ok;
}

} // namespace

QString speechModelProblem(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot read the model file");
    const qint64 size = file.size();
    const uchar *data = size > 0 ? file.map(0, size) : nullptr;
    if (!data)
        return QStringLiteral("cannot read the model file");
    const std::optional<QMap<QByteArray, QByteArray>> found = metadata(Reader(data, size));
    file.unmap(const_cast<uchar *>(data));
    if (!found)
        return QStringLiteral("the model file is damaged");
    // The entries the library requires of a VITS model; the rest have defaults.
    QStringList missing;
    for (const char *key : {"sample_rate", "n_speakers", "language", "comment"}) {
        if (!found->contains(key))
            missing << QLatin1String(key);
    }
    if (!missing.isEmpty())
        return QStringLiteral("the model lacks ") + missing.join(QStringLiteral(", "));
    for (const char *key : {"sample_rate", "n_speakers"}) {
        if (!positiveNumber(found->value(key)))
            return QStringLiteral("the model's %1 is not a number").arg(QLatin1String(key));
    }
    return {};
}

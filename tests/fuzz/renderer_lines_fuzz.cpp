// Feeds renderer line bytes to the line reader in pieces chosen by the input, and checks that the
// lines and the failure do not depend on how the bytes were cut, that no line holds a line end or
// exceeds the cap, and that a line's text is exactly its bytes. Each line then goes through the
// JSON decoding the line server applies.
#include "base/json.h"
#include "core/renderer/line_reader.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr qsizetype cap = 64;

struct Result {
    QList<QString> lines;
    bool failed = false;
};

Result readAll(const QByteArray &bytes, const QByteArray &cuts)
{
    LineReader reader(cap);
    Result result;
    qsizetype at = 0;
    for (const char cut : cuts) {
        const qsizetype length = qMin(qsizetype(uint8_t(cut) % 16), bytes.size() - at);
        result.lines += reader.feed(bytes.mid(at, length));
        at += length;
    }
    result.lines += reader.feed(bytes.mid(at));
    result.lines += reader.finish();
    result.failed = reader.failed();
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // First byte: how many of the following bytes choose the cuts.
    const size_t cutCount = qMin(size_t(data[0]), size - 1);
    const QByteArray cuts(reinterpret_cast<const char *>(data + 1), qsizetype(cutCount));
    const QByteArray bytes(reinterpret_cast<const char *>(data + 1 + cutCount), qsizetype(size - 1 - cutCount));

    const Result whole = readAll(bytes, {});
    const Result pieces = readAll(bytes, cuts);
    if (whole.lines != pieces.lines || whole.failed != pieces.failed) {
        std::fprintf(stderr, "lines depend on how the stream was cut\n");
        std::abort();
    }
    for (const QString &line : whole.lines) {
        const QByteArray utf8 = line.toUtf8();
        if (utf8.contains('\n') || utf8.contains('\r') || utf8.size() > cap || !bytes.contains(utf8)) {
            std::fprintf(stderr, "bad line: %s\n", utf8.toHex().constData());
            std::abort();
        }
        (void)parseJson(utf8);
    }
    return 0;
}

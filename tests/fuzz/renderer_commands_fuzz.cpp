// Command lines from the Console into the renderer: the framing and JSON reading the renderer
// applies, then the decoding its window acts on. Checks that a move carries a usable rectangle,
// that every value that goes into a page script stands there as one JSON literal (nothing of it
// can end the literal and add script of its own), and that zoom stays within its bounds.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/renderer/line_reader.h"
#include "player/renderer_command.h"

namespace {

[[noreturn]] void fail(const char *what, const QString &detail)
{
    std::fprintf(stderr, "%s: %s\n", what, qPrintable(detail.left(2000)));
    std::abort();
}

// `script` must be prefix + one JSON value + suffix, and that value must read back as `value`.
void expectLiteral(const QString &script, const QString &prefix, const QString &suffix, const QJsonValue &value)
{
    if (!script.startsWith(prefix) || !script.endsWith(suffix))
        fail("script shape", script);
    const QString literal = script.mid(prefix.size(), script.size() - prefix.size() - suffix.size());
    const QJsonDocument back = QJsonDocument::fromJson(QByteArray("[") + literal.toUtf8() + "]");
    // A missing value stands as null.
    const QJsonValue expected = value.isUndefined() ? QJsonValue(QJsonValue::Null) : value;
    if (!back.isArray() || back.array().size() != 1 || back.array().at(0) != expected)
        fail("literal does not read back", script);
}

void checkScroll(const QString &script)
{
    // Only numbers and the two keep-as-is names may stand between the parentheses.
    const qsizetype open = script.indexOf(QLatin1Char('('));
    const QString inner = script.mid(open + 1, script.size() - open - 3);
    for (const QString &part : inner.split(QStringLiteral(", "))) {
        if (part == QStringLiteral("window.scrollX") || part == QStringLiteral("window.scrollY"))
            continue;
        bool ok = false;
        const double number = part.toDouble(&ok);
        if (!ok || !std::isfinite(number))
            fail("scroll argument", script);
    }
}

void check(const QJsonObject &message)
{
    const RendererCommand command = RendererCommand::fromMessage(message);
    switch (command.kind) {
    case RendererCommand::Kind::Move:
        if (command.rect.size() < 4 || !(command.rect[2] > 0) || !(command.rect[3] > 0))
            fail("unusable rectangle", QString::fromUtf8(QJsonDocument(message).toJson()));
        break;
    case RendererCommand::Kind::ReportResult: {
        const QString ok =
            message.value(QStringLiteral("ok")).toBool() ? QStringLiteral(", true);") : QStringLiteral(", false);");
        expectLiteral(command.script, QStringLiteral("window.__gpReportResult && window.__gpReportResult("), ok,
                      message.value(QStringLiteral("id")));
        break;
    }
    case RendererCommand::Kind::Display:
        for (const auto &cookie : command.display.cookies)
            if (cookie.first.isEmpty() || cookie.first.contains(';') || cookie.second.contains(';'))
                fail("cookie", QString::fromUtf8(cookie.first + "=" + cookie.second));
        break;
    case RendererCommand::Kind::Control: {
        const ControlAction &a = command.control;
        if (a.kind == ControlAction::Kind::Zoom) {
            for (const double current : {0.25, 1.0, 5.0}) {
                const double z = a.zoomFrom(current);
                if (!(z >= 0.25 && z <= 5.0))
                    fail("zoom out of bounds", QString::number(z));
            }
        } else if (a.kind == ControlAction::Kind::Scroll) {
            checkScroll(a.script);
        } else if (a.kind == ControlAction::Kind::Send) {
            expectLiteral(pageEventScript(a.value),
                          QStringLiteral("window.dispatchEvent(new CustomEvent('glimmerpane', {detail: "),
                          QStringLiteral("}));"), a.value);
        }
        break;
    }
    case RendererCommand::Kind::Env:
        if (command.env.contains(QStringLiteral("cmd")))
            fail("env keeps cmd", {});
        break;
    default: break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    LineReader reader;
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    QList<QString> lines = reader.feed(bytes);
    if (!reader.failed())
        lines += reader.finish();
    for (const QString &line : lines) {
        const QJsonDocument document = QJsonDocument::fromJson(line.toUtf8());
        if (document.isObject())
            check(document.object());
    }
    return 0;
}

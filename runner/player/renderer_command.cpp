/*
 * Turns the Console's JSON lines into plain values for the window. RendererCommand::fromMessage
 * picks the kind from "cmd" and passes the nested parts of a display or control line to
 * DisplayRequest and ControlAction. Scripts for the page are put together here as well, with their
 * values written as JSON or number literals. A kind starts as Ignored and changes only when a
 * branch accepts the message.
 */
#include "player/renderer_command.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>

#include <algorithm>
#include <cmath>

namespace {

// A number for a script: the page gets 0 for what JSON carried as out of range.
QString scriptNumber(double value)
{
    // QString::number() ignores the user's locale, so the decimal mark is a point, as a script
    // needs. The shortest form still reads back as the same double: 0.1 stays "0.1".
    return QString::number(std::isfinite(value) ? value : 0.0, 'g', QLocale::FloatingPointShortest);
}

} // namespace

// QJsonDocument holds just an object or an array at its top, so other values take the way round
// below. A missing value comes out as null, which is what a display without "vars" gives its page.
QByteArray compactJson(const QJsonValue &value)
{
    if (value.isObject())
        return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    if (value.isArray())
        return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    // Scalars: wrap in an array and strip the brackets.
    QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    // The string "a" was written as ["a"]; without its first and last character it is "a" again,
    // quotes included.
    return text.mid(1, text.size() - 2);
}

QString pageEventScript(const QJsonValue &detail)
{
    return QStringLiteral("window.dispatchEvent(new CustomEvent('glimmerpane', {detail: %1}));")
        .arg(QString::fromUtf8(compactJson(detail)));
}

DisplayRequest DisplayRequest::fromSpec(const QJsonObject &spec)
{
    DisplayRequest r;
    r.url = QUrl(spec.value(QStringLiteral("url")).toString());
    r.vars = spec.value(QStringLiteral("vars"));
    // Upper or lower case does not matter; a missing method, or one other than POST, means GET.
    r.post = spec.value(QStringLiteral("method")).toString(QStringLiteral("GET")).toUpper() == QStringLiteral("POST");
    // A "data" member that is present but empty gives an empty body, which differs from none:
    // having a body at all keeps the display from being swapped in place.
    if (spec.contains(QStringLiteral("data")))
        r.postData = spec.value(QStringLiteral("data")).toString().toUtf8();
    const QJsonObject headers = spec.value(QStringLiteral("header")).toObject();
    for (auto it = headers.begin(); it != headers.end(); ++it)
        r.headers.append({it.key().toUtf8(), it.value().toString().toUtf8()});
    const QString cookies = spec.value(QStringLiteral("cookie")).toString();
    for (const QString &pair : cookies.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        // Splits at the first '=', so "b=x=y" gives the name b and the value "x=y". A pair without
        // '=' is dropped.
        const qsizetype eq = pair.indexOf(QLatin1Char('='));
        if (eq <= 0)
            continue;
        const QByteArray name = pair.left(eq).trimmed().toUtf8();
        // In "a=1; =z" the second pair begins with a space, so its '=' is at 1 and the name turns
        // out empty only after trimming.
        if (!name.isEmpty())
            r.cookies.append({name, pair.mid(eq + 1).trimmed().toUtf8()});
    }
    return r;
}

// An unknown action, or a zoom without a finite number, stays Ignored, and the window then leaves
// a swap under way alone.
ControlAction ControlAction::fromMessage(const QJsonObject &message)
{
    ControlAction a;
    const QString action = message.value(QStringLiteral("action")).toString();
    const QJsonValue value = message.value(QStringLiteral("value"));
    a.delta = message.value(QStringLiteral("delta")).toBool();
    if (action == QStringLiteral("refresh")) {
        a.kind = Kind::Refresh;
    } else if (action == QStringLiteral("back")) {
        a.kind = Kind::Back;
    } else if (action == QStringLiteral("forward")) {
        a.kind = Kind::Forward;
    } else if (action == QStringLiteral("reset")) {
        a.kind = Kind::Reset;
    } else if (action == QStringLiteral("zoom") && value.isDouble() && std::isfinite(value.toDouble())) {
        a.kind = Kind::Zoom;
        a.zoom = value.toDouble();
    } else if (action == QStringLiteral("scroll") || action == QStringLiteral("scroll_x")
               || action == QStringLiteral("scroll_y")) {
        double x = 0, y = 0;
        if (action == QStringLiteral("scroll")) {
            // A value that is no array gives an empty one, and reading past its end gives 0, so
            // missing coordinates count as 0.
            const QJsonArray xy = value.toArray();
            x = xy.at(0).toDouble();
            y = xy.at(1).toDouble();
        } else if (action == QStringLiteral("scroll_x")) {
            x = value.toDouble();
        } else {
            y = value.toDouble();
        }
        // An absolute scroll along one axis keeps the other where the page has it. For scroll_x
        // with 300 the script is window.scrollTo(300, window.scrollY); with delta it is
        // window.scrollBy(300, 0).
        const QString keepX = action == QStringLiteral("scroll_y") ? QStringLiteral("window.scrollX") : scriptNumber(x);
        const QString keepY = action == QStringLiteral("scroll_x") ? QStringLiteral("window.scrollY") : scriptNumber(y);
        a.kind = Kind::Scroll;
        a.script = a.delta ? QStringLiteral("window.scrollBy(%1, %2);").arg(scriptNumber(x), scriptNumber(y))
                           : QStringLiteral("window.scrollTo(%1, %2);").arg(keepX, keepY);
    } else if (action == QStringLiteral("send")) {
        a.kind = Kind::Send;
        a.value = value;
    } else if (action == QStringLiteral("clear")) {
        a.kind = Kind::Clear;
    }
    return a;
}

double ControlAction::zoomFrom(double current) const
{
    // The limits apply after the step is added: from 4 with a step of 1.5 the result is 5, not
    // 5.5.
    return std::clamp(delta ? current + zoom : zoom, 0.25, 5.0);
}

RendererCommand RendererCommand::fromMessage(const QJsonObject &message)
{
    RendererCommand c;
    const QString cmd = message.value(QStringLiteral("cmd")).toString();
    if (cmd == QStringLiteral("show") || cmd == QStringLiteral("restore")) {
        c.kind = Kind::Show;
    } else if (cmd == QStringLiteral("minimize")) {
        c.kind = Kind::Minimize;
    } else if (cmd == QStringLiteral("close")) {
        c.kind = Kind::Close;
    } else if (cmd == QStringLiteral("move")) {
        // An entry that is no number counts as 0, so [0, 0, "800", 600] has width 0 and the
        // command stays Ignored.
        for (const QJsonValue &v : message.value(QStringLiteral("rect")).toArray())
            c.rect.append(v.toDouble());
        if (c.rect.size() >= 4 && c.rect[2] > 0 && c.rect[3] > 0)
            c.kind = Kind::Move;
    } else if (cmd == QStringLiteral("display")) {
        c.kind = Kind::Display;
        c.display = DisplayRequest::fromSpec(message.value(QStringLiteral("spec")).toObject());
    } else if (cmd == QStringLiteral("control")) {
        c.kind = Kind::Control;
        c.control = ControlAction::fromMessage(message);
    } else if (cmd == QStringLiteral("env")) {
        c.kind = Kind::Env;
        c.env = message;
        c.env.remove(QStringLiteral("cmd"));
    } else if (cmd == QStringLiteral("cache")) {
        c.kind = Kind::Cache;
        // A missing or non-boolean "enabled" turns the cache off.
        c.cacheEnabled = message.value(QStringLiteral("enabled")).toBool();
    } else if (cmd == QStringLiteral("title")) {
        c.kind = Kind::Title;
        c.title = message.value(QStringLiteral("title")).toString();
    } else if (cmd == QStringLiteral("report_result")) {
        c.kind = Kind::ReportResult;
        // The test before the call lets a document without the function pass over the script
        // instead of raising an error. For id 7 and ok true the call is window.__gpReportResult(7,
        // true).
        c.script =
            QStringLiteral("window.__gpReportResult && window.__gpReportResult(%1, %2);")
                .arg(QString::fromUtf8(compactJson(message.value(QStringLiteral("id")))),
                     message.value(QStringLiteral("ok")).toBool() ? QStringLiteral("true") : QStringLiteral("false"));
    }
    return c;
}

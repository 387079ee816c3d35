#pragma once
// The Console's command lines as the renderer window carries them out, decoded apart from the
// window: which command, its values, and the scripts it runs in the page. Every member of a line
// is read here; the window only acts.
#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <optional>

// A JSON value as compact text (scalars too): a literal that stands as it is in a script.
QByteArray compactJson(const QJsonValue &value);
// The script that hands `detail` to the page as a "glimmerpane" event.
QString pageEventScript(const QJsonValue &detail);

// The page load of a "display" command.
struct DisplayRequest {
    QUrl url;
    bool post = false;
    std::optional<QByteArray> postData;
    QList<QPair<QByteArray, QByteArray>> headers;
    QList<QPair<QByteArray, QByteArray>> cookies; // names never empty
    QJsonValue vars;

    static DisplayRequest fromSpec(const QJsonObject &spec);
};

// A "control" command.
struct ControlAction {
    enum class Kind { Ignored, Refresh, Back, Forward, Reset, Zoom, Scroll, Send, Clear };
    Kind kind = Kind::Ignored;
    double zoom = 1; // Zoom: the factor asked for, or the step when `delta`
    bool delta = false;
    QString script;   // Scroll: the page script
    QJsonValue value; // Send: what the page receives

    static ControlAction fromMessage(const QJsonObject &message);
    // Zoom: the factor to set, from the current one, within 0.25 .. 5.
    double zoomFrom(double current) const;
};

struct RendererCommand {
    enum class Kind { Ignored, Show, Minimize, Close, Move, Display, Control, Env, Cache, Title, ReportResult };
    Kind kind = Kind::Ignored;
    QList<double> rect;     // Move: top, left, width, height (width and height above 0)
    DisplayRequest display; // Display
    ControlAction control;  // Control
    QJsonObject env;        // Env: the line without "cmd"
    bool cacheEnabled = false;
    QString title;  // Title
    QString script; // ReportResult: the page script

    static RendererCommand fromMessage(const QJsonObject &message);
};

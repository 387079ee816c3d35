/*
 * Fills one script template with the channel library, the language and two JSON texts. In the
 * page, calls made before the web channel connects wait in a list and are sent in order once
 * gpBridge is there. A report gets a number, and its promise resolves when window.__gpReportResult
 * is called with that number.
 */
#include "player/page_bridge.h"

#include <QFile>

// One arg() call fills all four places in a single pass, so a "%2" inside the JSON stays as it is.
QString PageBridge::bootstrapScript(const QString &lang, const QByteArray &varsJson, const QByteArray &envJson)
{
    // Read from the Qt resource on the first call and kept for later ones.
    static const QString channel = [] {
        QFile channelScript(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
        channelScript.open(QIODevice::ReadOnly);
        return QString::fromUtf8(channelScript.readAll());
    }();
    // The JSON texts are valid script literals as they stand; this is not inside an HTML element.
    return QStringLiteral(R"JS((function () {
%1
var bridge = null, waiting = [], pending = {}, nextId = 0;
function call(name, args) { if (bridge) bridge[name].apply(bridge, args); else waiting.push([name, args]); }
function value(v) { return v === undefined ? null : v; }
window.glimmerPane = { lang: %2, data: %3, env: %4 };
window.GP = {
  report: function (data) {
    var id = ++nextId;
    return new Promise(function (resolve) { pending[id] = resolve; call('report', [id, value(data)]); });
  },
  custom: function (data) { call('custom', [value(data)]); },
  cacheDelete: function (resources) { call('cacheDelete', [value(resources)]); },
  restoreConsole: function () { call('restoreConsole', []); }
};
window.__gpReportResult = function (id, ok) { var r = pending[id]; delete pending[id]; if (r) r(ok); };
if (window.qt && qt.webChannelTransport)
  new QWebChannel(qt.webChannelTransport, function (ch) {
    bridge = ch.objects.gpBridge;
    waiting.forEach(function (c) { bridge[c[0]].apply(bridge, c[1]); });
    waiting = [];
  });
})();)JS")
        .arg(channel, QString::fromUtf8(lang == QStringLiteral("zh") ? "\"zh\"" : "\"en\""),
             QString::fromUtf8(varsJson.isEmpty() ? QByteArray("null") : varsJson),
             QString::fromUtf8(envJson.isEmpty() ? QByteArray("{}") : envJson));
}

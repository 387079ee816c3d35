/*
 * Plays media in a web page without a view and exchanges script texts and event words with it.
 * create() prepares the web channel and the injected script, loads the fixed player document and
 * hands the page over only after a good load. From then on run() evaluates calls such as bgmLoad()
 * and returns their value. The other way, the element's events pass through window.__bgmReport and
 * the channel to BgmEventHandler, and leave as the bgmEvent signal.
 */
#include "core/music/bgm_page.h"

#include <QFile>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include <memory>

#include "base/failure.h"
#include "base/signal_wait.h"
#include "platform/webview_env.h"

namespace {

// Carries one script result from the engine's callback to the waiting coroutine.
class ScriptResult : public QObject {
    Q_OBJECT
public:
    QVariant value;
signals:
    void arrived();
};

// Puts Qt's channel client in front of the glue that needs it. The channel connects
// asynchronously, so words reported before that are held in "waiting" and sent on once the host
// object is there.
QString channelScript()
{
    QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    file.open(QIODevice::ReadOnly);
    return QString::fromUtf8(file.readAll()) + QStringLiteral(R"JS(
(function () {
  var host = null, waiting = [];
  window.__bgmReport = function (word) { if (host) host.bgmEvent(word); else waiting.push(word); };
  if (window.qt && qt.webChannelTransport)
    new QWebChannel(qt.webChannelTransport, function (ch) {
      host = ch.objects.bgmHost;
      waiting.forEach(function (w) { host.bgmEvent(w); });
      waiting = [];
    });
})();)JS");
}

} // namespace

void BgmEventHandler::bgmEvent(const QVariant &word)
{
    // A script can pass a value of any type; one that is not a string becomes the empty text,
    // which Bgm ignores.
    emit received(word.typeId() == QMetaType::QString ? word.toString() : QString());
}

// bgmStopCur() takes the src attribute away, and the error listener reports only while one is set,
// so emptying the player does not count as a failed track. Rejected play() promises are swallowed;
// a source that cannot be loaded is reported by the error event.
QString BgmPage::playerHtml()
{
    return QStringLiteral(R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>bgm</title></head>
<body style="margin:0;background:#000">
<video id="bgm" playsinline style="display:none"></video>
<script>
var el = document.getElementById('bgm');
el.addEventListener('ended', function () { window.__bgmReport('ended'); });
el.addEventListener('error', function () { if (el.getAttribute('src')) window.__bgmReport('error'); });
function bgmLoad(u) { el.src = u; var p = el.play(); if (p && p.catch) p.catch(function () {}); }
function bgmPlay() { var p = el.play(); if (p && p.catch) p.catch(function () {}); }
function bgmPause() { el.pause(); }
function bgmStopCur() { el.pause(); el.removeAttribute('src'); el.load(); }
function bgmSetVolume(v) { el.volume = v; }
function bgmSeek(s, d) { el.currentTime = Math.max(0, d ? el.currentTime + s : s); }
</script>
</body></html>
)HTML");
}

BgmPage::BgmPage(QObject *parent) : QObject(parent) {}

QCoro::Task<BgmPage *> BgmPage::create(QObject *parent, int loadTimeoutMs)
{
    co_await initWebViewEnv();
    if (!sharedWebViewEnvironment)
        throw StateError(QStringLiteral("bgm webview unavailable"));
    // Held without a parent until the load has succeeded, so the throw below frees the page
    // together with its channel and handler, which are its children.
    auto owned = std::unique_ptr<BgmPage>(new BgmPage(nullptr));
    BgmPage *self = owned.get();
    self->_page = new QWebEnginePage(sharedWebViewEnvironment, self);
    auto *handler = new BgmEventHandler(self);
    connect(handler, &BgmEventHandler::received, self, &BgmPage::bgmEvent);
    self->_channel = new QWebChannel(self);
    self->_channel->registerObject(QStringLiteral("bgmHost"), handler);
    self->_page->setWebChannel(self->_channel);
    QWebEngineScript bootstrap;
    bootstrap.setName(QStringLiteral("bgm-host"));
    // The script must run before the document's own, and in the same world: an isolated world
    // would keep window.__bgmReport out of the player's sight.
    bootstrap.setInjectionPoint(QWebEngineScript::DocumentCreation);
    bootstrap.setWorldId(QWebEngineScript::MainWorld);
    bootstrap.setSourceCode(channelScript());
    self->_page->scripts().insert(bootstrap);

    bool loaded = false;
    // The lambda writes to the local "loaded" by reference, so deleting this context object right
    // after the wait cuts the connection before that variable goes. It is connected ahead of the
    // wait, so the flag is set when the coroutine resumes.
    auto *done = new QObject(self);
    connect(self->_page, &QWebEnginePage::loadFinished, done, [&loaded](bool ok) { loaded = ok; });
    self->_page->setHtml(playerHtml());
    const int woke = co_await SignalWait(loadTimeoutMs).on(self->_page, &QWebEnginePage::loadFinished, 1);
    delete done;
    // loadFinished also arrives for a failed load, hence the second test.
    if (woke == SignalWait::TimedOut || !loaded)
        throw StateError(QStringLiteral("bgm webview unavailable"));
    owned.release()->setParent(parent);
    co_return self;
}

QCoro::Task<QVariant> BgmPage::run(QString script)
{
    // The engine may answer after the wait has ended; the pointer is null by then and the answer
    // is dropped.
    QPointer<ScriptResult> result = new ScriptResult;
    result->setParent(this);
    _page->runJavaScript(script, [result](const QVariant &value) {
        if (!result)
            return;
        result->value = value;
        emit result->arrived();
    });
    // A page that goes takes its result object along: the wait ends then, not at its time limit.
    const int woke = co_await SignalWait(10000)
                         .on(result.data(), &ScriptResult::arrived, 1)
                         .on(result.data(), &QObject::destroyed, 2);
    // Taken before the delete; when the page went away the result object is gone and the value
    // stays empty.
    const QVariant value = result ? result->value : QVariant();
    delete result.data();
    if (woke == SignalWait::TimedOut)
        throw Failure(QStringLiteral("script timed out: ") + script.left(40));
    if (woke == 2)
        throw Failure(QStringLiteral("page closed before the script answered: ") + script.left(40));
    co_return value;
}

#include "bgm_page.moc"

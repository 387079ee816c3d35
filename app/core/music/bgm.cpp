/*
 * Feeds a queue of media addresses to one hidden player page, created when the first item starts.
 * play() appends and _next() loads the head item. The page's "ended" or "error" word then reaches
 * _onTrackDone(), which counts the repeats down and either calls _next() again or starts the retry
 * timer. stop(), clear() and each new _next() raise _run, so a _next() that comes back from a wait
 * with an older number gives up. Volume, pause and seek go straight to the page through _script(),
 * which does nothing while there is no page.
 */
#include "core/music/bgm.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QTimer>

#include <algorithm>

#include "base/failure.h"
#include "base/run_log.h"
#include "base/signal_wait.h"
#include "core/content/local_server.h"
#include "core/content/media_cache.h"
#include "core/music/bgm_page.h"

namespace {

// The text is put in a one-element JSON array and the brackets are cut off, which leaves a quoted
// and escaped script literal: a"b becomes "a\"b". A quotation mark or backslash in an address
// therefore cannot end the string early.
QString scriptString(const QString &text)
{
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

} // namespace

Bgm::Bgm(QObject *parent) : QObject(parent)
{
    _retry = new QTimer(this);
    _retry->setSingleShot(true);
    connect(_retry, &QTimer::timeout, this, [this] { _next(); });
}

bool Bgm::play(const QString &url, const std::optional<QString> &tag, int repeat, std::optional<int> volume)
{
    // An empty address or a full queue is refused without any change. A negative repeat becomes 1,
    // while 0 is kept as endless.
    if (url.isEmpty() || _queue.size() >= kQueueLimit)
        return false;
    _queue.append(BgmItem{url, tag, volume, repeat < 0 ? 1 : repeat});
    // Set before the loop runs, so further calls only append. _startScheduled keeps a single start
    // pending even when play(), clear() and play() follow each other within one turn of the loop.
    if (!_playing) {
        _playing = true;
        // Started from the loop, so the caller answers its order before the first start report.
        if (!std::exchange(_startScheduled, true))
            QTimer::singleShot(0, this, [this] {
                _startScheduled = false;
                // A clear() in between has reset _playing, and a running retry timer will call
                // _next() by itself.
                if (_playing && !_retry->isActive())
                    _next();
            });
    }
    return true;
}

void Bgm::stop()
{
    _retry->stop();
    // Makes a _next() that is still waiting for the page or the server return without loading its
    // item.
    ++_run;
    // The head goes whatever repeats it has left, and onDone is not called for it.
    if (!_queue.isEmpty())
        _queue.removeFirst();
    _failures = 0;
    _userPaused = false;
    // Sent before _next(), so it takes away the old source and not the one loaded next.
    _script(QStringLiteral("bgmStopCur()"));
    _next();
}

void Bgm::pause()
{
    if (_userPaused)
        return;
    _userPaused = true;
    _script(QStringLiteral("bgmPause()"));
}

void Bgm::resume()
{
    if (!_userPaused)
        return;
    _userPaused = false;
    _script(QStringLiteral("bgmPlay()"));
}

void Bgm::toggle()
{
    if (_userPaused)
        resume();
    else
        pause();
}

void Bgm::clear()
{
    _retry->stop();
    ++_run;
    _queue.clear();
    _failures = 0;
    _playing = false;
    _userPaused = false;
    _itemVolume.reset();
    _script(QStringLiteral("bgmStopCur()"));
}

void Bgm::seek(bool delta, double seconds)
{
    // Seventeen significant digits carry a double over unchanged; seek(true, -5) sends
    // bgmSeek(-5,true), a step back from the current position.
    _script(QStringLiteral("bgmSeek(%1,%2)")
                .arg(QString::number(seconds, 'g', 17), delta ? QStringLiteral("true") : QStringLiteral("false")));
}

void Bgm::setVolume(int volume)
{
    _volume = std::clamp(volume, 0, 100);
    _applyVolume();
}

void Bgm::setDuck(double factor)
{
    _duck = std::clamp(factor, 0.0, 1.0);
    // A factor of 0 pauses the element instead of playing it silently.
    if (_duck > 0) {
        if (_duckPaused) {
            _duckPaused = false;
            _script(QStringLiteral("bgmPlay()"));
        }
        _applyVolume();
        return;
    }
    // When the user has paused already, no ducking pause is recorded, so raising the factor later
    // does not start the music again.
    if (!_duckPaused && !_userPaused) {
        _duckPaused = true;
        _script(QStringLiteral("bgmPause()"));
    }
}

// An item volume of 150 with a factor of 0.5 gives "0.750"; without ducking the 1.5 is cut to
// "1.000".
QString Bgm::effectiveVolume() const
{
    // A media element takes 0..1 only: an item volume above 100 plays at full volume.
    const double value = std::clamp(_itemVolume.value_or(_volume) * _duck / 100.0, 0.0, 1.0);
    return QString::number(value, 'f', 3);
}

void Bgm::_applyVolume()
{
    _script(QStringLiteral("bgmSetVolume(") + effectiveVolume() + u')');
}

// The lambda captures nothing and takes page and text by value, because the coroutine frame
// outlives both this call and the lambda object.
void Bgm::_script(const QString &script)
{
    if (!_page)
        return;
    // Fire and forget: a failure here is logged by the page call itself only when awaited.
    [](QPointer<BgmPage> page, QString text) -> QCoro::Task<> {
        try {
            if (page)
                co_await page->run(text);
        } catch (const std::exception &) {
            RunLog::writeDev(QStringLiteral("[BGM] script failed: ") + failureText(std::current_exception()));
        }
    }(_page, script);
}

QCoro::Task<BgmPage *> Bgm::_ensure()
{
    if (_page)
        co_return _page.data();
    // Concurrent first uses share one creation.
    if (_creatingPage) {
        // Waiters look again every 50 ms. When the creation they waited for has failed, they fail
        // too instead of starting another one.
        while (_creatingPage)
            co_await SignalWait(50);
        if (_page)
            co_return _page.data();
        throw StateError(QStringLiteral("bgm webview unavailable"));
    }
    _creatingPage = true;
    try {
        BgmPage *page = co_await BgmPage::create(this, pageLoadTimeoutMs);
        _creatingPage = false;
        _page = page;
        connect(page, &BgmPage::bgmEvent, this, [this](const QString &word) {
            if (word == QLatin1String("ended"))
                _onTrackDone(false);
            else if (word == QLatin1String("error"))
                _onTrackDone(true);
        });
        RunLog::writeDev(QStringLiteral("[BGM] hidden webview ready"));
        co_return page;
    } catch (...) {
        _creatingPage = false;
        throw;
    }
}

QCoro::Task<> Bgm::_next()
{
    // Tells after a wait whether this object still exists. It has to be tested before _run, which
    // is a member.
    QPointer<Bgm> self(this);
    const quint64 run = ++_run;
    if (_queue.isEmpty()) {
        _itemVolume.reset();
        _playing = false;
        co_return;
    }
    // A copy, since the queue can change during the waits below.
    const BgmItem head = _queue.first();
    _itemVolume = head.volume;
    try {
        BgmPage *page = co_await _ensure();
        if (!self || run != _run)
            co_return;
        QString address = head.url;
        if (MediaCache::isMediaUrl(address)) {
            LocalServer *server = co_await LocalServer::instance();
            if (!self || run != _run)
                co_return;
            address = server->mediaUrl(address);
        }
        // Called for each play of an item, repeats and retries included.
        if (onStart)
            onStart(head.tag);
        // onStart may have called stop() or clear(), which raise _run.
        if (run != _run)
            co_return;
        // Set before the load, so the item does not begin at the volume of the one before.
        co_await page->run(QStringLiteral("bgmSetVolume(") + effectiveVolume() + u')');
        if (!self || run != _run)
            co_return;
        co_await page->run(QStringLiteral("bgmLoad(") + scriptString(address) + u')');
    } catch (const std::exception &) {
        if (!self || run != _run)
            co_return;
        RunLog::writeDev(QStringLiteral("[BGM] play failed: ") + failureText(std::current_exception()));
        _onTrackDone(true);
    }
}

// A failed play uses up a repeat just like a finished one. With repeat 3 and the default times,
// two failures wait 1000 and 2000 ms, and the third removes the item and moves on at once. An
// endless item (0) is not removed here.
void Bgm::_onTrackDone(bool failed)
{
    _failures = failed ? _failures + 1 : 0;
    if (!_queue.isEmpty()) {
        BgmItem &head = _queue.first();
        if (head.repeat != 0) {
            head.repeat -= 1;
            if (head.repeat == 0) {
                // Copied first, because head refers into the queue and is gone after
                // removeFirst().
                const std::optional<QString> tag = head.tag;
                _queue.removeFirst();
                _failures = 0;
                if (onDone)
                    onDone(tag);
            }
        }
    }
    // Tested after onDone, which may have queued a new item; _playing is still true then, so
    // play() only appended it and the start happens below.
    if (_queue.isEmpty()) {
        _playing = false;
        _itemVolume.reset();
        return;
    }
    // The same item failing again and again is tried again after a growing pause, not at once.
    if (_failures > 0) {
        // The limited shift and the 64-bit product keep the doubling from overflowing. With the
        // defaults the sixth failure gives 1000 << 5 = 32000, cut to 30000.
        const int shift = std::min(_failures - 1, 16);
        _retry->start(int(std::min<qint64>(qint64(retryFirstMs) << shift, retryMaxMs)));
        return;
    }
    _next();
}

BgmPage *Bgm::page() const
{
    return _page.data();
}

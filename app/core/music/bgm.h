#pragma once
// Background music: a first-in-first-out queue of audio (or video) addresses, each played a number of
// times or endlessly, in the hidden player page. A global volume, a per-item volume, a user pause,
// and a ducking factor with which the device service lowers or pauses the music while an area plays
// audio of its own.
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class BgmPage;
class QTimer;

struct BgmItem {
    QString url;
    std::optional<QString> tag;
    std::optional<int> volume;
    // Plays still to go; 0 is endless.
    int repeat = 1;
};

class Bgm : public QObject {
    Q_OBJECT
public:
    static constexpr int kQueueLimit = 20;

    explicit Bgm(QObject *parent = nullptr);

    std::function<void(const std::optional<QString> &tag)> onStart;
    std::function<void(const std::optional<QString> &tag)> onDone;
    // The wait for the page's first load; the first pause before playing again an item that failed,
    // doubled at each failure in a row up to the last value.
    int pageLoadTimeoutMs = 10000;
    int retryFirstMs = 1000;
    int retryMaxMs = 30000;

    bool play(const QString &url, const std::optional<QString> &tag, int repeat, std::optional<int> volume);
    void stop();
    void pause();
    void resume();
    void toggle();
    void clear();
    void seek(bool delta, double seconds);
    void setVolume(int volume);
    void setDuck(double factor);

    // "0.600" for 60 without ducking: (item volume, else global) x ducking / 100, kept within 0..1.
    QString effectiveVolume() const;
    bool playing() const { return _playing; }
    bool userPaused() const { return _userPaused; }
    bool duckPaused() const { return _duckPaused; }
    int volume() const { return _volume; }
    double duck() const { return _duck; }
    qsizetype queued() const { return _queue.size(); }
    // The hidden page once it exists (tests read the media element through it).
    BgmPage *page() const;

private:
    QCoro::Task<BgmPage *> _ensure();
    QCoro::Task<> _next();
    void _onTrackDone(bool failed);
    void _applyVolume();
    void _script(const QString &script);

    QPointer<BgmPage> _page;
    bool _creatingPage = false;
    QList<BgmItem> _queue;
    bool _playing = false;
    bool _userPaused = false;
    int _volume = 60;
    double _duck = 1.0;
    bool _duckPaused = false;
    std::optional<int> _itemVolume;
    int _failures = 0;
    QTimer *_retry = nullptr;
    quint64 _run = 0;
    bool _startScheduled = false;
};

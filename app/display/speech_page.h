#pragma once
// The settings page for spoken announcements and background music: the speech engine, the download
// of the offline model, the speech language, volume and rate, the music volume and what the music
// does while a page plays audio.
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class AppConfig;
class ConsoleServiceView;
class QLabel;
class QSlider;
class QVBoxLayout;

// The offline model download the page starts: one per process, so a page built again (or opened
// again) shows the download that runs, and never starts a second one.
class SpeechModelDownload : public QObject {
    Q_OBJECT
public:
    static SpeechModelDownload &instance();

    std::optional<double> progress;
    qint64 received = 0;
    qint64 total = 0;
    bool failed = false;

    bool running() const { return received >= 1 || (progress && !failed); }
    void start(ConsoleServiceView *service);
    void cancel();

signals:
    void changed();
    // The download ended (installed, failed or cancelled).
    void finished();

private:
    using QObject::QObject;
};

class SpeechPage : public QWidget {
    Q_OBJECT
public:
    SpeechPage(AppConfig *config, ConsoleServiceView *service, QWidget *parent = nullptr);

    // "sherpa" or "system": the configured engine, or the one the automatic choice resolves to.
    QString _effectiveEngine() const;
    // Shows the settings again without making the sliders anew (a drag goes on); runs on every
    // settings change.
    void refresh();

    std::optional<bool> engineReady;
    std::optional<bool> modelInstalled;
    qint64 modelSize = 0;

private:
    void _refreshSherpa();
    void _pickEngine(const QString &value);
    void _fillChoices();
    QWidget *_choiceLine(const QString &title, const QString &subtitle, const QString &subtitleColor, bool checked,
                         bool dimCheck, const QString &name, std::function<void()> tap);
    QWidget *_downloadBlock();
    QSlider *_slider(int steps, const QString &name);
    // Setting changes run without waiting; a failure is logged.
    static QCoro::Task<> _guardUi(QCoro::Task<> task);

    AppConfig *_config;
    QPointer<ConsoleServiceView> _service;
    QVBoxLayout *_engineLines = nullptr;
    QVBoxLayout *_langLines = nullptr;
    QVBoxLayout *_duckLines = nullptr;
    QLabel *_volumeLabel = nullptr;
    QLabel *_rateLabel = nullptr;
    QLabel *_bgmVolumeLabel = nullptr;
    QSlider *_volume = nullptr;
    QSlider *_rate = nullptr;
    QSlider *_bgmVolume = nullptr;
};

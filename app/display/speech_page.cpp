/*
 * Edits the speech and background music settings and drives the download of the local speech
 * model. Sliders and choice lines save through cfgApply(), and AppConfig::changed then brings the
 * saved values back through refresh(), so the page follows the settings rather than its own
 * controls. The download's state lives in the shared SpeechModelDownload, outside the page, so it
 * goes on when the page closes and a page opened later picks it up. Its changed signal redraws the
 * choices; its finished signal also has the engine asked again whether the model is installed.
 * _fillChoices() is where all these paths meet.
 */
#include "display/speech_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>

#include <cmath>

#include "base/failure.h"
#include "base/run_log.h"
#include "core/settings/app_config.h"
#include "core/speech/sherpa_engine.h"
#include "display/console_service_view.h"
#include "display/menu_panel.h"
#include "display/page_parts.h"
#include "l10n/s.h"

namespace {

const QString kDim = QStringLiteral("rgba(255,255,255,0.6)");
const QString kAmber = QStringLiteral("#FFB74D");
const QString kGreen = QStringLiteral("#66BB6A");
const QString kRed = QStringLiteral("#E57373");

QLabel *dimLabel(const QString &text, QWidget *parent, const QString &name = {})
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(kDim));
    return label;
}

// Empties the layout for a refill. takeAt() hands over the item, and deleting a widget's item does
// not delete the widget, so both are dealt with here. A nested layout's own widgets would be left
// alone; the layouts passed in hold plain lines.
void clearLayout(QVBoxLayout *layout)
{
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            // Gone from view and from lookups now; deleted once control is back in the loop (it may be
            // the line whose tap led here).
            widget->hide();
            widget->setObjectName(QString());
            widget->deleteLater();
        }
        delete item;
    }
}

// Counts in units of 1024 * 1024 bytes: 1572864 bytes with one decimal give "1.5".
QString mebibytes(qint64 bytes, int decimals)
{
    return QString::number(double(bytes) / (1024.0 * 1024.0), 'f', decimals);
}

// Downloads, then warms the engine up, then tells the service to apply it. A failure in either of
// the first two steps skips the rest and goes to the caller, so the service is not switched to a
// model that did not load. The service is held weakly because it may be gone by the time the
// download ends.
QCoro::Task<> installModel(QPointer<ConsoleServiceView> service)
{
    SherpaEngine &engine = SherpaEngine::instance();
    co_await engine.download([](qint64 received, qint64 total) {
        SpeechModelDownload &state = SpeechModelDownload::instance();
        state.received = received;
        state.total = total;
        // The share is worked out only for a total of at least 1, which rules out a division by
        // zero: 25 of 100 bytes give 0.25.
        state.progress = total >= 1 ? std::optional<double>(double(received) / double(total)) : std::nullopt;
        emit state.changed();
    });
    co_await engine.warmUp();
    if (service)
        service->applySpeechEngine();
}

} // namespace

// Allocated once and not deleted, so a download still running at exit does not meet a destroyed
// object.
SpeechModelDownload &SpeechModelDownload::instance()
{
    static SpeechModelDownload *state = new SpeechModelDownload();
    return *state;
}

void SpeechModelDownload::start(ConsoleServiceView *service)
{
    // The engine is asked as well, because cancel() clears the values here at once, without
    // waiting for the engine to stop.
    if (running() || SherpaEngine::instance().downloading())
        return;
    progress = 0.0;
    received = 0;
    total = 0;
    failed = false;
    emit changed();
    // The service is a parameter and not a capture: parameters are copied into the coroutine's
    // frame, while captures would die with this temporary lambda at the first suspension. The task
    // starts running right away and goes on after its handle is dropped.
    [](QPointer<ConsoleServiceView> owner) -> QCoro::Task<> {
        SpeechModelDownload &state = SpeechModelDownload::instance();
        try {
            co_await installModel(owner);
        } catch (const std::exception &) {
            // A cancelled download is told by the text of its failure and does not count as
            // failed, so the page goes back to the download button without an error line.
            state.failed = !failureText(std::current_exception()).contains(QLatin1String("cancelled"));
        }
        // The values are cleared before the signals, so the redraw on changed sees a download that
        // has ended. finished comes last and makes an open page look at the installed model again.
        state.progress.reset();
        state.received = 0;
        state.total = 0;
        emit state.changed();
        emit state.finished();
    }(service);
}

// Clears the display state straight away, so the page reacts to the tap. The coroutine in start()
// clears it once more when the engine's download really ends, and sends its own signals then.
void SpeechModelDownload::cancel()
{
    SherpaEngine::instance().cancelDownload();
    progress.reset();
    received = 0;
    total = 0;
    emit changed();
}

SpeechPage::SpeechPage(AppConfig *config, ConsoleServiceView *service, QWidget *parent)
    : QWidget(parent), _config(config), _service(service)
{
    setObjectName(QStringLiteral("speechPage"));
    setProperty("refreshInPlace", true);
    QVBoxLayout *column = nullptr;
    QWidget *body = fillWithScrollingPage(this, &column);

    _engineLines = new QVBoxLayout;
    column->addLayout(_engineLines);
    column->addWidget(divider(body));
    column->addWidget(dimLabel(S::speechLangLabel(), body));
    _langLines = new QVBoxLayout;
    column->addLayout(_langLines);
    column->addWidget(divider(body));
    _volumeLabel = dimLabel(QString(), body, QStringLiteral("speechVolumeLabel"));
    column->addWidget(_volumeLabel);
    // Steps of 5 from 0 to 100; the slider holds the step number, not the volume.
    _volume = _slider(20, QStringLiteral("speechVolume"));
    column->addWidget(_volume);
    _rateLabel = dimLabel(QString(), body, QStringLiteral("speechRateLabel"));
    column->addWidget(_rateLabel);
    // Steps of 0.1 from 0.5 to 2.0: step 0 is 0.5 and step 15 is 2.0.
    _rate = _slider(15, QStringLiteral("speechRate"));
    column->addWidget(_rate);
    column->addWidget(divider(body));
    auto *heading = new QLabel(S::bgmSection(), body);
    heading->setStyleSheet(QStringLiteral("font-size: 14px; font-weight: bold;"));
    column->addWidget(heading);
    _bgmVolumeLabel = dimLabel(QString(), body, QStringLiteral("bgmVolumeLabel"));
    column->addWidget(_bgmVolumeLabel);
    _bgmVolume = _slider(20, QStringLiteral("bgmVolume"));
    column->addWidget(_bgmVolume);
    column->addWidget(dimLabel(S::bgmDuckLabel(), body));
    _duckLines = new QVBoxLayout;
    column->addLayout(_duckLines);
    column->addStretch(1);

    // Sliders save on every step, also while dragged.
    connect(_volume, &QSlider::valueChanged, this, [this](int step) {
        const int value = step * 5;
        _guardUi(cfgApply(QStringLiteral("speech_volume"), QString::number(value),
                          [this, value] { return _config->saveSpeechVolume(value); }));
    });
    connect(_rate, &QSlider::valueChanged, this, [this](int step) {
        // Rounded to one decimal to drop what floating-point arithmetic adds: step 7 gives 0.5 +
        // 0.7, times 10 and rounded 12, so 1.2 is saved.
        const double value = std::round((0.5 + step * 0.1) * 10) / 10;
        _guardUi(cfgApply(QStringLiteral("speech_rate"), QString::number(value),
                          [this, value] { return _config->saveSpeechRate(value); }));
    });
    connect(_bgmVolume, &QSlider::valueChanged, this, [this](int step) {
        const int value = step * 5;
        _guardUi(cfgApply(QStringLiteral("bgm_volume"), QString::number(value),
                          [this, value] { return _config->saveBgmVolume(value); }));
    });
    connect(_config, &AppConfig::changed, this, &SpeechPage::refresh);
    connect(&SpeechModelDownload::instance(), &SpeechModelDownload::changed, this, [this] { _fillChoices(); });
    connect(&SpeechModelDownload::instance(), &SpeechModelDownload::finished, this, [this] { _refreshSherpa(); });

    // Has to come after the sliders, labels and line layouts are made, since it writes to all of
    // them.
    refresh();
    // What the page reads once when it opens.
    QPointer<SpeechPage> self(this);
    if (_service)
        [](QPointer<SpeechPage> page, QPointer<ConsoleServiceView> service) -> QCoro::Task<> {
            // A service that fails to answer counts as not ready. The page is tested after the
            // wait because it may have been closed meanwhile. Until the answer is in, engineReady
            // has no value.
            bool ready = false;
            try {
                ready = co_await service->ttsReady();
            } catch (const std::exception &) {
            }
            if (page) {
                page->engineReady = ready;
                page->_fillChoices();
            }
        }(self, _service);
    _refreshSherpa();
}

// Waits for a save and logs its failure. The callers drop the returned task, so without this an
// exception would reach nobody. Taking the task by value keeps it alive in this coroutine's frame
// until it is done.
QCoro::Task<> SpeechPage::_guardUi(QCoro::Task<> task)
{
    try {
        co_await std::move(task);
    } catch (const std::exception &) {
        RunLog::writeDev(QStringLiteral("[CFG] speech page: ") + failureText(std::current_exception()));
    }
}

QSlider *SpeechPage::_slider(int steps, const QString &name)
{
    auto *slider = new QSlider(Qt::Horizontal, this);
    slider->setObjectName(name);
    slider->setRange(0, steps);
    // A click beside the handle then moves one step; Qt's default page step of 10 would jump
    // across half the range.
    slider->setPageStep(1);
    return slider;
}

// The engine to show as in use. A configured one wins; otherwise it is "sherpa" if the system
// engine is known to be missing, and "system" if it is ready or has not answered yet, since an
// engineReady without a value does not equal false.
QString SpeechPage::_effectiveEngine() const
{
    if (!_config->speechEngine.isEmpty())
        return _config->speechEngine;
    return engineReady == false ? QStringLiteral("sherpa") : QStringLiteral("system");
}

// Asks the engine for the model's state and keeps it for the redraws, which come often during a
// download. The size is read only for an installed model. Runs when the page opens and when a
// download has finished.
void SpeechPage::_refreshSherpa()
{
    const SherpaEngine &engine = SherpaEngine::instance();
    modelInstalled = engine.isInstalled();
    modelSize = *modelInstalled ? engine.installedSize() : 0;
    _fillChoices();
}

void SpeechPage::_pickEngine(const QString &value)
{
    QPointer<ConsoleServiceView> service = _service;
    _guardUi(cfgApply(QStringLiteral("speech_engine"), value, [config = _config, service, value]() -> QCoro::Task<> {
        // Saved before the service applies the engine, so that the service finds the new choice in
        // the settings. An empty value means that no engine is fixed.
        co_await config->saveSpeechEngine(value);
        if (service)
            service->applySpeechEngine();
    }));
}

void SpeechPage::refresh()
{
    // Without the blockers, setting a slider here would fire valueChanged and save the value
    // again, and that save could lead back to this method.
    const QSignalBlocker blockVolume(_volume), blockRate(_rate), blockBgm(_bgmVolume);
    // A slider being dragged is left alone, or the save from an earlier step would pull the handle
    // from under the finger. A saved 73 lands on the nearest step, 73 / 5 = 14.6, so 15, while the
    // label below still shows 73.
    if (!_volume->isSliderDown())
        _volume->setValue(int(std::lround(_config->speechVolume / 5.0)));
    if (!_rate->isSliderDown())
        _rate->setValue(int(std::lround((_config->speechRate - 0.5) * 10)));
    if (!_bgmVolume->isSliderDown())
        _bgmVolume->setValue(int(std::lround(_config->bgmVolume / 5.0)));
    _volumeLabel->setText(S::speechVolumeLabel() + QStringLiteral(": ") + QString::number(_config->speechVolume));
    _rateLabel->setText(S::speechRateLabel() + QStringLiteral(": ") + QString::number(_config->speechRate, 'f', 1)
                        + u'x');
    _bgmVolumeLabel->setText(S::bgmVolumeLabel() + QStringLiteral(": ") + QString::number(_config->bgmVolume));
    _fillChoices();
}

// Builds one tappable line: title, an optional subtitle in its own colour, and a tick. The tick's
// label is there on unchecked lines too, with no text. The line does not change once built; a new
// state needs a new line from _fillChoices().
QWidget *SpeechPage::_choiceLine(const QString &title, const QString &subtitle, const QString &subtitleColor,
                                 bool checked, bool dimCheck, const QString &name, std::function<void()> tap)
{
    auto *line = new Tappable(std::move(tap), this);
    line->setObjectName(name);
    line->setProperty("checked", checked);
    auto *row = new QHBoxLayout(line);
    row->setContentsMargins(4, 6, 4, 6);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(1);
    auto *titleLabel = new QLabel(title, line);
    titleLabel->setObjectName(QStringLiteral("title"));
    titleLabel->setStyleSheet(QStringLiteral("font-size: 14px;"));
    texts->addWidget(titleLabel);
    if (!subtitle.isEmpty()) {
        auto *sub = new QLabel(subtitle, line);
        sub->setObjectName(QStringLiteral("subtitle"));
        sub->setStyleSheet(QStringLiteral("font-size: 11px; color: %1;").arg(subtitleColor));
        texts->addWidget(sub);
    }
    row->addLayout(texts, 1);
    auto *mark = new QLabel(checked ? QStringLiteral("✓") : QString(), line);
    mark->setObjectName(QStringLiteral("check"));
    mark->setStyleSheet(QStringLiteral("font-size: 16px; color: %1;").arg(dimCheck ? kDim : kGreen));
    row->addWidget(mark);
    return line;
}

// Shows one of two states: a running download with its bar and a cancel button, or the start
// button, with an error line above it if the last attempt failed.
QWidget *SpeechPage::_downloadBlock()
{
    const SpeechModelDownload &state = SpeechModelDownload::instance();
    auto *block = new QWidget(this);
    block->setObjectName(QStringLiteral("downloadBlock"));
    auto *column = new QVBoxLayout(block);
    column->setContentsMargins(4, 0, 4, 6);
    if (state.running()) {
        QString text = S::speechSherpaDownloading();
        if (state.received >= 1)
            text += QStringLiteral("  ") + mebibytes(state.received, 1) + QStringLiteral("MB");
        auto *label = new QLabel(text, block);
        label->setObjectName(QStringLiteral("downloadText"));
        column->addWidget(label);
        auto *bar = new QProgressBar(block);
        bar->setObjectName(QStringLiteral("downloadBar"));
        bar->setTextVisible(false);
        bar->setFixedHeight(6);
        // With a known total the bar counts in thousandths, so a progress of 0.25 sets it to 250.
        // Otherwise the range 0 to 0 makes Qt show a busy bar without a position.
        if (state.total >= 1 && state.progress) {
            bar->setRange(0, 1000);
            bar->setValue(int(*state.progress * 1000));
        } else {
            bar->setRange(0, 0);
        }
        column->addWidget(bar);
        auto *cancel = new QPushButton(S::cancel(), block);
        cancel->setObjectName(QStringLiteral("cancelDownload"));
        connect(cancel, &QPushButton::clicked, this, [] { SpeechModelDownload::instance().cancel(); });
        column->addWidget(cancel, 0, Qt::AlignLeft);
        return block;
    }
    if (state.failed) {
        auto *failed = new QLabel(S::speechSherpaFailed(), block);
        failed->setObjectName(QStringLiteral("downloadFailed"));
        failed->setStyleSheet(QStringLiteral("color: %1;").arg(kRed));
        column->addWidget(failed);
    }
    auto *start = new QPushButton(QStringLiteral("⤓ ") + S::speechSherpaDownload(), block);
    start->setObjectName(QStringLiteral("startDownload"));
    connect(start, &QPushButton::clicked, this, [this] { SpeechModelDownload::instance().start(_service); });
    column->addWidget(start, 0, Qt::AlignLeft);
    return block;
}

// Rebuilds the engine, language and ducking lines from the settings and the state read so far. It
// may run from a tap on one of these very lines, which is why clearLayout() puts off the deletion.
void SpeechPage::_fillChoices()
{
    clearLayout(_engineLines);
    clearLayout(_langLines);
    clearLayout(_duckLines);
    const QString configured = _config->speechEngine;
    const QString effective = _effectiveEngine();

    // Ticked when no engine is configured. The engine that results is ticked as well, so two lines
    // can carry a tick; this one's is dim to set the rule apart from the engine in use.
    _engineLines->addWidget(_choiceLine(S::speechEngineFollow(), QString(), kDim, configured.isEmpty(), true,
                                        QStringLiteral("engine_follow"), [this] { _pickEngine(QString()); }));
    // Stands until the service has said whether the system engine is ready; a missing one is then
    // marked in amber.
    QString systemSub = QStringLiteral("…");
    QString systemColor = kDim;
    if (engineReady) {
        systemSub = *engineReady ? S::speechEngineReady() : S::speechEngineMissing();
        systemColor = *engineReady ? kDim : kAmber;
    }
    _engineLines->addWidget(_choiceLine(S::speechEngineSystem(), systemSub, systemColor,
                                        effective == QLatin1String("system"), false, QStringLiteral("engine_system"),
                                        [this] { _pickEngine(QStringLiteral("system")); }));
    // A model not yet looked for counts as not installed.
    const bool installed = modelInstalled.value_or(false);
    QString sherpaSub = S::speechSherpaNotInstalled();
    if (installed) {
        sherpaSub = S::speechSherpaInstalled();
        // A size of 0 is left out; 52428800 bytes add " (50MB)".
        if (modelSize >= 1)
            sherpaSub += QStringLiteral(" (") + mebibytes(modelSize, 0) + QStringLiteral("MB)");
    }
    _engineLines->addWidget(_choiceLine(S::speechEngineSherpa(), sherpaSub, installed ? kDim : kAmber,
                                        effective == QLatin1String("sherpa"), false, QStringLiteral("engine_sherpa"),
                                        [this] { _pickEngine(QStringLiteral("sherpa")); }));
    // The download is offered only where it matters: with the local engine in use, by choice or as
    // the fallback, and no model for it.
    if (effective == QLatin1String("sherpa") && !installed)
        _engineLines->addWidget(_downloadBlock());

    const struct {
        QString value;
        QString title;
    } langs[] = {{QString(), S::speechEngineFollow()},
                 {QStringLiteral("zh"), QStringLiteral("中文")},
                 {QStringLiteral("en"), QStringLiteral("English")}};
    for (const auto &lang : langs) {
        // Copied for the tap handler, which runs after the table and the loop variable are gone.
        const QString value = lang.value;
        _langLines->addWidget(_choiceLine(
            lang.title, QString(), kDim, _config->speechLang == value, false, QStringLiteral("lang_") + value,
            [this, value] {
                // For the empty choice cfgApply() is given the text "sys", while the value saved
                // stays empty and so matches the first line's comparison on the next redraw.
                _guardUi(cfgApply(QStringLiteral("speech_lang"), value.isEmpty() ? QStringLiteral("sys") : value,
                                  [this, value] { return _config->saveSpeechLang(value); }));
            }));
    }

    // One text setting holds both kinds of choice, a level such as "10" and the word "pause". An
    // exact comparison picks the ticked line, so a stored value outside this table leaves them all
    // unticked.
    const struct {
        QString value;
        QString title;
    } ducks[] = {{QString(), S::bgmDuckNone()},
                 {QStringLiteral("10"), S::bgmDuckTo(10)},
                 {QStringLiteral("20"), S::bgmDuckTo(20)},
                 {QStringLiteral("30"), S::bgmDuckTo(30)},
                 {QStringLiteral("pause"), S::bgmDuckPause()}};
    for (const auto &duck : ducks) {
        const QString value = duck.value;
        _duckLines->addWidget(_choiceLine(duck.title, QString(), kDim, _config->bgmDuck == value, false,
                                          QStringLiteral("duck_") + value, [this, value] {
                                              // As with the language, the empty choice is passed
                                              // as the word "no" here but saved as empty.
                                              _guardUi(cfgApply(QStringLiteral("bgm_duck"),
                                                                value.isEmpty() ? QStringLiteral("no") : value,
                                                                [this, value] { return _config->saveBgmDuck(value); }));
                                          }));
    }
}

// The speech and music page on a running service: engine choices and their check marks, the model
// download with progress, cancel and failure, the settings lines and sliders, and a screenshot.
#define GP_TEST_QT_APP QApplication
#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QSet>
#include <QTest>

#include "core/speech/sherpa_engine.h"
#include "display/device_service_view.h"
#include "display/speech_page.h"
#include "service_fixture.h"
#include "sound_support.h"

using namespace gp::test;

namespace {

// The page, the view and the running service form a chain of raw pointers: the page is given the
// view, and the view is given the service. SetUp builds the service and the view, while the page
// waits for open(), so a test could still change the configuration before the page reads it.
class SpeechPageTest : public ServiceFixture {
protected:
    void SetUp() override
    {
        ServiceFixture::SetUp();
        // The engine object is shared by the whole test process, so it is reset before a view or
        // page of the new test can look at it.
        SherpaEngine::instance().resetForTest();
        view = std::make_unique<DeviceServiceView>(service.get(), config.get());
    }
    void TearDown() override
    {
        // The order matters: the page was handed the view, and the view was handed the service of
        // the base fixture. Going from the user to the used means neither destructor meets a dead
        // object.
        page.reset();
        view.reset();
        ServiceFixture::TearDown();
    }
    void open()
    {
        page = std::make_unique<SpeechPage>(config.get(), view.get());
        page->resize(480, 900);
        page->show();
        // engineReady is empty until the page knows whether an engine can speak. The subtitles and
        // check marks are compared only after that.
        ASSERT_TRUE(waitUntil([&] { return page->engineReady.has_value(); }));
    }
    QWidget *line(const char *name) const { return page->findChild<QWidget *>(QLatin1String(name)); }
    bool checked(const char *name) const
    {
        // A line that does not exist reads as unchecked, so a wait can poll this while the page
        // changes.
        QWidget *found = line(name);
        return found && found->property("checked").toBool();
    }
    QString subtitle(const char *name) const
    {
        // The label is searched for inside its own line because the object name "subtitle" is the
        // same for different lines.
        QLabel *label = line(name) ? line(name)->findChild<QLabel *>(QStringLiteral("subtitle")) : nullptr;
        return label ? label->text() : QString();
    }
    template <typename T>
    T *find(const char *name) const
    {
        // Returns null when no child has this type and name, which the tests use to prove that a
        // part is gone. Look a widget up again after a wait, as the page may have replaced it.
        return page->findChild<T *>(QLatin1String(name));
    }
    static void tap(QWidget *widget) { QTest::mouseClick(widget, Qt::LeftButton, {}, QPoint(10, 10)); }

    std::unique_ptr<DeviceServiceView> view;
    std::unique_ptr<SpeechPage> page;
};

TEST_F(SpeechPageTest, EngineChoicesCarryTheirChecksAndTheDownloadBlockFollowsTheModel)
{
    open();
    EXPECT_TRUE(checked("engine_follow")) << "following the system";
    EXPECT_TRUE(checked("engine_system")) << "the engine the automatic choice resolves to";
    EXPECT_FALSE(checked("engine_sherpa"));
    EXPECT_EQ(subtitle("engine_system"), QStringLiteral("System engine available"));
    EXPECT_EQ(subtitle("engine_sherpa"), QStringLiteral("Model not downloaded (~51MB)"));
    // The model is missing here too, but the block stays away as long as the offline engine is not
    // the chosen one.
    EXPECT_EQ(find<QWidget>("downloadBlock"), nullptr);

    tap(line("engine_sherpa"));
    ASSERT_TRUE(waitUntil([&] { return config->speechEngine == QLatin1String("sherpa"); }));
    ASSERT_TRUE(waitUntil([&] { return checked("engine_sherpa") && !checked("engine_follow"); }));
    EXPECT_FALSE(checked("engine_system")) << "exactly one check";
    EXPECT_TRUE(serviceLogHas(QStringLiteral("speech engine=sherpa")));
    EXPECT_TRUE(devLogHas(QStringLiteral("[CFG] tap speech_engine=sherpa")));
    ASSERT_NE(find<QPushButton>("startDownload"), nullptr) << "the model is missing";

    // Every source fails: the failure text and the button again.
    ModelSource source;
    // The list has a single entry, so the failure of this source is the failure of the whole
    // download.
    SherpaEngine::instance().builtInSources = {source.base("missing")};
    find<QPushButton>("startDownload")->click();
    ASSERT_TRUE(waitUntil([&] { return find<QLabel>("downloadFailed") != nullptr; }, 20000));
    EXPECT_EQ(find<QLabel>("downloadFailed")->text(), QStringLiteral("Download failed, retry"));

    // A stalled download shows its progress; cancel returns to the button without a failure text.
    SherpaEngine::instance().builtInSources = {source.base("stall")};
    find<QPushButton>("startDownload")->click();
    ASSERT_TRUE(
        waitUntil([&] { return find<QLabel>("downloadText") && SpeechModelDownload::instance().received > 0; }, 20000));
    // The wait above ended with the label present and bytes received, so the label can be
    // dereferenced here while its text catches up with the amount.
    ASSERT_TRUE(waitUntil([&] { return find<QLabel>("downloadText")->text().contains(QLatin1String("MB")); }));
    EXPECT_TRUE(find<QLabel>("downloadText")->text().startsWith(QStringLiteral("Downloading model…  ")));
    EXPECT_EQ(find<QProgressBar>("downloadBar")->maximum(), 1000) << "the total is known";
    find<QPushButton>("cancelDownload")->click();
    ASSERT_TRUE(waitUntil([&] { return find<QPushButton>("startDownload") != nullptr; }, 10000));
    // The button can be back before the engine has let go of the download. The next download
    // starts only after both are seen.
    ASSERT_TRUE(waitUntil([&] { return !SherpaEngine::instance().downloading(); }, 10000));
    EXPECT_EQ(find<QLabel>("downloadFailed"), nullptr) << "a cancel is no failure";

    // A good source installs the model: the block goes and the size shows.
    SherpaEngine::instance().builtInSources = {source.base("ok")};
    find<QPushButton>("startDownload")->click();
    ASSERT_TRUE(waitUntil([&] { return find<QWidget>("downloadBlock") == nullptr; }, 60000));
    EXPECT_TRUE(subtitle("engine_sherpa").startsWith(QStringLiteral("Built-in model installed (")))
        << subtitle("engine_sherpa").toStdString();

    const QString shot = qEnvironmentVariable("GP_BUILD_DIR") + QStringLiteral("/sound_page.png");
    ASSERT_TRUE(page->grab().save(shot));
    const QImage image(shot);
    EXPECT_FALSE(image.isNull());
    QSet<QRgb> colours;
    // Looking at every third pixel of every third row is enough: a 480 by 900 picture gives 160 x
    // 300 = 48000 samples.
    for (int y = 0; y < image.height(); y += 3)
        for (int x = 0; x < image.width(); x += 3)
            colours.insert(image.pixel(x, y));
    EXPECT_GT(colours.size(), 10) << "the page drew its lines";
}

TEST_F(SpeechPageTest, SettingLinesAndSlidersSaveWhatTheyShow)
{
    open();
    EXPECT_EQ(find<QLabel>("speechRateLabel")->text(), QStringLiteral("Rate: 1.0x"));
    // A line's name is its group and the value it saves, so an empty value leaves the bare "lang_"
    // or "duck_". The log writes a word for the empty value instead, "sys" for the language and
    // "no" for the ducking.
    tap(line("lang_"));
    EXPECT_TRUE(waitUntil([&] { return devLogHas(QStringLiteral("[CFG] tap speech_lang=sys")); }));
    EXPECT_TRUE(config->speechLang.isEmpty());
    tap(line("duck_"));
    EXPECT_TRUE(waitUntil([&] { return config->bgmDuck.isEmpty(); }));
    EXPECT_TRUE(devLogHas(QStringLiteral("[CFG] tap bgm_duck=no")));
    tap(line("duck_pause"));
    EXPECT_TRUE(waitUntil([&] { return config->bgmDuck == QLatin1String("pause") && checked("duck_pause"); }));

    QSlider *volume = find<QSlider>("speechVolume");
    // Holding the slider down stands for a finger on it, so both values arrive in the middle of a
    // drag.
    volume->setSliderDown(true);
    volume->setValue(9);
    volume->setValue(10);
    // One slider step is worth 5, so position 10 saves 50; the music slider below saves 20 from
    // position 4.
    EXPECT_TRUE(waitUntil([&] { return config->speechVolume == 50; }));
    EXPECT_EQ(find<QSlider>("speechVolume"), volume) << "the slider under the finger stays while it moves";
    volume->setSliderDown(false);
    EXPECT_EQ(find<QLabel>("speechVolumeLabel")->text(), QStringLiteral("Volume: 50"));
    // This slider is not held down, so a plain value change has to save as well.
    find<QSlider>("speechRate")->setValue(15);
    EXPECT_TRUE(waitUntil([&] { return config->speechRate == 2.0; }));
    EXPECT_TRUE(waitUntil([&] { return find<QLabel>("speechRateLabel")->text() == QLatin1String("Rate: 2.0x"); }));
    find<QSlider>("bgmVolume")->setValue(4);
    EXPECT_TRUE(waitUntil([&] { return config->bgmVolume == 20; }));
}

} // namespace

GP_SOUND_TEST_MAIN

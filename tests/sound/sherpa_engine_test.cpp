// The offline speech engine against the real library and a tiny model: the install check, the model
// download from loopback sources (whole, missing, cut, too short, slow, cancelled), the extra sources
// of the cloud, and synthesis into a WAV file that sox measures.
#include <QDirIterator>
#include <QFileInfo>

#include "base/failure.h"
#include "base/json.h"
#include "base/run_log.h"
#include "core/content/cloud_hosts.h"
#include "core/speech/sherpa_engine.h"
#include "fake_cloud.h"
#include "qt_test_support.h"
#include "sound_support.h"

using namespace gp::test;

namespace {

// Drives the process-wide speech engine through its life: size check, download, refusal of damaged
// models and synthesis. Each test starts from a reset engine, a temporary home and a cloud address
// pointing at a loopback server, then sets the engine's built-in sources to modes of the local
// model source. Downloads go through one helper that turns a thrown failure into text, so tests
// compare strings and read an empty one as success. The results are then checked from outside, by
// the files left in the model folder, the run log and the requests the source counted.
class SherpaEngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        RunLog::reset();
        RunLog::init();
        engine.resetForTest();
        engine.headTimeoutMs = 5000;
        // The old host is read before it is replaced, because it is global to the process and
        // TearDown has to put it back for the next test.
        previousHost = cloudApplicationHost();
        setCloudApplicationHost(QStringLiteral("http://127.0.0.1:%1").arg(cloud.port()));
    }
    void TearDown() override
    {
        engine.resetForTest();
        setCloudApplicationHost(previousHost);
        RunLog::reset();
    }
    // Files in the model folder (partial ones included).
    static QStringList modelFiles()
    {
        // The iterator gets no subdirectory flag, so just the top level is listed. Its order is
        // not defined, hence the sort, which lets tests compare against a literal list in
        // alphabetical order.
        QStringList found;
        QDirIterator it(SherpaEngine::modelDir(), QDir::Files);
        while (it.hasNext())
            found << QFileInfo(it.next()).fileName();
        found.sort();
        return found;
    }
    // Runs the download; the failure text, or empty on success.
    QString download(std::vector<std::pair<qint64, qint64>> *reports = nullptr, int timeoutMs = 60000)
    {
        // Only Failure becomes text; another exception type escapes and fails the test. The
        // callback holds a plain pointer to the caller's vector, which is fine because runTask
        // does not return before the task has ended or the wait is over.
        try {
            runTask(engine.download([reports](qint64 received, qint64 total) {
                if (reports)
                    reports->emplace_back(received, total);
            }),
                    timeoutMs);
            return QString();
        } catch (const Failure &failure) {
            return failure.text();
        }
    }

    // Declared first, so the temporary home exists before the other members are built and is
    // destroyed after them.
    TempHome home;
    SherpaEngine &engine = SherpaEngine::instance();
    ModelSource source;
    gptest::FakeCloud cloud;
    QString previousHost;
};

TEST_F(SherpaEngineTest, InstalledOnlyWhenEveryFileIsLargerThanItsSize)
{
    EXPECT_FALSE(engine.isInstalled());
    EXPECT_EQ(engine.installedSize(), 0) << "a missing folder holds nothing";
    const QString dir = SherpaEngine::modelDir();
    QDir().mkpath(dir + QStringLiteral("/sub"));
    // Opening for writing truncates, and resize then sets the length without writing content, so a
    // 40 MB file costs little. An ASSERT inside the lambda leaves only the lambda, not the test.
    const auto sized = [&](const char *name, qint64 size) {
        QFile file(dir + u'/' + QLatin1String(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(size));
    };
    struct Case {
        qint64 model, lexicon, tokens;
        bool installed;
    };
    // The limits are exclusive: 41943040 (40 * 1024 * 1024), 1048576 and 100 bytes are still too
    // small, and one byte more is enough. Each refused row has exactly one file at its limit, so
    // every file's check is proven on its own.
    const Case cases[] = {
        {41943040, 1048577, 101, false}, // the model at exactly its size
        {41943041, 1048577, 101, true},
        {41943041, 1048576, 101, false},
        {41943041, 1048577, 100, false},
    };
    for (const Case &c : cases) {
        sized("model.onnx", c.model);
        sized("lexicon.txt", c.lexicon);
        sized("tokens.txt", c.tokens);
        EXPECT_EQ(engine.isInstalled(), c.installed) << c.model << " " << c.lexicon << " " << c.tokens;
    }
    sized("sub/extra.bin", 10);
    // The tokens file still has the 100 bytes of the last row, so the sum is 42991728. The size
    // counts whatever lies in the folder, even while the model is not installed.
    EXPECT_EQ(engine.installedSize(), 41943041 + 1048577 + 100 + 10) << "files of subfolders count";
}

TEST_F(SherpaEngineTest, DownloadsFromTheFirstWorkingSourceWithProgressAndNoPartsLeft)
{
    // The failing source stands first, so success proves that a 404 moves the download on to the
    // next one.
    engine.builtInSources = {source.base("missing"), source.base("ok")};
    std::vector<std::pair<qint64, qint64>> reports;
    ASSERT_EQ(download(&reports), QString());
    EXPECT_TRUE(engine.isInstalled());
    EXPECT_EQ(modelFiles(), (QStringList{"lexicon.txt", "model.onnx", "tokens.txt"}));
    ASSERT_FALSE(reports.empty());
    for (size_t i = 1; i < reports.size(); ++i)
        EXPECT_GE(reports[i].first, reports[i - 1].first) << "progress goes forward";
    // The final report has received equal to total, and both are the sum of all three files, so
    // progress runs over the whole model and does not start again with each file.
    EXPECT_EQ(reports.back(), (std::pair<qint64, qint64>{source.fullSize(), source.fullSize()}));
    EXPECT_TRUE(devLogHas(QStringLiteral("[TTS] sherpa download failed (") + source.base("missing")));
    EXPECT_TRUE(devLogHas(QStringLiteral("[TTS] sherpa model installed from: ") + source.base("ok")));
}

TEST_F(SherpaEngineTest, EveryFailingSourceLeavesNoModelFiles)
{
    struct Case {
        const char *name;
        const char *mode;
        const char *failure; // a text the failure holds
    };
    // The three modes fail at different stages: no file at all, a body that ends before its
    // announced length, and complete transfers that the size check then rejects. For the cut body
    // only the prefix is compared, leaving the transport's own wording open.
    const Case cases[] = {
        {"missing files", "missing", "download failed: Exception: http 404"},
        {"a body cut short", "cut", "download failed: Exception: "},
        {"files too short", "small", "download failed: Exception: downloaded files invalid"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        engine.builtInSources = {source.base(c.mode)};
        const QString failure = download();
        EXPECT_TRUE(failure.contains(QLatin1String(c.failure))) << failure.toStdString();
        EXPECT_EQ(modelFiles(), QStringList()) << "no file of any source stays";
        EXPECT_FALSE(engine.isInstalled());
    }
    // The last source's failure is the one reported.
    engine.builtInSources = {source.base("cut"), source.base("missing")};
    // With the order cut, then missing, the 404 of the second source has to appear; the cut of the
    // first is dropped from the text.
    EXPECT_EQ(download(), QStringLiteral("Exception: download failed: Exception: http 404"));
}

TEST_F(SherpaEngineTest, ASlowSourceStillInstalls)
{
    engine.builtInSources = {source.base("slow")};
    std::vector<std::pair<qint64, qint64>> reports;
    ASSERT_EQ(download(&reports), QString());
    EXPECT_TRUE(engine.isInstalled());
    // The source sends 4 MiB pieces with a 30 ms pause after each. An installable model is larger
    // than 40 MiB, so it takes at least 11 pieces, which is where the bound of 10 comes from.
    EXPECT_GT(reports.size(), 10u) << "progress arrives piece by piece";
}

TEST_F(SherpaEngineTest, CancellingHalfwayStopsAtOnceAndLeavesNothing)
{
    // The first file arrives whole, the second stalls after a quarter: cancel there.
    engine.builtInSources = {source.base("stall"), source.base("ok")};
    QString failure = QStringLiteral("running");
    // The lambda captures nothing and takes pointers as parameters: parameters are copied into the
    // coroutine frame, while captures would die with the temporary lambda at the first suspension.
    // The task is kept on the heap so that it lives across the waits below, and failure must
    // outlive it.
    auto *task = new QCoro::Task<>([](SherpaEngine *e, QString *out) -> QCoro::Task<> {
        try {
            co_await e->download({});
            *out = QString();
        } catch (const Failure &f) {
            *out = f.text();
        }
    }(&engine, &failure));
    // The partial lexicon shows that the second file has begun. From there the source sends a
    // quarter and then goes silent, so the cancel has to work without any further data arriving.
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(SherpaEngine::modelDir() + "/lexicon.txt.part"); }, 20000));
    engine.cancelDownload();
    // The starting text "running" separates a task that has not ended from one that succeeded,
    // which would leave an empty string.
    ASSERT_TRUE(waitUntil([&] { return failure != QLatin1String("running"); }, 10000));
    delete task;
    EXPECT_EQ(failure, QStringLiteral("Exception: cancelled"));
    EXPECT_EQ(modelFiles(), QStringList());
    EXPECT_LE(source.gets("/ok/model.int8.onnx"), 1) << "no further source is tried after a cancel";
    // A later download is not stopped by the earlier cancel.
    engine.builtInSources = {source.base("ok")};
    EXPECT_EQ(download(), QString());
}

TEST_F(SherpaEngineTest, TheCloudListAddsOnlyHttpsSourcesThatAreNotBuiltIn)
{
    // Both built-in sources fail, so the download cannot succeed through them and hide what
    // happens to the cloud's list.
    engine.builtInSources = {source.base("missing"), source.base("cut")};
    // Of the five entries, one is plain http, one is plain http and also built in, one is a number
    // and one is ftp. Only the https entry on port 1 is counted.
    const Json data{source.base("ok").toStdString(), source.base("missing").toStdString(), 5, "ftp://x/",
                    "https://127.0.0.1:1/none/"};
    cloud.reply("/screen/tts/sources/", gptest::ScriptedReply{200, {}, Json{{"code", 200}, {"data", data}}.dump()});
    const QString failure = download();
    EXPECT_TRUE(failure.startsWith(QLatin1String("Exception: download failed: "))) << failure.toStdString();
    EXPECT_TRUE(devLogHas(QStringLiteral("[TTS] sources api -> 1 extra sources")))
        << "only the https source counts; the plain http one is refused";
    // This source would have worked, so zero requests shows it was never asked, not merely that it
    // failed.
    EXPECT_EQ(source.gets("/ok/model.int8.onnx"), 0);
    EXPECT_EQ(modelFiles(), QStringList());
}

// The library ends the process on a model without the metadata it needs: such a model, and one cut
// and filled up to its size, are refused with the reason before the library sees them.
TEST_F(SherpaEngineTest, ADamagedModelIsRefusedWithItsReason)
{
    struct Case {
        const char *dropped; // the metadata left out, or null for a model cut and filled with zeros
        const char *failure;
    };
    // The row that drops seven entries is answered with four, in the order sample_rate,
    // n_speakers, language, comment, not the order of the drop list. The check names all missing
    // entries it needs at once and says nothing of model_type, add_blank or punctuation.
    const Case cases[] = {
        {"sample_rate", "Exception: speech model refused: the model lacks sample_rate"},
        {"n_speakers", "Exception: speech model refused: the model lacks n_speakers"},
        {"language", "Exception: speech model refused: the model lacks language"},
        {"comment", "Exception: speech model refused: the model lacks comment"},
        {"model_type,comment,language,sample_rate,add_blank,n_speakers,punctuation",
         "Exception: speech model refused: the model lacks sample_rate, n_speakers, language, comment"},
        {nullptr, "Exception: speech model refused: the model file is damaged"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dropped ? c.dropped : "cut");
        if (c.dropped) {
            ASSERT_TRUE(installTinyModel(SherpaEngine::modelDir(), tinyModelWithout(QLatin1String(c.dropped))));
        } else {
            ASSERT_TRUE(installTinyModel(SherpaEngine::modelDir()));
            QFile model(SherpaEngine::modelDir() + QStringLiteral("/model.onnx"));
            ASSERT_TRUE(model.open(QIODevice::ReadWrite));
            const qint64 size = model.size();
            // Growing a file with resize fills the new part with zeros. The second half is lost
            // while the length stays the same, so the size check still passes and the damage has
            // to be found in the content.
            ASSERT_TRUE(model.resize(size / 2) && model.resize(size));
        }
        ASSERT_TRUE(engine.isInstalled()) << "the sizes of a whole model";
        try {
            runTask(engine.warmUp(), 60000);
            ADD_FAILURE() << "the damaged model was loaded";
        } catch (const Failure &failure) {
            EXPECT_EQ(failure.text(), QLatin1String(c.failure));
        }
    }
    EXPECT_TRUE(devLogHas(QStringLiteral("[TTS] speech model refused: the model lacks sample_rate")));
    // The whole model loads afterwards: the next case (the engine keeps what it built).
}

TEST_F(SherpaEngineTest, SynthesisFailsWithoutTheModelThenWritesSpeechOnceInstalled)
{
    // Without the files the library refuses to build the synthesiser.
    EXPECT_THROW(runTask(engine.warmUp()), Failure);

    // The same engine object has just failed to warm up; installing the files and warming up again
    // must work without a reset in between.
    ASSERT_TRUE(installTinyModel(SherpaEngine::modelDir()));
    runTask(engine.warmUp(), 60000);
    EXPECT_TRUE(devLogHas(QStringLiteral("[TTS] sherpa engine ready")));

    const QString normal = runTask(engine.synthesize(QStringLiteral("Hello world. Glimmer screen!"), 1.0), 60000);
    EXPECT_TRUE(QFileInfo(normal).fileName().startsWith(QLatin1String("sherpa_")));
    EXPECT_EQ(QFileInfo(normal).absolutePath(), QFileInfo(SherpaEngine::speechDir()).absoluteFilePath());
    const SoundFigures figures = soundFigures(normal);
    EXPECT_GT(figures.seconds, 1.0) << "speech as long as its tokens";
    EXPECT_GT(figures.rms, 0.1) << "not silence";
    const QString fast = runTask(engine.synthesize(QStringLiteral("Hello world. Glimmer screen!"), 2.0), 60000);
    // Double speed should take about half the time; 0.75 leaves room for parts that do not scale.
    // Speech of 4 seconds at rate 1.0 must come out under 3 seconds.
    EXPECT_LT(soundFigures(fast).seconds, figures.seconds * 0.75) << "a faster rate speaks shorter";
    QFile::remove(normal);
    QFile::remove(fast);

    // Words the model has no sounds for give no audio, and the library's own failures stay failures.
    try {
        runTask(engine.synthesize(QStringLiteral("qqqq"), 1.0), 60000);
        ADD_FAILURE() << "no audio expected";
    } catch (const Failure &failure) {
        // This compares message(), the bare reason, whereas the other tests compare text(), which
        // carries the "Exception: " prefix.
        EXPECT_EQ(failure.message(), QStringLiteral("empty audio"));
    }
}

} // namespace

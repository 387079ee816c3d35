#include "platform/preference_store.h"
#include "qt_test_support.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <memory>
#include <vector>

using namespace gp::test;

namespace {

// The process-wide store is made before the application and goes after it, as in the Console.
// A probe child holds one that way; the parent reads what it left behind.
const std::unique_ptr<PreferenceStore> outlivingStore =
    qEnvironmentVariableIsSet("GP_STORE_PROBE")
        ? std::make_unique<PreferenceStore>(qEnvironmentVariable("GP_STORE_PROBE"))
        : nullptr;

TEST(PreferenceStoreProbe, ChangeAndLeave)
{
    if (!outlivingStore)
        GTEST_SKIP() << "only run by the store lifetime test";
    runTask(outlivingStore->setString(QStringLiteral("kept"), QStringLiteral("yes")));
}

TEST(PreferenceStoreLifetime, AStoreThatOutlivesTheApplicationClosesCleanly)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("ui_preferences.json"));
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("GP_STORE_PROBE"), file);
    // Under ASan anything the store leaves undeleted at exit fails the child.
    env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=1:exitcode=23"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=PreferenceStoreProbe.*")});
    ASSERT_TRUE(child.waitForFinished(20000));
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << child.readAll().toStdString();
    QFile written(file);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_TRUE(written.readAll().contains("\"tessary.kept\":\"yes\""));
}

// Setters fired together, as a burst of orders does: writes end while many of them wait, some ending
// twice before a waiter runs again. Each setter completes once its change is on disk.
TEST(PreferenceStoreBurst, SettersFiredTogetherAllCompleteWithTheirChangesWritten)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("ui_preferences.json"));
    constexpr int kSetters = 500;
    {
        PreferenceStore store(file);
        auto burst = [&]() -> QCoro::Task<> {
            std::vector<QCoro::Task<>> setters;
            for (int i = 0; i < kSetters; ++i)
                setters.push_back(store.setInt(QStringLiteral("k%1").arg(i % 50), i));
            for (auto &setter : setters)
                co_await setter;
        };
        runTask(burst(), 30000);
    }
    QFile written(file);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    const QByteArray text = written.readAll();
    for (int k = 0; k < 50; ++k)
        EXPECT_TRUE(text.contains(QStringLiteral("\"tessary.k%1\":%2").arg(k).arg(kSetters - 50 + k).toUtf8())) << k;
}

// The changes of one step (a content order's saved contents and parameters) go to disk in one write,
// begun after the step, not one write each.
TEST(PreferenceStoreBurst, ChangesOfOneStepShareOneWrite)
{
    QTemporaryDir dir;
    PreferenceStore store(dir.filePath(QStringLiteral("ui_preferences.json")));
    int writes = 0;
    QObject::connect(&store, &PreferenceStore::writeEnded, [&](quint64, const QString &error) {
        EXPECT_EQ(error, QString());
        ++writes;
    });
    auto step = [&]() -> QCoro::Task<> {
        QCoro::Task<> contents = store.setString(QStringLiteral("contents"), QStringLiteral("{}"));
        QCoro::Task<> params = store.setString(QStringLiteral("contentParams"), QStringLiteral("{}"));
        co_await contents;
        co_await params;
    };
    runTask(step(), 10000);
    EXPECT_EQ(writes, 1);
}

} // namespace

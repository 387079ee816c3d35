/*
 * Checks how S picks Chinese or English texts: the settings "zh" and "en" decide by themselves,
 * other values leave it to the language of the platform locale. The fixture points
 * S::platformLocale at a function that reads a file-level string, so a test can change platform
 * and setting between two reads. Both are static in S and outlive a test, so TearDown puts them
 * back. The real platform lookup is tested by starting this same program again with another
 * environment and reading the flag from its output.
 */
#include "l10n/s.h"
#include "qt_test_support.h"

#include <QProcess>

namespace {

QString platformName;
// Builds the locale anew at each call, so assigning platformName takes effect at the next lookup.
QLocale fakePlatform()
{
    return QLocale(platformName);
}

class STest : public ::testing::Test {
protected:
    void SetUp() override { S::platformLocale = &fakePlatform; }
    void TearDown() override
    {
        S::platformLocale = &QLocale::system;
        S::localeSetting = QStringLiteral("system");
    }
};

} // namespace

TEST_F(STest, SettingDecidesAndOtherwiseOnlyThePlatformLanguagePartCounts)
{
    struct Case {
        const char *setting;
        const char *platform;
        bool zh;
    };
    // "fr" and the empty setting behave like "system", so zh_TW and zh_SG decide there. "ZH" is
    // not taken for "zh": the setting is case-sensitive, and en_US then gives English.
    const Case cases[] = {
        {"zh", "en_US", true},          {"en", "zh_CN", false}, {"system", "zh_TW", true},
        {"system", "zh_Hant_HK", true}, {"fr", "zh_TW", true},  {"system", "ja_JP", false},
        {"system", "en_GB", false},     {"", "zh_SG", true},    {"ZH", "en_US", false},
    };
    for (const Case &c : cases) {
        S::localeSetting = QString::fromLatin1(c.setting);
        platformName = QString::fromLatin1(c.platform);
        EXPECT_EQ(S::zh(), c.zh) << c.setting << " on " << c.platform;
    }
}

TEST_F(STest, TextsFollowTheFlagAtEveryReadAndFormattersInsertTheirValue)
{
    // Stays English for the whole test, so the Chinese half also shows the setting outranking the
    // platform.
    platformName = QStringLiteral("en_US");
    S::localeSetting = QStringLiteral("zh");
    EXPECT_EQ(S::cancel(), QStringLiteral("取消"));
    EXPECT_EQ(S::speechSherpaCancel(), QStringLiteral("取消"));
    EXPECT_EQ(S::cacheCleared(0), QStringLiteral("已清理 0 个文件"));
    EXPECT_EQ(S::remoteControllingId(QStringLiteral("r 7")), QStringLiteral("#r 7 正在控制中"));
    EXPECT_EQ(S::updateForcedWarning(9), QStringLiteral("此版本必须安装，将在 9 秒后自动升级。"));
    EXPECT_EQ(S::bgmDuckTo(20), QStringLiteral("降低到 20%"));

    S::localeSetting = QStringLiteral("en");
    EXPECT_EQ(S::cancel(), QStringLiteral("Cancel"));
    EXPECT_EQ(S::cacheCleared(0), QStringLiteral("0 files cleared"));
    EXPECT_EQ(S::remoteControllingId(QStringLiteral("r 7")), QStringLiteral("#r 7 controlling"));
    EXPECT_EQ(S::updateForcedWarning(1),
              QStringLiteral("This update is required and will start automatically in 1 seconds."));
    EXPECT_EQ(S::bgmDuckTo(10), QStringLiteral("Lower to 10%"));
}

// Run in a child process whose environment names the platform language.
TEST(SPlatformProbe, Report)
{
    if (qEnvironmentVariable("GP_S_PROBE").isEmpty())
        GTEST_SKIP() << "only run by the platform language test";
    // No fixture is used here, so S still has its start-up values. The parent test searches for
    // this exact text.
    printf("S.zh=%d\n", S::zh() ? 1 : 0);
}

TEST(SPlatform, BeforeSettingsAreLoadedThePlatformLanguageDecides)
{
    struct Case {
        const char *lang;
        bool zh;
    };
    for (const Case c : {Case{"zh_TW.UTF-8", true}, Case{"zh_CN.UTF-8", true}, Case{"ja_JP.UTF-8", false},
                         Case{"en_US.UTF-8", false}}) {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("GP_S_PROBE"), QStringLiteral("1"));
        // LC_ALL outranks LANG, so a value inherited from the machine would win if only LANG were
        // replaced.
        env.insert(QStringLiteral("LC_ALL"), QString::fromLatin1(c.lang));
        env.insert(QStringLiteral("LANG"), QString::fromLatin1(c.lang));
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=SPlatformProbe.*")});
        // Also false when the child could not be started.
        ASSERT_TRUE(child.waitForFinished(20000));
        const QString out = QString::fromUtf8(child.readAllStandardOutput());
        // A search, not an equality, because the test framework prints its own lines around the
        // flag.
        EXPECT_TRUE(out.contains(c.zh ? QStringLiteral("S.zh=1") : QStringLiteral("S.zh=0")))
            << c.lang << ": " << out.toStdString();
    }
}

/*
 * Puts a real ConsoleApp in a real ConsoleWindow on top of a service view made of plain public
 * fields, so a test decides what the window reads. The getters return those fields or fixed
 * answers, the commands finish at once, and the update calls count themselves.
 * ConsoleWindowFixture gives each test a new preference store, run log and config in a temporary
 * home. Values set before open() are there for the first build; after a later change the test
 * emits changed() so that the window reads them again.
 */
#pragma once
// A window-side view of the device service whose values each test sets, and whose update road
// records what the window asks of it.
#include "base/run_log.h"
#include "console/console_window.h"
#include "core/settings/app_config.h"
#include "display/console_app.h"
#include "display/console_service_view.h"
#include "display/menu_panel.h"
#include "display/theme.h"
#include "platform/preference_store.h"

#include "qt_test_support.h"

#include <QDateTime>
#include <QFile>
#include <QTest>
#include <QVBoxLayout>

#include <functional>
#include <stdexcept>

// The values the window reads, set by each test.
class FixedServiceView : public ConsoleServiceView {
public:
    qint64 id = 0;
    QString state = QStringLiteral("boot");
    QString address;
    QStringList addresses;
    QStringList lines;
    int enterDisplayCalls = 0;

    qint64 deviceId() const override { return id; }
    QString status() const override { return state; }
    QString lip() const override { return address; }
    QStringList lanIps() const override { return addresses; }
    std::optional<std::pair<QString, QString>> activeRemote() const override { return std::nullopt; }
    qint64 benchId() const override { return 0; }
    QString accessMode() const override { return QStringLiteral("broker"); }
    bool anyAreaOpen() const override { return false; }
    QStringList logs() const override { return lines; }
    QCoro::Task<> closeAllAreas() override { co_return; }
    QCoro::Task<> enterDisplay() override
    {
        ++enterDisplayCalls;
        co_return;
    }
    QCoro::Task<> setControlCodeEnabled(bool) override { co_return; }
    QCoro::Task<> reportControlCode() override { co_return; }
    int agentPort() const override { return port; }
    int agentClientCount() const override { return agents; }
    int port = 9770;
    int agents = 0;
    // The home page test reads the reg value back from the badge's dialog as "Server:
    // reg.example".
    PvtRecords readPvtConfig() const override { return {QStringLiteral("broker"), Json{{"reg", "reg.example"}}}; }
    QCoro::Task<> applyPvtConfig(Json, Json, QString, Json) override { co_return; }
    bool isAreaOpen(const QString &) const override { return false; }
    QCoro::Task<> applyLayout(AreaLayout) override { co_return; }
    QCoro::Task<> openArea(QString) override { co_return; }
    QCoro::Task<> closeArea(QString) override { co_return; }
    QCoro::Task<> openAllAreas() override { co_return; }
    QCoro::Task<std::optional<int>> setCacheEnabled(bool) override { co_return std::nullopt; }
    QCoro::Task<> reportLocalConfig(bool) override { co_return; }
    QCoro::Task<> applyBenchId(uint32_t) override { co_return; }

    // Empty means that a check finds no update, and the hook is then not called.
    std::optional<ApplicationEdition> found;
    int checks = 0;
    int accepts = 0;
    int dismissals = 0;
    // What accepting does; it succeeds at once unless replaced.
    std::function<QCoro::Task<>()> accept;
    std::function<void(const ApplicationEdition &)> hook;

    QCoro::Task<std::optional<ApplicationEdition>> checkApplicationUpdate() override
    {
        ++checks;
        // The hook runs before the check returns, so the window has been told of the edition by
        // the time the caller resumes. Without a registered hook the edition is only returned.
        if (found && hook)
            hook(*found);
        co_return found;
    }
    QCoro::Task<> acceptApplicationUpdate() override
    {
        // Counted before the wait, so an accept that throws is still counted; its exception passes
        // on to the caller.
        ++accepts;
        if (accept)
            co_await accept();
    }
    void dismissApplicationUpdate() override { ++dismissals; }
    void setUpdateHook(std::function<void(const ApplicationEdition &)> presenter) override
    {
        hook = std::move(presenter);
    }
};

// The Console window with its user interface on the fixed view, in English.
class ConsoleWindowFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The store is dropped before the config is made, so the config cannot load values left by
        // an earlier test.
        PreferenceStore::resetInstance();
        RunLog::reset();
        RunLog::init();
        buildAppTheme(*qApp);
        config = std::make_unique<AppConfig>(&PreferenceStore::instance());
        gp::test::runTask(config->load());
        // The tests compare English texts, and the language tests start from this value.
        gp::test::runTask(config->saveLocale(QStringLiteral("en")));
    }
    void TearDown() override
    {
        // The window goes first because ConsoleApp holds plain pointers to the config and the
        // service.
        window.reset();
        // Saves the pages started without waiting end before the store goes, or their waits never do.
        gp::test::runTask(PreferenceStore::instance().remove(QStringLiteral("flush")), 5000);
        config.reset();
        PreferenceStore::resetInstance();
        RunLog::reset();
    }

    void open()
    {
        window = std::make_unique<ConsoleWindow>();
        // A fixed size keeps wrapping and scrolling the same from run to run.
        window->setFixedSize(640, 520);
        auto *layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        // The window is the parent and deletes the app; the member is only a pointer for looking
        // and is not valid after the window is reset.
        app = new ConsoleApp(config.get(), &service, window.get());
        layout->addWidget(app);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }

    // Null in remote mode, so call it only while the screen mode shows.
    MenuPanel *panel() const { return app->menuPanel(); }
    template <typename T = QWidget>
    T *find(const char *name) const
    {
        // Returns null when nothing matches and also finds hidden widgets, so tests check
        // isVisible() separately.
        return window->findChild<T *>(QString::fromLatin1(name));
    }

    QString devLog() const
    {
        QFile file(RunLog::folder() + QStringLiteral("/dev-") + RunLog::_dayOf(QDateTime::currentDateTime())
                   + QStringLiteral(".log"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // Declared first and so destroyed last, after the members that may use files in it.
    gp::test::TempHome home;
    std::unique_ptr<AppConfig> config;
    FixedServiceView service;
    std::unique_ptr<ConsoleWindow> window;
    ConsoleApp *app = nullptr;
};

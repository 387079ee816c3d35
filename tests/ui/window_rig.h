#pragma once
// The Console window on the virtual display, wired as the Console wires it: the settings store, the
// device service with the device library online on a private mosquitto, the renderer manager
// starting the real renderer of the stage tree, and the window with its menu panel. View is the
// window's view of the service (a test's own subclass can inject faults). Built once per binary:
// a device start and a renderer cost seconds.
#include <QApplication>

#include "base/run_log.h"
#include "base/signal_wait.h"
#include "binding/src/device.h"
#include "console/console_window.h"
#include "core/renderer/ipc_server.h"
#include "core/renderer/renderer_manager.h"
#include "core/service/device_service.h"
#include "core/service/display_controller.h"
#include "core/settings/app_config.h"
#include "display/console_app.h"
#include "display/device_service_view.h"
#include "display/menu_panel.h"
#include "display/theme.h"
#include "mosquitto_broker.h"
#include "platform/binding_preferences.h"
#include "platform/preference_store.h"
#include "platform/windows_layout.h"
#include "ipc_start.h"
#include "qt_test_support.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QSet>
#include <QTest>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

namespace gp::test {

inline constexpr char kRigDeviceId[] = "515151";
inline constexpr char kRigDeviceKey[] = "SettingsRig01";
inline constexpr char kRigDeviceSecret[] = "5e1d0c55b2a94f3e8c6b1a2d3e4f5a60";

inline bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// The Console's parts, built once for the binary (a device start and a renderer cost seconds).
template <typename View>
class WindowRig {
public:
    WindowRig()
    {
        if (!broker.start())
            throw std::runtime_error("broker: " + broker.error());
        if (!gp::test::copyStageTree(home.path(QStringLiteral("app"))))
            throw std::runtime_error("cannot copy the stage tree");
        const nlohmann::json stored = {{"mv.sys.device", kRigDeviceId},
                                       {"mv.sys.key", kRigDeviceKey},
                                       {"mv.sys.secret", kRigDeviceSecret},
                                       {"mv.sys.pvt", "broker"},
                                       {"mv.sys.broker_info", brokerInfo().dump()}};
        if (!writeFile(home.path(QStringLiteral("data/Morvane/") + MorvaneDevice::product().key
                                 + QStringLiteral("/storage.json")),
                       QByteArray::fromStdString(stored.dump())))
            throw std::runtime_error("cannot write the device storage");
        RunLog::reset();
        RunLog::init();
        buildAppTheme(*qApp);
        PreferenceStore::resetInstance();
        config = new AppConfig(&PreferenceStore::instance());
        runTask(config->load());
        BindingPreferences::install();
        runTask(config->saveLocale(QStringLiteral("en")));
        runTask(config->saveMode(QStringLiteral("screen")));

        const int port = startIpc(ipc, 23000, 2000);
        if (port == 0)
            throw std::runtime_error("no port for the renderer line server");
        renderers = new RendererManager(&ipc);
        renderers->rendererPath = WindowsLayout::rendererPath();
        renderers->areaPath = WindowsLayout::areaPath();
        renderers->screenWidth = 1920;
        renderers->screenHeight = 1080;
        display.screenWidth = 1920;
        display.screenHeight = 1080;
        display.setLayout(config->layout);
        service = new DeviceService(config, &display, renderers);
        // No cloud echoes setting changes here: without this, each change the tests make would be
        // rolled back a few seconds later, in the middle of a later test.
        service->cfgDebounceMs = 24 * 3600 * 1000;
        view = new View(service, config);
        runTask(service->start(), 30000);

        window = new ConsoleWindow;
        window->setFixedSize(640, 520);
        auto *layout = new QVBoxLayout(window);
        layout->setContentsMargins(0, 0, 0, 0);
        app = new ConsoleApp(config, view, window);
        layout->addWidget(app);
        window->show();
        if (!QTest::qWaitForWindowExposed(window))
            throw std::runtime_error("the window is not shown");
        if (!waitUntil([this] { return service->status() == QLatin1String("online"); }, 30000))
            throw std::runtime_error("the device did not come online: " + service->logs().join(u'\n').toStdString());
    }
    ~WindowRig()
    {
        delete window;
        runTask(renderers->closeAll(), 10000);
        service->stop();
        delete view;
        delete service;
        delete renderers;
        runTask(PreferenceStore::instance().remove(QStringLiteral("flush")), 5000);
        delete config;
        PreferenceStore::resetInstance();
        RunLog::reset();
    }

    nlohmann::json brokerInfo() const { return {{"host", broker.host()}, {"port", broker.port()}}; }

    MenuPanel *panel() const { return app->menuPanel(); }
    // The named widget of the panel's current content (an earlier content may wait for its
    // deletion), else of the window (dialogs, the QR page).
    template <typename T = QWidget>
    T *find(const QString &name) const
    {
        if (panel() && panel()->content())
            if (T *found = panel()->content()->template findChild<T *>(name))
                return found;
        return window->template findChild<T *>(name);
    }
    // Opens the pages from the home page (each id after the one before).
    void show(const QStringList &pages)
    {
        while (!panel()->pages().isEmpty())
            panel()->_back();
        for (const QString &page : pages)
            panel()->_open(page);
        settle();
    }
    // Lets layout and painting run, so sizes are those on screen.
    static void settle()
    {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        gp::test::processEventsFor(60);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    QString devLog() const
    {
        QFile file(RunLog::folder() + QStringLiteral("/dev-") + RunLog::_dayOf(QDateTime::currentDateTime())
                   + QStringLiteral(".log"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    void language(const char *locale)
    {
        runTask(config->saveLocale(QString::fromLatin1(locale)));
        settle();
    }

    TempHome home;
    gptest::MosquittoBroker broker{{{kRigDeviceKey, kRigDeviceSecret}}};
    AppConfig *config = nullptr;
    IpcServer ipc;
    DisplayController display;
    RendererManager *renderers = nullptr;
    DeviceService *service = nullptr;
    View *view = nullptr;
    ConsoleWindow *window = nullptr;
    ConsoleApp *app = nullptr;
};

// Distinct colours in an image: a blank or one-colour page has one or two.
inline int colours(const QImage &image)
{
    QSet<QRgb> seen;
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2)
            seen.insert(image.pixel(x, y));
    return int(seen.size());
}

// Builds the binary's rig before its first test and drops it after the last; when it cannot be built,
// the rig stays null and error says why.
template <typename Rig>
class RigEnvironment : public ::testing::Environment {
public:
    RigEnvironment(Rig **rig, std::string *error) : _rig(rig), _error(error) {}
    void SetUp() override
    {
        try {
            *_rig = new Rig;
        } catch (const std::exception &error) {
            *_error = error.what();
        }
    }
    void TearDown() override
    {
        delete *_rig;
        *_rig = nullptr;
    }

private:
    Rig **_rig;
    std::string *_error;
};

} // namespace gp::test

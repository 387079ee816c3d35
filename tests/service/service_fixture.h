#pragma once
// A device service wired to real parts: the settings on a private preference file, the renderer line
// server on free loopback ports, the renderer manager starting the renderer probe as the renderer
// program, and the native device library. What leaves for the cloud is caught at the publishing
// seam: every reply and event, with its topic and mid.
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <memory>

#include "binding/src/device.h"
#include "cloud_provisioning.h"
#include "core/settings/app_config.h"
#include "core/service/device_service.h"
#include "device_service_test_access.h"
#include "core/service/display_controller.h"
#include "core/renderer/ipc_server.h"
#include "core/renderer/renderer_manager.h"
#include "base/run_log.h"
#include "l10n/s.h"
#include "platform/preference_store.h"
#include "ipc_start.h"
#include "qt_test_support.h"
#include "no_windows.h"
#include "renderer_probe.h"
#include "working_directory.h"

namespace gp::test {

// The two replies an order can get.
inline Json ok()
{
    return Json{{"ret", "ok"}};
}
inline Json error(const std::string &message)
{
    return Json{{"ret", "error"}, {"msg", message}};
}

struct Published {
    SysTopic topic;
    Json value;
    QString mid;
};

class ServiceFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        probeDir = useProbeRecords(home);
        qunsetenv("GP_PROBE_NO_UI_READY");
        ASSERT_TRUE(installProbeAs(home.path(QStringLiteral("app/renderer/Renderer"))));
        RunLog::reset();
        RunLog::init();

        // A file of its own: the binding writes through the process-wide store, and two stores on one
        // file would replace each other's temporary file.
        store = std::make_unique<PreferenceStore>(home.path(QStringLiteral("settings/ui_preferences.json")));
        config = std::make_unique<AppConfig>(store.get());
        runTask(config->load());
        config->mode = QStringLiteral("screen");
        S::localeSetting = QStringLiteral("en");

        const int port = startIpc(ipc, 21000, 3000);
        ASSERT_NE(port, 0);
        renderers = std::make_unique<RendererManager>(&ipc);
        renderers->windows = &noWindows;
        service = std::make_unique<DeviceService>(config.get(), &display, renderers.get());
        internals = DeviceServiceTestAccess(service.get());
        service->publisher = [this](SysTopic topic, const QString &payload, const QString &mid) {
            const std::optional<Json> value = parseJson(payload);
            published.push_back({topic, value ? *value : Json(payload.toStdString()), mid});
            return true;
        };
    }

    void TearDown() override
    {
        if (renderers)
            runTask(renderers->closeAll(), 5000);
        // Settings saves started without waiting (values the device echoed) end before the store goes:
        // no more echoes once the device is gone, and one last write carries every change before it.
        if (service)
            service->stop();
        if (store)
            runTask(store->remove(QStringLiteral("flush")), 5000);
        service.reset();
        renderers.reset();
        config.reset();
        store.reset();
        // Waits that ended when what the service owned went resume from the event loop: here, not
        // never (after the last test no loop turns again).
        QCoreApplication::sendPostedEvents();
        RunLog::reset();
    }

    // A device activated before: its identity and the cloud host lie in the binding's storage, so a
    // start never asks the built-in activation host and registers at the given (fake) cloud.
    void provision(const gptest::CloudIdentity &id, uint16_t cloudPort)
    {
        MorvaneDevice::useProduct(MvProduct{QString::fromStdString(id.product_key),
                                            QString::fromStdString(id.product_secret), QStringLiteral("glimmerpane"),
                                            QStringLiteral("linux"), QStringLiteral("t1")});
        const QString folder = home.path(QStringLiteral("data/Morvane/") + QString::fromStdString(id.product_key));
        QDir().mkpath(folder);
        QFile file(folder + QStringLiteral("/storage.json"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(QJsonObject{{"mv.sys.device", QString::number(id.device_id)},
                                             {"mv.sys.key", QString::fromStdString(id.device_key)},
                                             {"mv.sys.secret", QString::fromStdString(id.device_secret)},
                                             {"mv.sys.host", QStringLiteral("127.0.0.1:%1").arg(cloudPort)}})
                       .toJson());
    }

    // A device of the real library, without set-up: replies have somewhere to go.
    void attachDevice() { internals.device() = std::make_shared<MorvaneDevice>(); }

    void setLayout(const AreaLayout &layout)
    {
        config->layout = layout;
        display.setLayout(layout);
    }
    static AreaLayout twoAreas()
    {
        AreaLayout layout;
        AreaDef a1;
        a1.name = QStringLiteral("a1");
        a1.w = 0.5;
        AreaDef a2 = a1;
        a2.name = QStringLiteral("a2");
        a2.x = 0.5;
        layout.areas = {a1, a2};
        layout.defaultArea = QStringLiteral("a1");
        return layout;
    }

    std::vector<Published> on(SysTopic topic) const
    {
        std::vector<Published> found;
        for (const Published &p : published)
            if (p.topic == topic)
                found.push_back(p);
        return found;
    }
    std::vector<Json> events() const
    {
        std::vector<Json> found;
        for (const Published &p : on(SysTopic::event))
            found.push_back(p.value);
        return found;
    }
    bool hasEvent(const Json &event) const
    {
        for (const Json &e : events())
            if (e == event)
                return true;
        return false;
    }
    std::optional<Json> replyOf(const QString &mid) const
    {
        for (const Published &p : on(SysTopic::order))
            if (p.mid == mid)
                return p.value;
        return std::nullopt;
    }
    int repliesTo(const QString &mid) const
    {
        int count = 0;
        for (const Published &p : on(SysTopic::order))
            count += p.mid == mid;
        return count;
    }

    // Sends one order and waits for its reply.
    Json order(const Json &payload, int timeoutMs = 5000)
    {
        const QString mid = QStringLiteral("m%1").arg(++mids);
        internals.order(mid, payload);
        if (!waitUntil([&] { return replyOf(mid).has_value(); }, timeoutMs)) {
            ADD_FAILURE() << "no reply to " << payload.dump();
            return Json();
        }
        return *replyOf(mid);
    }

    // Every line the probe renderer of the area received, in order.
    QStringList received(const QString &area) const
    {
        QFile file(probeDir + QStringLiteral("/renderer-%1.log").arg(area));
        QStringList lines;
        if (!file.open(QIODevice::ReadOnly))
            return lines;
        for (const QString &entry : QString::fromUtf8(file.readAll()).split(u'\n'))
            if (entry.startsWith(QStringLiteral("recv ")))
                lines << entry.mid(5);
        return lines;
    }
    bool waitReceived(const QString &area, const Json &command, int timeoutMs = 5000) const
    {
        const QString line = jsonText(command);
        return waitUntil([&] { return received(area).contains(line); }, timeoutMs);
    }

    // Starts the area's renderer and waits until it is bound and started.
    void openRenderer(const QString &area)
    {
        const std::optional<DeviceService::Position> position = internals.areaPos(area);
        ASSERT_TRUE(position);
        runTask(renderers->ensure(area, RendererManager::rectOf(*position)));
        ASSERT_TRUE(waitUntil([&] { return ipc.hasRenderer(area); }));
        ASSERT_TRUE(waitReceived(area, Json{{"cmd", "title"}, {"title", "Display Area - " + area.toStdString()}}));
    }

    bool devLogHas(const QString &text) const { return gp::test::devLogHas(text); }
    bool serviceLogHas(const QString &text) const { return service->logs().join(u'\n').contains(text); }

    TempHome home;
    QString probeDir;
    std::unique_ptr<PreferenceStore> store;
    std::unique_ptr<AppConfig> config;
    DisplayController display;
    IpcServer ipc;
    NoWindows noWindows;
    std::unique_ptr<RendererManager> renderers;
    std::unique_ptr<DeviceService> service;
    // The service's internal steps and state, for what its operations do not show.
    DeviceServiceTestAccess internals;
    std::vector<Published> published;
    int mids = 0;
};

} // namespace gp::test

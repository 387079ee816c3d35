// The binding with the real device library: the facade used in the device service's order, the
// library's callbacks reaching the event loop's thread in the worker's order, and closing.
#include "binding/src/device.h"
#include "qt_test_support.h"
#include "test_library.h"
#include "working_directory.h"

#include <QDir>
#include <QFile>
#include <QThread>

using gp::test::runTask;
using gp::test::waitUntil;
using gp::test::WorkingDirectory;

namespace {

struct Recorder {
    std::vector<QString> events;
    std::set<QThread *> threads;
    void note(QString what)
    {
        threads.insert(QThread::currentThread());
        events.push_back(std::move(what));
    }
    int indexOf(const QString &what) const
    {
        auto it = std::find(events.begin(), events.end(), what);
        return it == events.end() ? -1 : int(it - events.begin());
    }
};

// Values an earlier Console kept in the binding's storage: the device's credentials (so set-up has
// no activation to run) and a cloud host on a loopback port where nothing listens.
void seedStoredValues(const gp::test::TempHome &home)
{
    const QString folder = home.path("data/Morvane/" + MorvaneDevice::product().key);
    QDir().mkpath(folder);
    QFile stored(folder + "/storage.json");
    ASSERT_TRUE(stored.open(QIODevice::WriteOnly));
    stored.write(R"({"mv.sys.device":"1001","mv.sys.key":"devkey01","mv.sys.secret":"devsecret01",)"
                 R"("mv.sys.host":"127.0.0.1:9","mv.dev.volume":"35"})");
}

// Registers every callback in the order the device service uses.
void registerAll(MorvaneDevice &device, Recorder &seen)
{
    device.setProduct();
    device.onDebug([&](const QString &tag, const QString &text) { seen.note("debug " + tag + " " + text); });
    device.onSystemStateChange(
        [&](SysState now, SysState before) { seen.note(toString(now) + "<-" + toString(before)); });
    device.config().addConfig(QStringLiteral("volume"), 1, 1);
    device.config().onConfig(
        [&](const QString &key, const QString &value) { seen.note("config " + key + "=" + value); });
    device.order().onOrder([&](const QString &mid, const QVariant &) { seen.note("order " + mid); });
    device.state().onFetch([&] {
        seen.note(QStringLiteral("fetch"));
        return QVariantMap{{"mode", "screen"}};
    });
}

// A device with every callback registered, in a home holding an earlier Console's stored values.
class RealLibrary : public ::testing::Test {
protected:
    void SetUp() override
    {
        seedStoredValues(home);
        registerAll(device, seen);
    }
    void TearDown() override { device.dispose(); }

    gp::test::TempHome home;
    WorkingDirectory cwd{home.path()};
    Recorder seen;
    MorvaneDevice device;
};

TEST_F(RealLibrary, SetUpReportsReachTheLoopThreadInTheLibrarysOrder)
{
    EXPECT_EQ(runTask(device.setup(), 20000), 0);
    ASSERT_TRUE(waitUntil([&] { return seen.indexOf("SysState.loop<-SysState.boot") >= 0; }))
        << "set-up's state changes never reached the loop";
    EXPECT_EQ(seen.threads, std::set<QThread *>{QCoreApplication::instance()->thread()});
    ASSERT_FALSE(seen.events.empty());
    EXPECT_TRUE(seen.events.front().startsWith("debug SYS ")) << seen.events.front().toStdString();
    EXPECT_LT(seen.indexOf("SysState.boot<-SysState.idle"), seen.indexOf("SysState.loop<-SysState.boot"));
    EXPECT_GE(seen.indexOf("SysState.boot<-SysState.idle"), 1) << "the banner comes first";
    device.dispose();
}

TEST_F(RealLibrary, DisposeTwiceClosesOnceAndTheHandleIsGone)
{
    EXPECT_EQ(runTask(device.setup(), 20000), 0);
    device.dispose();
    const size_t afterClose = seen.events.size();
    device.dispose();
    EXPECT_TRUE(device.core().closed());
    EXPECT_EQ(device.core().setup(), -3) << "the library no longer knows the handle";
    EXPECT_EQ(runTask(device.setup()), 10011);
    gp::test::processEventsFor(50);
    EXPECT_EQ(seen.events.size(), afterClose) << "nothing is delivered for a closed device";
}

TEST_F(RealLibrary, SetupHandsTheBindingsStoredValuesToTheLibrary)
{
    const QString key = MorvaneDevice::product().key;
    EXPECT_EQ(runTask(device.setup(), 20000), 0);
    EXPECT_EQ(device.getDeviceID(), 1001u) << "the stored device id reached the library";

    QFile library(home.path("data/Morvane-device-" + key + "/storage.json"));
    ASSERT_TRUE(library.open(QIODevice::ReadOnly)) << "the library keeps its own file in its own folder";
    const QByteArray text = library.readAll();
    EXPECT_TRUE(text.contains("devkey01")) << text.constData();
    EXPECT_TRUE(text.contains("127.0.0.1:9")) << text.constData();
    QFile stored(home.path("data/Morvane/" + key + "/storage.json"));
    stored.open(QIODevice::ReadOnly);
    EXPECT_TRUE(stored.readAll().startsWith(R"({"mv.sys.device":"1001")"))
        << "the binding's own file is left as it was";
    device.dispose();
}

TEST_F(RealLibrary, IdsAndARefusedPublishThroughTheFacade)
{
    ASSERT_EQ(runTask(device.setup(), 20000), 0);
    EXPECT_EQ(device.setBenchID(70000), 0);
    EXPECT_EQ(device.getBenchID(), 70000u & 0xFFFFu) << "the library keeps the bench id's low 16 bits";
    // Not connected to any broker: the library refuses, and the facade says so without throwing.
    EXPECT_FALSE(device.message().publishMessage(SysTopic::order, QVariantMap{{"ret", "ok"}}, QStringLiteral("m1")));
    device.dispose();
    EXPECT_EQ(device.getBenchID(), 0u) << "a closed handle reads as a failed getter";
}

TEST_F(RealLibrary, ManyDevicesOneAfterAnother)
{
    // Each start builds a new facade; the old one's entry points are given back at close. Without
    // that, registering runs out of entry points and throws.
    for (int i = 0; i < 70; ++i) {
        Recorder each;
        MorvaneDevice another;
        ASSERT_NO_THROW(registerAll(another, each)) << "device " << i;
        another.dispose();
    }
}

} // namespace

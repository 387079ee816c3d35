// The binding's own marshalling, against a device library that records what it receives: texts in
// and out, getters, results, callbacks delivered on the event loop, fetch answers and closing.
#include "base/failure.h"
#include "binding/src/device.h"
#include "binding/src/internal/json_codec.h"
#include "fake_device.h"
#include "qt_test_support.h"
#include "test_library.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <dlfcn.h>

using gp::test::runTask;
using gp::test::waitUntil;

namespace {

// Drives MorvaneDevice against a scripted device library and compares what each side received. A
// test sets results in the one process-wide FakeControl, uses the facade, then reads back the
// recorded calls. Callbacks are made from plain threads, and the test then runs the event loop
// until the expected deliveries have been seen. Because the control is shared, the fixture resets
// it before each test and checks afterwards that no handed-out text is still alive. Some tests
// deliberately keep the loop idle, so they depend on the order of joining, waiting and disposing.
FakeControl &fake()
{
    // The lambda runs once, on the first call, and later calls return the stored pointer. SetUp
    // makes that first call.
    static FakeControl *control = [] {
        // The binding opens the library on first use; make sure it has before asking it for its hooks.
        gp::test::QtAppEnvironment::app();
        {
            // The calls this device records while opening and closing do not disturb the first
            // test, since fake() returns before SetUp runs reset() on the result.
            MorvaneDevice warmUp;
        }
        // RTLD_NOLOAD gives a handle only when the library is already resident, so the hooks come
        // from the instance the binding uses. The handle is never closed, which keeps the library
        // mapped for as long as the static pointer is used.
        void *library = dlopen(GP_TEST_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
        return reinterpret_cast<FakeControl *(*)()>(dlsym(library, "fake_control"))();
    }();
    return *control;
}

class Marshal : public ::testing::Test {
protected:
    // reset() first joins device threads left by an earlier test, so they cannot write into the
    // new test's records. The product is set through a static call and one test replaces it, so it
    // is put back here each time.
    void SetUp() override
    {
        fake().reset();
        MorvaneDevice::useProduct(MvProduct::fromBuild());
    }
    void TearDown() override
    {
        // The test body's device is already gone here. Running the loop once more lets work that
        // is still queued release its texts before they are counted.
        QCoreApplication::processEvents();
        EXPECT_EQ(fake().liveTextCount(), 0u) << "a callback text was never released";
        EXPECT_EQ(fake().badReleases, 0) << "a callback text was released twice (or was not ours)";
    }

    static std::string bytes(const char *utf8) { return std::string(utf8); }

    // A fixture member outlives the locals of the test body, so the folder is still there while a
    // device is being destroyed.
    gp::test::TempHome home;
};

// Comparing the whole list fixes both order and content: an extra call during construction fails
// too. The debug, state, order and config entries are absent because nobody has subscribed yet.
TEST_F(Marshal, ConstructionSetsUpdateModeIdentityAndTheUpdateListenerFirst)
{
    MorvaneDevice device;
    std::vector<std::string> names;
    for (const FakeCall &call : fake().calls)
        names.push_back(call.name);
    const std::vector<std::string> expected = {"mv_device_new", "mv_device_set_sdk_identity",
                                               "mv_device_set_ota_self_update", "mv_tessary_on_ota"};
    EXPECT_EQ(names, expected);
    const FakeCall identity = fake().callsNamed("mv_device_set_sdk_identity").at(0);
    EXPECT_EQ(identity.texts, (std::vector<std::string>{"tessary", "0.7.0"}));
    EXPECT_EQ(fake().callsNamed("mv_device_set_ota_self_update").at(0).numbers.at(0), 0);
}

TEST_F(Marshal, ARefusedUpdateModeFailsTheConstructionAndClosesTheDevice)
{
    // Results are looked up by export name, so only this step of the construction fails. A
    // constructor that throws gets no destructor call for its object, so the close counted below
    // has to come from the construction's own unwinding.
    fake().results["mv_device_set_ota_self_update"] = -100;
    EXPECT_THROW(MorvaneDevice device, StateError);
    EXPECT_EQ(fake().callsNamed("mv_device_close").size(), 1u) << "the device made before the refusal is closed";
    EXPECT_TRUE(fake().callsNamed("mv_tessary_on_ota").empty());
}

TEST_F(Marshal, TextsGoInAsUtf8BytesWithTheirByteLengthAndATerminator)
{
    // The last field has 4 UTF-16 units but 9 UTF-8 bytes (3 + 3 + 1 + 2). Passing the QString
    // length by mistake would cut the text after 4 bytes, and the comparison of texts[4] would
    // fail.
    MorvaneDevice::useProduct(MvProduct{QStringLiteral("Qm7rLw2vKd"), QString(), QStringLiteral("glimmerpane"),
                                        QStringLiteral("linux"), QStringLiteral("版本-ü")});
    MorvaneDevice device;
    device.setProduct();
    device.config().addConfig(QStringLiteral("名称"), 1, 0xFFFF);

    const FakeCall product = fake().callsNamed("mv_device_set_product").at(0);
    ASSERT_EQ(product.texts.size(), 5u);
    EXPECT_EQ(product.texts[0], "Qm7rLw2vKd");
    EXPECT_EQ(product.texts[1], "") << "an empty text is length 0";
    EXPECT_EQ(product.texts[4], bytes("版本-ü")) << "non-ASCII text is passed with its UTF-8 byte length";
    for (bool terminated : product.terminated)
        EXPECT_TRUE(terminated) << "every buffer ends in a 0 byte, the empty one included";

    // The two texts are the name and the alias. The name is 6 bytes long for 2 characters, so it
    // checks the byte length on this path as well.
    const FakeCall add = fake().callsNamed("mv_config_add").at(0);
    EXPECT_EQ(add.texts, (std::vector<std::string>{bytes("名称"), ""}));
    EXPECT_EQ(add.numbers, (std::vector<int64_t>{0})) << "items are declared visible";
    EXPECT_TRUE(add.terminated[1]) << "the empty alias is a one-byte buffer holding 0";
}

// The text is read by asking for its size and then fetching it. A negative size, or a second call
// that reports another length than the first, must give an empty result instead of a partial text.
TEST_F(Marshal, TextResultUsesTheTwoCallProtocol)
{
    struct Case {
        const char *name;
        std::string text;
        int32_t sizeQuery;
        int32_t secondDelta;
        QString expected;
    };
    // An override of 0 means that the real size is reported. The first text has 20 UTF-16 units
    // but 22 bytes, so it comes back whole only if sizes are counted in bytes. The expected
    // QString() also equals an empty, non-null string, so these cases do not tell the two apart.
    const Case cases[] = {
        {"whole text", "{\"os\":\"linux\",\"名\":1}", 0, 0, QStringLiteral("{\"os\":\"linux\",\"名\":1}")},
        {"size query -1", "{}", -1, 0, QString()},
        {"size query -100", "{}", -100, 0, QString()},
        {"second call differs", "{\"a\":1}", 0, -1, QString()},
        {"empty text", "", 0, 0, QString()},
    };
    MorvaneDevice device;
    for (const Case &c : cases) {
        {
            // All three fields are set in every round because one device serves all cases and an
            // override would carry over. The mutex is not recursive, so the guard ends before
            // systemInfo() goes back into the library.
            std::lock_guard guard(fake().lock);
            fake().systemInfo = c.text;
            fake().sizeQueryOverride = c.sizeQuery;
            fake().secondCallDelta = c.secondDelta;
        }
        EXPECT_EQ(device.core().systemInfo(), c.expected) << c.name;
    }
}

TEST_F(Marshal, SystemInfoMustBeAJsonObject)
{
    MorvaneDevice device;
    // Set without the lock, which is fine here because this test starts no other thread.
    fake().systemInfo = "{\"cpu\":\"x\",\"mem\":5}";
    EXPECT_EQ(device.getSystemInfo().value(QStringLiteral("mem")).toInt(), 5);
    fake().systemInfo = "[1]";
    try {
        device.getSystemInfo();
        // FAIL() records the failure and returns from the test; it does not throw, so the handler
        // below cannot swallow it.
        FAIL() << "a list was taken as system information";
    } catch (const StateError &error) {
        EXPECT_EQ(error.message(), QStringLiteral("Morvane JSON result is not an object"));
    }
    // Parsing comes before the check for an object: "[1]" parses and fails with StateError, while
    // an empty text already fails to parse and gives FormatError.
    fake().systemInfo = "";
    EXPECT_THROW(device.getSystemInfo(), FormatError) << "the text of a failed call is not JSON";
}

TEST_F(Marshal, GettersGiveZeroWhenTheLibraryFails)
{
    MorvaneDevice device;
    // This is the largest 32-bit unsigned value. It would read as -1 if it were treated as a
    // signed result, so it shows that the value and the result code travel separately.
    fake().deviceId = 4294967295u;
    fake().benchId = 77;
    EXPECT_EQ(device.getDeviceID(), 4294967295u);
    EXPECT_EQ(device.getBenchID(), 77u);
    // The ids set above are still in place, so the zeros below can only come from the failed
    // result.
    fake().results["mv_device_get_device_id"] = -3;
    fake().results["mv_device_get_bench_id"] = -100;
    EXPECT_EQ(device.getDeviceID(), 0u);
    EXPECT_EQ(device.getBenchID(), 0u);
}

TEST_F(Marshal, PublishIsTrueOnlyWhenTheLibrarySent)
{
    MorvaneDevice device;
    // Only 1 means sent. 0, which is success for calls such as addConfig, is false here, and the
    // positive 22001 rules out a test for "greater than zero" or "not zero".
    for (const auto &[result, sent] :
         std::vector<std::pair<int, bool>>{{1, true}, {0, false}, {-3, false}, {22001, false}}) {
        fake().results["mv_message_publish"] = result;
        EXPECT_EQ(device.publish(SysTopic::event, QStringLiteral("{}")), sent) << "library result " << result;
    }
    fake().results["mv_message_publish"] = 1;
    // The map is encoded as compact JSON, and the mid comes before the payload in the recorded
    // texts. This is the fifth publish, so it is calls.back(), while calls.front() is the first
    // one from the loop above.
    EXPECT_TRUE(device.message().publishMessage(SysTopic::order, QVariantMap{{"ret", "ok"}}, QStringLiteral("m-7")));
    const auto calls = fake().callsNamed("mv_message_publish");
    EXPECT_EQ(calls.front().numbers, (std::vector<int64_t>{2, 0})) << "topic number of event, device 0";
    EXPECT_EQ(calls.front().texts.at(0), "") << "an absent mid is the empty text";
    EXPECT_EQ(calls.back().numbers.at(0), 1);
    EXPECT_EQ(calls.back().texts, (std::vector<std::string>{"m-7", "{\"ret\":\"ok\"}"}));
}

TEST_F(Marshal, CallbacksArriveOnTheLoopThreadInTheLibrarysOrder)
{
    MorvaneDevice device;
    std::vector<QString> seen;
    std::vector<QVariant> payloads;
    std::set<QThread *> threads;
    // Each handler passes through here, so the labels give one common order across all kinds of
    // callback. The set collapses repeated threads, so it ends with a single entry if they all ran
    // on one thread.
    auto note = [&](QString what) {
        threads.insert(QThread::currentThread());
        seen.push_back(std::move(what));
    };
    device.onDebug([&](const QString &tag, const QString &text) { note("debug " + tag + " " + text); });
    device.onSystemStateChange([&](SysState now, SysState before) { note(toString(now) + " " + toString(before)); });
    device.config().onConfig([&](const QString &key, const QString &value) { note("config " + key + "=" + value); });
    device.order().onOrder([&](const QString &mid, const QVariant &payload) {
        note("order " + mid);
        payloads.push_back(payload);
    });

    const uint64_t h = device.core().handle();
    // A plain thread without an event loop stands in for the library's own, so a handler run
    // directly on it would show up in the set of threads.
    std::thread worker([h] {
        FakeControl &f = fake();
        f.callTwoTexts(h, "mv_tessary_on_debug", "SYS", "boot ü");
        f.callOneText(h, "mv_tessary_on_ota", "{\"version\":\"2\"}"); // ends in the binding
        f.callStatePair(h, 7, 3);                                     // not a state: dropped
        // The current state comes first and the previous one second: 3 is online and 2 is loop, as
        // the label checked below shows.
        f.callStatePair(h, 3, 2);
        f.callTwoTexts(h, "mv_tessary_on_order", "m1", "{\"image\":{\"area\":\"a1\"}}");
        f.callTwoTexts(h, "mv_tessary_on_config", "volume", "30");
        for (int i = 0; i < 50; ++i)
            f.callTwoTexts(h, "mv_tessary_on_order", "n" + std::to_string(i), "");
        f.callTwoTexts(h, "mv_tessary_on_debug", "SYS", "done");
    });
    // Joining before the loop runs works only because the entry points queue their work and
    // return. If one waited for its delivery, this join would never end.
    worker.join();
    // The 55 labels are two debug texts, one state, one config and 51 orders. The update notice
    // and the unknown state 7 add none.
    ASSERT_TRUE(waitUntil([&] { return seen.size() == 55; })) << seen.size() << " callbacks arrived";

    EXPECT_EQ(threads, std::set<QThread *>{QCoreApplication::instance()->thread()});
    EXPECT_EQ(seen[0], QStringLiteral("debug SYS boot ü"));
    EXPECT_EQ(seen[1], QStringLiteral("SysState.online SysState.loop"));
    EXPECT_EQ(seen[2], QStringLiteral("order m1"));
    EXPECT_EQ(seen[3], QStringLiteral("config volume=30"));
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(seen[4 + i], QStringLiteral("order n%1").arg(i));
    EXPECT_EQ(seen[54], QStringLiteral("debug SYS done"));
    // Payloads are noted for orders only, so index 0 belongs to m1 and index 1 to n0.
    EXPECT_EQ(payloads[0].toMap().value("image").toMap().value("area").toString(), QStringLiteral("a1"));
    EXPECT_FALSE(payloads[1].isValid()) << "an empty payload is null";
    // There are 54 two-text calls (2 debug, 51 orders, 1 config) and one single-text call, so 109
    // releases. State pairs carry no text. The wait allows for a release that comes after its
    // delivery.
    EXPECT_TRUE(waitUntil([&] { return fake().releases == 2 * 54 + 1; }))
        << "every text is released, the update notice's too";
}

TEST_F(Marshal, ALibraryThatKeepsCallingLeavesTheLoopTimeForItsOtherEvents)
{
    MorvaneDevice device;
    int delivered = 0;
    std::atomic<bool> timerRan{false};
    // Armed by the first callback: from then on the library never stops calling.
    device.onDebug([&](const QString &, const QString &) {
        // Slower than the library, so the queue never runs dry.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        // A zero timer fires only when the loop gets round to its other events. If one pass kept
        // draining callbacks until none were left, it would never fire while the worker keeps
        // adding more.
        if (++delivered == 1)
            QTimer::singleShot(0, [&] { timerRan = true; });
    });
    const uint64_t h = device.core().handle();
    std::thread worker([&, h] {
        while (!timerRan)
            fake().callTwoTexts(h, "mv_tessary_on_debug", "SYS", "busy");
    });
    const bool ran = waitUntil([&] { return timerRan.load(); });
    // The outcome is saved first, then the flag is forced so that the worker leaves its loop even
    // after a timeout; otherwise the join would hang.
    timerRan = true;
    worker.join();
    EXPECT_TRUE(ran) << "the loop only ran the library's callbacks";
}

TEST_F(Marshal, OrderPayloadsAreDecodedByKind)
{
    struct Case {
        const char *payload;
        QVariant expected;
    };
    // Lists and maps are decoded, and a JSON string loses its quotes. Numbers and booleans stay as
    // their text, so 5 becomes the string "5". Text that does not parse is passed on unchanged,
    // and "1, 2" counts as such because it is not one JSON value. Empty and null both become an
    // invalid variant.
    const Case cases[] = {
        {"", QVariant()},
        {"null", QVariant()},
        {"\"hi\"", QStringLiteral("hi")},
        {"5", QStringLiteral("5")},
        {"true", QStringLiteral("true")},
        {"not json", QStringLiteral("not json")},
        {"{\"a\":", QStringLiteral("{\"a\":")},
        {"[1,\"x\"]", QVariantList{1, QStringLiteral("x")}},
        {"{\"a\":{\"b\":[]}}", QVariantMap{{"a", QVariantMap{{"b", QVariantList{}}}}}},
        {"1, 2", QStringLiteral("1, 2")},
    };
    MorvaneDevice device;
    std::vector<QVariant> received;
    device.order().onOrder([&](const QString &, const QVariant &payload) { received.push_back(payload); });
    const uint64_t h = device.core().handle();
    std::thread worker([&] {
        for (const Case &c : cases)
            fake().callTwoTexts(h, "mv_tessary_on_order", "m", c.payload);
    });
    worker.join();
    ASSERT_TRUE(waitUntil([&] { return received.size() == std::size(cases); }));
    for (size_t i = 0; i < std::size(cases); ++i) {
        // Each value is wrapped in a list because a JSON document needs an array or object at the
        // top. Comparing as JSON also ignores which number type a nested 1 was decoded to.
        EXPECT_EQ(QJsonDocument::fromVariant(QVariantList{received[i]}).toJson(),
                  QJsonDocument::fromVariant(QVariantList{cases[i].expected}).toJson())
            << "payload " << cases[i].payload;
        // The JSON text alone is not enough: an invalid variant and one holding a null pointer
        // both print as null, but their types differ.
        EXPECT_EQ(received[i].typeId(), cases[i].expected.typeId()) << "payload " << cases[i].payload;
    }
}

TEST_F(Marshal, StateFetchIsAnsweredOnTheLoopWithTheProvidersMap)
{
    MorvaneDevice device;
    QThread *providerThread = nullptr;
    device.state().onFetch([&] {
        providerThread = QThread::currentThread();
        return QVariantMap{{"mode", "screen"}};
    });
    EXPECT_EQ(fake().callsNamed("mv_state_on_fetch_async").at(0).numbers.at(0), 0) << "user word 0";
    std::string answer;
    // fetchState() blocks its caller until the answer arrives, so it needs its own thread. Called
    // on this one, it would stop the loop that has to run the provider.
    std::thread asker([&] { answer = fake().fetchState(device.core().handle()); });
    ASSERT_TRUE(waitUntil([&] { return providerThread != nullptr; }));
    // The join also makes the answer, written on the other thread, ready to read here.
    asker.join();
    EXPECT_EQ(answer, "{\"mode\":\"screen\"}");
    EXPECT_EQ(providerThread, QCoreApplication::instance()->thread());
    // reset() sets the fetch counter to 0 and fetchState() increments it before use, so the first
    // fetch of a test has id 1.
    EXPECT_EQ(fake().answersFor(1), 1);
}

// Expected order: "before" was queued first by the library, so the urgent fetch takes it along
// ahead of the three loop items. "after" is an ordinary callback and keeps its place behind them.
TEST_F(Marshal, AStateFetchGoesAheadOfTheLoopsWorkButAfterTheLibrarysEarlierCallbacks)
{
    // The asking thread (the online announcement) waits; widget work queued before must not delay it.
    MorvaneDevice device;
    std::vector<QString> seen;
    device.onDebug([&](const QString &, const QString &text) { seen.push_back("debug " + text); });
    device.state().onFetch([&] {
        seen.push_back(QStringLiteral("fetch"));
        return QVariantMap{{"mode", "screen"}};
    });
    QObject context;
    for (int i = 0; i < 3; ++i)
        QMetaObject::invokeMethod(
            &context, [&] { seen.push_back(QStringLiteral("loop work")); }, Qt::QueuedConnection);
    const uint64_t h = device.core().handle();
    std::string answer;
    std::thread library([&] {
        fake().callTwoTexts(h, "mv_tessary_on_debug", "SYS", "before");
        // This returns only once the fetch is answered, so "after" cannot be queued before the
        // provider has run.
        answer = fake().fetchState(h);
        fake().callTwoTexts(h, "mv_tessary_on_debug", "SYS", "after");
    });
    // The loop does not run until both are queued behind its work.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The same thread makes the "before" call first, so a counter of 1 also proves that this call
    // has returned.
    const auto fetchAsked = [&] {
        std::lock_guard guard(fake().lock);
        return fake().nextFetch == 1;
    };
    while (!fetchAsked() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(fetchAsked());
    ASSERT_TRUE(waitUntil([&] { return seen.size() == 6; })) << seen.size() << " calls ran";
    library.join();
    EXPECT_EQ(answer, "{\"mode\":\"screen\"}");
    EXPECT_EQ(QStringList(seen.begin(), seen.end()).join(", ").toStdString(),
              "debug before, fetch, loop work, loop work, loop work, debug after");
}

TEST_F(Marshal, DisposeWhileAStateFetchIsPendingReturnsAndAnswersOnce)
{
    MorvaneDevice device;
    bool providerCalled = false;
    device.state().onFetch([&] {
        providerCalled = true;
        return QVariantMap{{"mode", "screen"}};
    });
    const uint64_t h = device.core().handle();
    std::atomic<bool> asked{false};
    std::string answer;
    // A device thread asks and waits; the loop is not run before dispose, so only dispose can free it.
    fake().startThread(h, [&] {
        asked = true;
        answer = fake().fetchState(h);
    });
    // Wait without running the loop, so the fetch stays queued there.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    const auto fetchAsked = [&] {
        std::lock_guard guard(fake().lock);
        return asked && fake().nextFetch == 1;
    };
    while (!fetchAsked() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(fetchAsked());
    // The pending fetch must be answered before the library's close joins. In the other order the
    // join would last until fetchState() gives up after 20 seconds, and the answer would be "<no
    // answer>".
    device.dispose(); // joins the asking thread through the library's close
    EXPECT_EQ(answer, "{}");
    EXPECT_EQ(fake().answersFor(1), 1);
    // Runs whatever the fetch left in the queue. It must find the device closed, so it neither
    // calls the provider nor answers a second time.
    QCoreApplication::processEvents();
    EXPECT_FALSE(providerCalled) << "no application code runs for a device that is closed";
    EXPECT_EQ(fake().answersFor(1), 1) << "a fetch is answered exactly once";
}

TEST_F(Marshal, DisposeTwiceClosesOnceAndDropsUndeliveredCallbacks)
{
    MorvaneDevice device;
    int orders = 0;
    device.order().onOrder([&](const QString &, const QVariant &) { ++orders; });
    const uint64_t h = device.core().handle();
    // Taken while the device is open, so that the test can still call the function after dispose()
    // has given it back.
    void *orderEntry = fake().callback(h, "mv_tessary_on_order");
    std::thread worker([h] {
        for (int i = 0; i < 5; ++i)
            fake().callTwoTexts(h, "mv_tessary_on_order", "m", "{\"x\":1}");
    });
    // The loop has not run, so all five orders, with ten texts, are still undelivered when
    // dispose() is called.
    worker.join();

    device.dispose();
    device.dispose();
    EXPECT_EQ(fake().callsNamed("mv_device_close").size(), 1u);
    // Set-up on a disposed device ends with a result code rather than an exception.
    EXPECT_EQ(runTask(device.setup()), 10011);

    // A late call of a released entry point still releases its texts, and reaches nobody.
    reinterpret_cast<void (*)(uintptr_t, const char *, const char *)>(orderEntry)(0, fake().copyText("late"),
                                                                                  fake().copyText("{}"));
    // Gives the loop time for anything the late call might have queued. The count of live texts
    // then covers the ten dropped ones and the two late ones.
    gp::test::processEventsFor(20);
    EXPECT_EQ(orders, 0) << "messages not handled before close are dropped";
    EXPECT_EQ(fake().liveTextCount(), 0u);
}

// The handler closes the device that is delivering to it, so closing must cope with a callback
// still on the stack.
TEST_F(Marshal, DisposeFromInsideACallback)
{
    auto device = std::make_unique<MorvaneDevice>();
    int orders = 0;
    device->order().onOrder([&](const QString &, const QVariant &) {
        ++orders;
        device->dispose();
    });
    const uint64_t h = device->core().handle();
    // Both orders are queued before the loop runs. The first one disposes of the device, so the
    // second must be dropped although it was already waiting.
    std::thread worker([h] {
        fake().callTwoTexts(h, "mv_tessary_on_order", "a", "1");
        fake().callTwoTexts(h, "mv_tessary_on_order", "b", "2");
    });
    worker.join();
    ASSERT_TRUE(waitUntil([&] { return orders > 0; }));
    // The wait above ends at the first order. The extra time lets a wrongly kept second one show
    // up.
    gp::test::processEventsFor(20);
    EXPECT_EQ(orders, 1);
    // Destroying a device that is already disposed must not close it again, so the count stays at
    // 1.
    device.reset();
    EXPECT_EQ(fake().callsNamed("mv_device_close").size(), 1u);
}

TEST_F(Marshal, EntryPointsAreReusedAfterClose)
{
    // Far more devices than there are entry points of one kind: each close gives its own back.
    // Without that, registering runs out of entry points and throws.
    for (int i = 0; i < 150; ++i) {
        MorvaneDevice device;
        ASSERT_NO_THROW({
            device.onDebug([](const QString &, const QString &) {});
            device.state().onFetch([] { return QVariantMap{}; });
        }) << "device "
           << i;
        device.dispose();
    }
}

TEST_F(Marshal, AddConfigChecksTypeAndIdBeforeTheLibrary)
{
    struct Case {
        int type;
        int id;
        int expected;
        bool reachesLibrary;
    };
    // Ids from 2000 up are refused with 12003, except 0xFFFF, which passes; 1999 is the highest
    // accepted below that and -1 passes too. Type 0 with id 2000 gives 12003 and not 12004, so the
    // id limit is checked before the rule that refuses type 0 with id 5.
    const Case cases[] = {
        {0, 0xFFFF, 0, true},    {0, 5, 12004, false}, {2, 2000, 12003, false},
        {0, 2000, 12003, false}, {2, 1999, 0, true},   {2, -1, 0, true},
    };
    MorvaneDevice device;
    for (const Case &c : cases) {
        // Cleared in every round so that the count below belongs to this case alone.
        fake().calls.clear();
        EXPECT_EQ(device.config().addConfig(QStringLiteral("volume"), c.type, c.id), c.expected)
            << "type " << c.type << " id " << c.id;
        EXPECT_EQ(fake().callsNamed("mv_config_add").size(), c.reachesLibrary ? 1u : 0u)
            << "type " << c.type << " id " << c.id;
    }
    // Three of the cases were accepted, all with the name "volume", and still there is one item.
    EXPECT_EQ(device.config().items(), (QList<MvConfigItem>{{QStringLiteral("volume")}})) << "a name is kept once";
    fake().results["mv_config_add"] = 12001;
    EXPECT_EQ(device.config().addConfig(QStringLiteral("other"), 1, 3), 12001);
    EXPECT_EQ(device.config().items().size(), 1) << "an item the library refused is not registered";
}

// Parses the first text of the given import call, which holds the system values; the second text
// holds the config values. at() throws when there was no such call, which fails the test.
QJsonObject importedSystem(size_t index = 0)
{
    const auto calls = fake().callsNamed("mv_device_import_storage");
    return QJsonDocument::fromJson(QByteArray::fromStdString(calls.at(index).texts.at(0))).object();
}

TEST_F(Marshal, SetupPassesTheFolderOnceAndImportsStoredValuesEveryTime)
{
    MorvaneDevice device;
    device.setProduct();
    device.config().addConfig(QStringLiteral("volume"), 1, 1);
    // This item is never given a value, so the import must list it with an empty text.
    device.config().addConfig(QStringLiteral("ctrlcode"), 1, 2);
    fake().results["mv_device_setup"] = 0;
    EXPECT_EQ(runTask(device.setup()), 0);
    // This value and the host are stored between the two set-ups, so the second import has to read
    // the storage again to contain them.
    EXPECT_EQ(runTask(device.config().saveConfig(QStringLiteral("volume"), QStringLiteral("35"))), 0);
    EXPECT_TRUE(runTask(device.storage().writeSys(QStringLiteral("host"), QStringLiteral("cloud.test:8080"))));
    fake().results["mv_device_setup"] = 7;
    EXPECT_EQ(runTask(device.setup()), 7) << "the library's set-up result is returned";

    const auto folders = fake().callsNamed("mv_device_set_storage_dir");
    ASSERT_EQ(folders.size(), 1u) << "the storage folder is handed over once per facade";
    EXPECT_EQ(QString::fromStdString(folders[0].texts[0]), home.path("data/Morvane-device-Qm7rLw2vKd"));
    ASSERT_EQ(fake().callsNamed("mv_device_import_storage").size(), 2u);

    // Index 1 is the import of the second set-up, made after the values were stored.
    const QJsonObject system = importedSystem(1);
    // The count shows that unset keys are still sent. The check of "secret" could not show it,
    // since a missing key also reads as an empty string.
    EXPECT_EQ(system.size(), 21);
    EXPECT_EQ(system.value("host").toString(), QStringLiteral("cloud.test:8080"));
    EXPECT_EQ(system.value("secret").toString(), QString());
    // The order of the keys is checked on the raw text because QJsonObject sorts its keys. rfind()
    // with position 0 is a test for a prefix.
    const std::string raw = fake().callsNamed("mv_device_import_storage")[1].texts[0];
    EXPECT_EQ(raw.rfind("{\"pvt\":\"\",\"host\":\"cloud.test:8080\",\"network_type\":\"\"", 0), 0u) << raw;
    EXPECT_NE(raw.find("\"broker_info\":\"\",\"device\":\"\""), std::string::npos) << raw;
    // The items keep the order in which they were added; sorted by name, ctrlcode would come
    // first.
    EXPECT_EQ(fake().callsNamed("mv_device_import_storage")[1].texts[1], "{\"volume\":\"35\",\"ctrlcode\":\"\"}");
}

TEST_F(Marshal, SetupRetriesARefusedFolderAndDefaultsItsName)
{
    MorvaneDevice device; // no setProduct: the library's folder is named "default"
    // A refused folder ends the set-up with the library's code, before mv_device_setup is reached.
    fake().results["mv_device_set_storage_dir"] = 12012;
    EXPECT_EQ(runTask(device.setup()), 12012);
    EXPECT_TRUE(fake().callsNamed("mv_device_setup").empty());
    fake().results.erase("mv_device_set_storage_dir");
    EXPECT_EQ(runTask(device.setup()), 0);
    const auto folders = fake().callsNamed("mv_device_set_storage_dir");
    // The refusal does not count as handing the folder over, so the second set-up sends it again.
    // After an accepted one it is not repeated.
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_EQ(QString::fromStdString(folders[1].texts[0]), home.path("data/Morvane-device-default"));
    EXPECT_TRUE(device.storage().file().isEmpty()) << "without a name the binding storage is the preference store";
}

TEST_F(Marshal, SaveConfigKeepsOnlyAcceptedValues)
{
    MorvaneDevice device;
    // Gives the binding storage a file of its own, which the checks below look for and read.
    device.setProduct();
    runTask(device.setup());
    fake().results["mv_config_save"] = 12002;
    EXPECT_EQ(runTask(device.config().saveConfig(QStringLiteral("volume"), QStringLiteral("9"))), 12002);
    // This also shows that set-up alone writes no file.
    EXPECT_FALSE(QFile::exists(device.storage().file())) << "a refused value is not stored";
    fake().results.erase("mv_config_save");
    EXPECT_EQ(runTask(device.config().saveConfig(QStringLiteral("volume"), QStringLiteral("10"))), 0);
    QFile file(device.storage().file());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The exact bytes show the prefix put before the item's name and that the refused 9 left no
    // trace.
    EXPECT_EQ(file.readAll(), QByteArray("{\"mv.dev.volume\":\"10\"}"));
}

} // namespace

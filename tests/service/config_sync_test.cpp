// Settings mirrored to the cloud as configuration items, with the real device library: the pause
// before a change is sent, the echo the library gives for every stored value, the roll-back when no
// echo comes, values written from afar, the control code report and the private-network settings.
#include "service_fixture.h"

#include "display/device_service_view.h"
#include "fake_cloud.h"
#include "platform/autostart.h"

using namespace gp::test;

namespace {

// Drives settings in both directions through a device service that runs the real library against a
// fake cloud. A change made with one of the save calls of config waits out a pause, is published
// on the config topic, and then waits for the library's echo. A value from afar enters through
// internals.configValue instead. Tests that count published messages with a running device call
// startSettled first, because start itself saves values that would be counted too. The two delays
// on the service are shared state: a test raises the pause when it needs a change to stay unsent.
class ConfigSyncTest : public ServiceFixture {
protected:
    void SetUp() override
    {
        // The base fixture comes first: the lines below use the home directory and the service.
        ServiceFixture::SetUp();
        cwd = std::make_unique<WorkingDirectory>(home.path());
        // Registration goes to a cloud that answers nothing useful: the device starts, stays offline.
        provision(gptest::CloudIdentity{}, cloud.port());
        // With these delays a change that gets no echo is rolled back roughly 700 ms after it was
        // made: 200 ms of pause, then 500 ms of waiting for the echo.
        service->cfgDebounceMs = 200;
        service->cfgAckMs = 500;
    }
    void TearDown() override
    {
        // The working directory is given up last, so that whatever the base teardown still does
        // runs with it in place.
        ServiceFixture::TearDown();
        cwd.reset();
    }

    // Starts the device and waits until the values saved at start came back and nothing is on its way.
    void startSettled()
    {
        runTask(service->start(), 15000);
        ASSERT_TRUE(internals.device()) << service->logs().join(u'\n').toStdString();
        // Both conditions are needed: an empty sync table also counts as idle, so idle() alone
        // could hold before the first value has come back.
        ASSERT_TRUE(waitUntil([&] { return internals.cfgValues().size() == 13 && idle(); }, 5000))
            << "sync never settled: " << internals.cfgValues().size() << "\n"
            << service->logs().join(u'\n').toStdString();
        // Drops what start published, so that configSent() counts from here.
        published.clear();
    }
    // An item is busy in any of three stages: its pause is running, a value is pending, or a sent
    // value has no echo yet. One busy item is enough to make the answer false.
    bool idle() const
    {
        for (const auto &state : internals.cfgSync())
            if (state.debounce || state.pending || state.sent)
                return false;
        return true;
    }
    // Gives the payloads on the config topic in the order they are held in the published list.
    // Tests compare the whole list, so one message too many fails them as surely as a missing one.
    std::vector<Json> configSent() const
    {
        std::vector<Json> found;
        for (const Published &p : on(SysTopic::config))
            found.push_back(p.value);
        return found;
    }
    // The library echoes every stored value; this stands for a cloud that never answers.
    void silenceEchoes()
    {
        // An empty handler takes the place of the one that tells the service about echoes. Changes
        // are still published, but the wait for each runs out. Call it after startSettled: it
        // needs a device, and settling depends on the echoes.
        internals.device()->config().onConfig([](const QString &, const QString &) {});
    }
    // Lets the timers of the loop run for a while: for cases where nothing may happen.
    void quietFor(int ms)
    {
        // The condition never holds, so the wait always lasts the full time while the event loop
        // keeps running. Its false result is expected and ignored.
        waitUntil([] { return false; }, ms);
    }

    gptest::FakeCloud cloud;
    std::unique_ptr<WorkingDirectory> cwd;
};

TEST_F(ConfigSyncTest, ThreeQuickChangesSendTheLastValueOnceAndItsEchoEndsTheWait)
{
    startSettled();
    // Each settings write waits for the disk: the real pause keeps the three within one.
    service->cfgDebounceMs = 1000;
    runTask(config->saveSpeechVolume(61));
    runTask(config->saveSpeechVolume(62));
    runTask(config->saveSpeechVolume(63));
    ASSERT_TRUE(waitUntil([&] { return !configSent().empty(); }));
    ASSERT_TRUE(waitUntil([&] { return devLogHas(QStringLiteral("[CFG] cloud ack speech_volume=63")); }));
    // Time for a repeated send to show up before the list is compared.
    quietFor(300);

    EXPECT_EQ(configSent(), std::vector<Json>{(Json{{"speech_volume", "63"}})});
    // The roll-back value is 60, the one known before the first of the three changes, and not 62,
    // which was saved but never sent.
    EXPECT_TRUE(devLogHas(QStringLiteral("[CFG] cloud send speech_volume=63 (rollback=60)")));
    EXPECT_FALSE(internals.cfgSync()[QStringLiteral("speech_volume")].ackTimer) << "the echo ends the wait";
    EXPECT_EQ(config->speechVolume, 63);
}

TEST_F(ConfigSyncTest, SwitchesAreSentAsNumbers)
{
    startSettled();
    runTask(config->saveRestoreOnLaunch(true));
    ASSERT_TRUE(waitUntil([&] { return devLogHas(QStringLiteral("[CFG] cloud ack restore=1")); }));
    // The comparison is typed: the item must carry the number 1, not the text "1" and not true.
    // Volumes differ, 63 travels as "63".
    EXPECT_EQ(configSent(), std::vector<Json>{(Json{{"restore", 1}})});
}

TEST_F(ConfigSyncTest, StopForgetsAChangeThatWasStillWaiting)
{
    startSettled();
    // A minute of pause guarantees that stop() comes before the send.
    service->cfgDebounceMs = 60000;
    runTask(config->saveOrientation(QStringLiteral("portrait")));
    // Without this check the empty table after stop() would prove nothing, as the change might
    // never have been waiting.
    ASSERT_TRUE(internals.cfgSync()[QStringLiteral("orientation")].debounce);
    service->stop();
    EXPECT_TRUE(internals.cfgSync().isEmpty());
    quietFor(300);
    EXPECT_TRUE(configSent().empty());
    // The saved setting is already "portrait", but a change that was never sent does not touch the
    // last known value.
    EXPECT_EQ(internals.cfgValues().value(QStringLiteral("orientation")), QStringLiteral("system"))
        << "the last values stay";
}

TEST_F(ConfigSyncTest, AutostartSwitchIsReportedAsANumber)
{
    runTask(service->reportLocalConfig(true));
    EXPECT_TRUE(configSent().empty()) << "without a device nothing is saved or sent";
    startSettled();
    runTask(service->reportLocalConfig(true));
    // Checked without waiting: the message must be out by the time the task ends, unlike a saved
    // setting, which first waits out the pause.
    EXPECT_EQ(configSent(), std::vector<Json>{(Json{{"autorun", 1}})});
    EXPECT_TRUE(serviceLogHas(QStringLiteral("config local change: autorun=1")));
}

TEST_F(ConfigSyncTest, WithoutAnEchoTheSettingGoesBackWhileItStillHoldsTheSentValue)
{
    startSettled();
    silenceEchoes();
    runTask(config->saveLocale(QStringLiteral("en")));
    // The log shows the item's text form, "sys", while the setting itself goes back to "system".
    // The setting may follow the log line a little later, hence the second wait below.
    ASSERT_TRUE(
        waitUntil([&] { return devLogHas(QStringLiteral("[CFG] cloud ack timeout locale, rollback to sys")); }));
    EXPECT_EQ(configSent(), std::vector<Json>{(Json{{"locale", "en"}})});
    ASSERT_TRUE(waitUntil([&] { return config->locale == QLatin1String("system"); }));
    EXPECT_TRUE(serviceLogHas(QStringLiteral("config locale sync failed (no ack), rolled back")));

    // The restored value is the last known one: nothing more is sent for it.
    quietFor(2 * service->cfgDebounceMs);
    // Two pauses, 400 ms, have passed. If the roll-back counted as a change of its own, its
    // message would be here as a second entry.
    EXPECT_EQ(configSent().size(), 1u);
}

TEST_F(ConfigSyncTest, WithoutAnEchoANewerChangeStands)
{
    startSettled();
    silenceEchoes();
    runTask(config->saveRestoreOnLaunch(true));
    // The first value has to be on its way before the second is saved, or both would fall into one
    // pause and only the last would be sent.
    ASSERT_TRUE(waitUntil([&] { return !configSent().empty(); }));
    // The next change waits longer than the echo does.
    service->cfgDebounceMs = 60000;
    runTask(config->saveRestoreOnLaunch(false));
    // The timer ends for the value 1, but by now the setting holds 0. As it no longer holds what
    // was sent, it is left alone.
    ASSERT_TRUE(waitUntil([&] { return !internals.cfgSync()[QStringLiteral("restore")].ackTimer; }));
    quietFor(100);

    EXPECT_FALSE(config->restoreOnLaunch);
    // The logs decide this case: rolling back would also give false, the value from before the
    // first change, so the setting alone cannot tell the two apart.
    EXPECT_FALSE(devLogHas(QStringLiteral("[CFG] cloud ack timeout restore")));
    EXPECT_FALSE(serviceLogHas(QStringLiteral("rolled back")));
}

TEST_F(ConfigSyncTest, ACloudValueChangesTheSettingOnlyWhenItIsOneTheItemAccepts)
{
    struct Case {
        const char *name;
        const char *value;
        const char *form; // the item's text form afterwards; nullptr: refused, unchanged
    };
    // The cases run in order on the same settings, so a refused value must leave what the case
    // before it set: "7.5" leaves the volume at 75. Items differ in strictness: "yes" turns reopen
    // off, while cache refuses it.
    const Case cases[] = {
        {"restore", "1", "1"},
        {"reopen", "1", "1"},
        {"reopen", "yes", "0"},
        {"speech_engine", "sherpa", "sherpa"},
        {"speech_engine", "espeak", nullptr},
        {"speech_lang", "zh", "zh"},
        {"speech_lang", "sys", "sys"},
        {"speech_lang", "fr", nullptr},
        {"speech_volume", "75", "75"},
        {"speech_volume", "7.5", nullptr},
        {"speech_volume", "loud", nullptr},
        {"speech_rate", "1.25", "1.25"},
        {"speech_rate", "fast", nullptr},
        {"bgm_volume", "30", "30"},
        {"bgm_duck", "pause", "pause"},
        {"bgm_duck", "no", "no"},
        {"bgm_duck", "40", nullptr},
        {"orientation", "portrait", "portrait"},
        {"orientation", "upside", nullptr},
        {"locale", "en", "en"},
        {"locale", "sys", "sys"},
        {"locale", "de", nullptr},
        {"cache", "off", "0"},
        {"cache", "TRUE", "1"},
        {"cache", "yes", nullptr},
    };
    for (const Case &c : cases) {
        const QString name = QString::fromLatin1(c.name), value = QString::fromLatin1(c.value);
        // Read before the value is handed in, since a refused value is expected to leave exactly
        // this form.
        const QString before = internals.cfgForms(name).first;
        internals.configValue(name, value);
        const QString expected = c.form ? QString::fromLatin1(c.form) : before;
        EXPECT_TRUE(waitUntil([&] { return internals.cfgForms(name).first == expected; }, 2000))
            << c.name << "=" << c.value << " gives " << internals.cfgForms(name).first.toStdString();
        // After the last case, for example, the last value of cache is "yes" although its form is
        // still "1".
        EXPECT_EQ(internals.cfgValues().value(name), value) << "the last value is kept whether applied or not";
    }
    quietFor(50);
    EXPECT_TRUE(config->speechLang.isEmpty()) << "\"sys\" is stored as the empty text";
    EXPECT_TRUE(config->bgmDuck.isEmpty()) << "\"no\" is stored as the empty text";
    EXPECT_EQ(config->locale, QStringLiteral("system")) << "\"sys\" is stored as \"system\"";
    EXPECT_TRUE(config->cacheEnabled);
    EXPECT_TRUE(serviceLogHas(QStringLiteral("[APP] speech_lang config from cloud: fr")));
    EXPECT_TRUE(serviceLogHas(QStringLiteral("[APP] cache config from cloud: yes")));
    EXPECT_FALSE(serviceLogHas(QStringLiteral("speech_volume config from cloud"))) << "volumes are applied silently";

    // Kept out of the table because its effect is read from Autostart, not from a text form. It
    // must have happened when the call returns, so nothing waits here.
    internals.configValue(QStringLiteral("autorun"), QStringLiteral("1"));
    EXPECT_TRUE(Autostart::isEnabled());
    internals.configValue(QStringLiteral("autorun"), QStringLiteral("0"));
    EXPECT_FALSE(Autostart::isEnabled());
}

TEST_F(ConfigSyncTest, ControlCodeIsReportedOnTheConfigTopicAndNeverLogged)
{
    startSettled();
    // The library echoes every stored code back; each step waits for that echo, as the loop would.
    const auto echoed = [&](const QString &code) {
        // Waiting for the echo keeps a late one for the earlier code from arriving in the middle
        // of the next step.
        return waitUntil([&] { return internals.cfgValues().value(QStringLiteral("ctrlcode")) == code; });
    };
    runTask(service->setControlCodeEnabled(true));
    const QString code = config->controlCode;
    ASSERT_EQ(code.size(), 6);
    ASSERT_TRUE(waitUntil([&] { return configSent().size() == 1; }));
    EXPECT_EQ(configSent()[0], (Json{{"ctrlcode", code.toStdString()}}));
    EXPECT_TRUE(serviceLogHas(QStringLiteral("ctrlcode reported to platform")));
    EXPECT_TRUE(serviceLogHas(QStringLiteral("control code enabled")));
    ASSERT_TRUE(echoed(code));

    runTask(service->setControlCodeEnabled(false));
    ASSERT_TRUE(waitUntil([&] { return configSent().size() == 2; }));
    // Switching the code off is reported as an empty text; the item is not left out.
    EXPECT_EQ(configSent()[1], (Json{{"ctrlcode", ""}}));
    EXPECT_TRUE(serviceLogHas(QStringLiteral("control code disabled")));
    ASSERT_TRUE(echoed(QString()));

    // From afar: a code that is not six digits is refused and nothing goes back.
    internals.configValue(QStringLiteral("ctrlcode"), QStringLiteral("12345a"));
    ASSERT_TRUE(waitUntil([&] { return serviceLogHas(QStringLiteral("ctrlcode rejected: invalid")); }));
    EXPECT_EQ(config->controlCode, QString());
    EXPECT_EQ(configSent().size(), 2u);

    internals.configValue(QStringLiteral("ctrlcode"), QStringLiteral("654321"));
    ASSERT_TRUE(waitUntil([&] { return configSent().size() == 3; }));
    // A valid code from afar is applied and also reported back, which makes it the third message.
    // The refused one added none.
    EXPECT_EQ(configSent()[2], (Json{{"ctrlcode", "654321"}}));
    EXPECT_EQ(config->controlCode, QStringLiteral("654321"));
    // Covers both origins: the code made on the device and the one received from afar.
    EXPECT_FALSE(serviceLogHas(code));
    EXPECT_FALSE(serviceLogHas(QStringLiteral("654321")));
}

TEST_F(ConfigSyncTest, PrivateNetworkSettingsReadAsObjectsAndApplyingThemRestarts)
{
    EXPECT_EQ(service->readPvtConfig().mode, QString()) << "without a device everything is absent";
    startSettled();
    MvStorage &storage = internals.device()->storage();
    // Valid JSON that is not an object and text that is not JSON at all must both read as an empty
    // object.
    ASSERT_TRUE(runTask(storage.writeSys(QStringLiteral("gateway_info"), QStringLiteral("[1,2]"))));
    ASSERT_TRUE(runTask(storage.writeSys(QStringLiteral("user_info"), QStringLiteral("not json"))));
    ASSERT_TRUE(
        runTask(storage.writeSys(QStringLiteral("broker_info"), QStringLiteral(R"({"host":"b.lan","port":1883})"))));
    const DeviceService::PvtConfig read = service->readPvtConfig();
    EXPECT_EQ(read.gateway, Json::object());
    EXPECT_EQ(read.user, Json::object());
    EXPECT_EQ(read.broker, (Json{{"host", "b.lan"}, {"port", 1883}}));

    // This copy keeps the old device alive, so the new one cannot be given the same address and
    // the comparison below is sound.
    const auto before = internals.device();
    const Json gateway{{"ip", "10.0.0.2"}, {"port", 8080}, {"pwd", "pw"}};
    runTask(service->applyPvtConfig(Json::object(), gateway, QStringLiteral("gateway"), Json{{"client", "c1"}}), 20000);
    ASSERT_TRUE(internals.device());
    EXPECT_NE(internals.device(), before) << "a new start took the stored values";
    EXPECT_TRUE(serviceLogHas(QStringLiteral("pvt config applied: gateway")));
    const DeviceService::PvtConfig stored = service->readPvtConfig();
    EXPECT_EQ(stored.mode, QStringLiteral("gateway"));
    EXPECT_EQ(stored.gateway, gateway);
    EXPECT_EQ(stored.user, (Json{{"client", "c1"}}));
    // The empty object passed for the broker replaced the host stored earlier; it did not mean
    // "leave as it is".
    EXPECT_EQ(stored.broker, Json::object());
    DeviceServiceView view(service.get(), config.get());
    EXPECT_EQ(view.accessMode(), QStringLiteral("gateway"));
}

TEST_F(ConfigSyncTest, ApplyingPrivateNetworkSettingsWithoutADeviceStoresNothingButStillRestarts)
{
    runTask(service->applyPvtConfig(Json{{"host", "b.lan"}}, Json::object(), QStringLiteral("broker"), Json::object()),
            20000);
    EXPECT_TRUE(serviceLogHas(QStringLiteral("pvt config applied: broker")));
    ASSERT_TRUE(internals.device()) << "the restart started the device";
    // A device exists now, so an empty mode shows that the values passed in were dropped and not
    // kept for the new device.
    EXPECT_EQ(service->readPvtConfig().mode, QString());
}

} // namespace

// Storage and identity of a device as the application prepares and sets it up, through the exports.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/device_core.h"
#include "core/device_identity.h"
#include "core/device_storage.h"
#include "core/text_json.h"
#include "platform/files.h"
#include "static_host.h"
#include "temp_folder.h"

namespace fs = std::filesystem;

namespace {

constexpr int kWaitMs = 5000;

// The placeholder turns a missing line into a readable mismatch in the comparison, so a test need
// not check for it separately.
std::string recorded_line(MvRecorder *r, size_t i)
{
    char line[1024];
    return mv_recorder_line(r, i, line, sizeof line) ? line : "<none>";
}

// The result of the read is not checked here; a failure shows up when the caller compares the
// text.
std::string read(const std::string &path)
{
    std::string text;
    mv::read_whole_file(path, text);
    return text;
}

// Each test gets one device with its own folder below tmp. The declaration order matters:
// new_device uses the host table and folder, so handle has to come after both. The folder is one
// level deeper than tmp so that tests can see whether and how the device creates it.
struct Provisioning : ::testing::Test {
    MvHost &mv = static_host();
    gptest::TempFolder tmp;
    std::string folder = tmp.path + "/data";
    MvRecorder *rec = mv_recorder_new(&mv);
    uint64_t handle = new_device(folder);

    uint64_t new_device(const std::string &dir)
    {
        const uint64_t h = mv.mv_device_new();
        EXPECT_NE(h, 0u);
        // This records the folder without loading storage or creating anything, so tests can still
        // check what happens before the first load.
        EXPECT_EQ(mv.mv_device_set_storage_dir(h, dir.data(), dir.size()), 0);
        // Seeds from this machine would make addresses differ between hosts.
        device_of(h)->core().identity_sources =
            mv::IdentitySources{[] { return std::string("guid-of-test"); }, [] { return std::string("host-of-test"); },
                                [] { return std::string(64, 'c'); }};
        // The sources are replaced before the handle is handed out, since set-up is what reads
        // them.
        return h;
    }
    void TearDown() override
    {
        // Tests that swap the handle must close the old one themselves; this closes whichever is
        // current, and does so before the recorder its callback may use is freed.
        mv.mv_device_close(handle);
        mv_recorder_free(rec);
    }
    std::string file() { return read(folder + "/storage.json"); }
    // Opens a second storage on the same folder, so tests see what was written to disk and not
    // what the device holds in memory.
    std::string sys(const std::string &key) { return mv::DeviceStorage(folder).get_sys(key); }
    int32_t import(const std::string &s, const std::string &d)
    {
        return mv.mv_device_import_storage(handle, s.data(), s.size(), d.data(), d.size());
    }
};

TEST_F(Provisioning, SetUpWritesTheExactFileWithPrivateModes)
{
    // Import comes before set-up, which refuses it afterwards. The number 7 is converted, because
    // storage holds strings.
    ASSERT_EQ(import(R"({"timezone":"UTC0","host":"cloud.test:8080"})", R"({"volume":7})"), 0);
    ASSERT_EQ(mv.mv_device_setup(handle), 0);
    // Keys are sorted in the file. The host keeps its port there, since the split is made in the
    // identity alone, and set-up itself adds the mac and the emptied mode.
    EXPECT_EQ(file(), "{\n"
                      "  \"device\": {\n"
                      "    \"volume\": \"7\"\n"
                      "  },\n"
                      "  \"sys\": {\n"
                      "    \"host\": \"cloud.test:8080\",\n"
                      "    \"mac\": \""
                          + mv::mac_from_seed("guid-of-test", 0)
                          + "\",\n"
                            "    \"mode\": \"\",\n"
                            "    \"timezone\": \"UTC0\"\n"
                            "  }\n"
                            "}");
    struct stat st {};
    ASSERT_EQ(::stat((folder + "/storage.json").c_str(), &st), 0);
    // The file holds credentials, so group and others get no rights to it or to its folder.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    const mv::DeviceIdentity id = device_of(handle)->device.identity();
    EXPECT_EQ(id.cloud_host, "cloud.test");
    EXPECT_EQ(id.cloud_port, 8080);
    char zone[16];
    // The return value is the text length without the terminating zero.
    EXPECT_EQ(mv.mv_device_get_timezone(handle, zone, sizeof zone), 4);
    EXPECT_STREQ(zone, "UTC0");
}

TEST_F(Provisioning, StorageExportsRefuseLateOrBadCalls)
{
    // Null with a non-zero length is malformed text and gives -1, even with an unknown handle.
    // Null with length 0 is a valid but empty path, which is refused with 10011.
    EXPECT_EQ(mv.mv_device_set_storage_dir(999999, nullptr, 4), -1) << "bad text before the look-up";
    EXPECT_EQ(mv.mv_device_set_storage_dir(handle, nullptr, 0), 10011);
    EXPECT_EQ(mv.mv_device_set_credentials(999999, 0, "k", 1, "s", 1), 10011) << "checked before the handle";
    EXPECT_EQ(mv.mv_device_set_credentials(handle, 5, nullptr, 1, "s", 1), 10011) << "never -1";
    // The role is matched exactly, so "Broker" fails. Both JSON texts must be objects, though the
    // user text may be left empty.
    EXPECT_EQ(mv.mv_device_set_private_config(handle, "Broker", 6, "{}", 2, nullptr, 0), -1);
    EXPECT_EQ(mv.mv_device_set_private_config(handle, "broker", 6, "[]", 2, nullptr, 0), -1);
    EXPECT_EQ(mv.mv_device_set_private_config(handle, "broker", 6, "{}", 2, "x", 1), -1);
    EXPECT_EQ(import("{}", ""), -1) << "an empty text is not an object";
    EXPECT_EQ(mv.mv_device_set_private_config(999999, "Broker", 6, "{}", 2, nullptr, 0), -1) << "before the handle";
    EXPECT_EQ(mv.mv_device_import_storage(999999, "[]", 2, "{}", 2), -1) << "before the handle";
    // With well-formed arguments the look-up is reached at last and reports the unknown handle as
    // -3.
    EXPECT_EQ(mv.mv_device_import_storage(999999, "{}", 2, "{}", 2), -3);
    EXPECT_FALSE(fs::exists(folder + "/storage.json")) << "refusals write nothing";
    // An import with nothing in it still loads the storage, which is why the folder can no longer
    // be changed below.
    EXPECT_EQ(import("{}", "{}"), 0);
    EXPECT_FALSE(fs::exists(folder + "/storage.json")) << "nothing to import, nothing written";

    const std::string other = tmp.path + "/other";
    EXPECT_EQ(mv.mv_device_set_storage_dir(handle, other.data(), other.size()), 12012) << "storage already loaded";
    // From here on the device is set up, and each call that would change what set-up has already
    // read returns 12012.
    ASSERT_EQ(mv.mv_device_setup(handle), 0);
    EXPECT_EQ(mv.mv_device_set_credentials(handle, 5, "k", 1, "s", 1), 12012);
    EXPECT_EQ(mv.mv_device_set_private_config(handle, "broker", 6, "{}", 2, nullptr, 0), 12012);
    EXPECT_EQ(import("{\"a\":\"1\"}", "{}"), 12012);
    EXPECT_EQ(mv.mv_device_set_device_identity(handle, "seed", 4, nullptr, 0, 0), 12012);
    // A refused folder must not be created as a side effect.
    EXPECT_FALSE(fs::exists(other));
}

TEST_F(Provisioning, CredentialsPrivateConfigAndImportRules)
{
    // Credentials go to disk at once, so they can be read back before set-up.
    ASSERT_EQ(mv.mv_device_set_credentials(handle, 42, "key-1", 5, "sec-1", 5), 0);
    EXPECT_EQ(sys("device"), "42");
    EXPECT_EQ(sys("secret"), "sec-1");

    // The texts are parsed and written again in compact form with sorted keys, so spacing and key
    // order of the input do not survive.
    ASSERT_EQ(mv.mv_device_set_private_config(handle, "broker", 6, R"({"b": 1, "a": "x"})", 18, R"({"u":1})", 7), 0);
    EXPECT_EQ(sys("pvt"), "broker");
    EXPECT_EQ(sys("broker_info"), R"({"a":"x","b":1})");
    EXPECT_EQ(sys("user_info"), R"({"u":1})");
    // A second call replaces the role but leaves the broker's information in place under its own
    // key.
    ASSERT_EQ(mv.mv_device_set_private_config(handle, "gateway", 7, "{}", 2, nullptr, 0), 0);
    EXPECT_EQ(sys("gateway_info"), "{}");
    EXPECT_EQ(sys("user_info"), R"({"u":1})") << "an empty user text leaves the stored one";

    // Import fills in missing keys and turns values into strings: true becomes "1", null an empty
    // string, and an object compact JSON with sorted keys.
    ASSERT_EQ(import(R"({"secret":"other","timezone":"UTC0","flag":true,"n":null,"o":{"z":1,"a":[2]}})", "{}"), 0);
    EXPECT_EQ(sys("secret"), "sec-1") << "a stored value is never replaced";
    EXPECT_EQ(sys("timezone"), "UTC0");
    EXPECT_EQ(sys("flag"), "1");
    EXPECT_EQ(sys("n"), "");
    EXPECT_EQ(sys("o"), R"({"a":[2],"z":1})");

    ASSERT_EQ(mv.mv_device_setup(handle), 0);
    const mv::DeviceIdentity id = device_of(handle)->device.identity();
    EXPECT_EQ(id.device_id, 42u);
    EXPECT_EQ(id.device_key, "key-1");
    // The last role set is the one in force.
    EXPECT_EQ(id.pvt_role, "gateway");
    EXPECT_EQ(id.mac, "") << "a provisioned device derives no address";
}

TEST_F(Provisioning, IdentityIsStableAcrossTwoSetUpsFromOneSeed)
{
    // The kind is the last argument and takes part in the derivation, so both devices must pass
    // the same one.
    ASSERT_EQ(mv.mv_device_set_device_identity(handle, "panel-7", 7, "asset", 5, 1), 0);
    ASSERT_EQ(mv.mv_device_setup(handle), 0);
    // Read from disk, which also proves that set-up stored the derived address.
    const std::string mac = sys("mac");
    EXPECT_EQ(mac, mv::mac_from_seed("panel-7", 1));

    gptest::TempFolder second;
    const uint64_t other = new_device(second.path);
    ASSERT_EQ(mv.mv_device_set_device_identity(other, "panel-7", 7, "asset", 5, 1), 0);
    ASSERT_EQ(mv.mv_device_setup(other), 0);
    EXPECT_EQ(mv::DeviceStorage(second.path).get_sys("mac"), mac) << "same seed, same address";
    mv.mv_device_close(other);

    // The next set-up in the same folder reads the stored address back, whatever the seed now is.
    mv.mv_device_close(handle);
    // The new handle goes into the member so that TearDown closes it.
    handle = new_device(folder);
    ASSERT_EQ(mv.mv_device_set_device_identity(handle, "another", 7, nullptr, 0, 0), 0);
    ASSERT_EQ(mv.mv_device_setup(handle), 0);
    EXPECT_EQ(device_of(handle)->device.identity().mac, mac);
}

TEST_F(Provisioning, IdentitySettersAndGetters)
{
    // This refusal comes before the callback is registered, so the recorder's first line belongs
    // to the next one.
    ASSERT_EQ(mv.mv_device_set_device_identity(handle, "seed", 4, nullptr, 0, 2), 10011);
    ASSERT_EQ(mv.mv_device_on_debug(handle, mv_rec_debug, reinterpret_cast<uintptr_t>(rec)), 0);
    ASSERT_EQ(mv.mv_device_set_device_identity(handle, "LOCALHOST", 9, nullptr, 0, 0), 10011);
    ASSERT_TRUE(mv_recorder_wait(rec, 1, kWaitMs));
    EXPECT_EQ(recorded_line(rec, 0), "debug SYS identity seed rejected: host_injected, generic value: localhost");

    char mode[16];
    // A null buffer of size 0 asks for the length alone: 8 for "platform".
    EXPECT_EQ(mv.mv_device_get_mode(handle, nullptr, 0), 8);
    // An unknown word is accepted and falls back to platform, instead of being reported as an
    // error.
    ASSERT_EQ(mv.mv_device_set_mode(handle, "Safe", 4), 0);
    EXPECT_EQ(mv.mv_device_get_mode(handle, mode, sizeof mode), 8);
    EXPECT_STREQ(mode, "platform");
    ASSERT_EQ(mv.mv_device_set_mode(handle, "pvt", 3), 0);
    EXPECT_EQ(mv.mv_device_get_mode(handle, mode, sizeof mode), 7);

    ASSERT_EQ(mv.mv_device_set_bench_id(handle, 7), 0);
    EXPECT_FALSE(fs::exists(folder + "/storage.json")) << "no storage loaded: the core changes, nothing is stored";
    uint32_t value = 0;
    ASSERT_EQ(mv.mv_device_get_bench_id(handle, &value), 0);
    EXPECT_EQ(value, 7u);
    EXPECT_EQ(mv.mv_device_get_bench_id(handle, nullptr), -1);

    // Importing a value loads the storage; the setters that follow also write to disk.
    ASSERT_EQ(import("{}", "{\"x\":\"1\"}"), 0);
    // The bench id keeps its low 16 bits: 70000 - 65536 = 4464, both in the file and in the core.
    ASSERT_EQ(mv.mv_device_set_bench_id(handle, 70000), 0);
    EXPECT_EQ(sys("bench"), "4464");
    ASSERT_EQ(mv.mv_device_get_bench_id(handle, &value), 0);
    EXPECT_EQ(value, 4464u);
    ASSERT_EQ(mv.mv_device_set_mode(handle, "private", 7), 0);
    // The mode is stored in its short form, because a stored "private" would be read back as
    // platform.
    EXPECT_EQ(sys("mode"), "pvt");
    // This value is above the signed 32-bit maximum, so it shows that master ids stay unsigned all
    // the way to the file and back.
    ASSERT_EQ(mv.mv_device_set_master_id(handle, 4000000000u), 0);
    ASSERT_EQ(mv.mv_device_get_master_id(handle, &value), 0);
    EXPECT_EQ(value, 4000000000u);
    EXPECT_EQ(sys("master"), "4000000000");
    ASSERT_EQ(mv.mv_device_set_timezone(handle, "\xff", 1), 10011) << "text that could never be stored";
    ASSERT_EQ(mv.mv_device_set_timezone(handle, "UTC0", 4), 0);
    EXPECT_EQ(sys("timezone"), "UTC0") << "a refused value must not break later saves";

    // Set-up reads the mode written above and then clears it, so the device does not start in
    // private mode again unless asked.
    ASSERT_EQ(mv.mv_device_setup(handle), 0);
    ASSERT_EQ(mv.mv_device_get_mode(handle, mode, sizeof mode), 7);
    EXPECT_STREQ(mode, "private") << "a stored pvt holds for this run";
    EXPECT_EQ(sys("mode"), "") << "and is emptied for the next";
}

TEST_F(Provisioning, SysValuesReachTheCoreAndNeverLogSecrets)
{
    ASSERT_EQ(mv.mv_device_on_debug(handle, mv_rec_debug, reinterpret_cast<uintptr_t>(rec)), 0);
    auto device = device_of(handle);
    // These calls go to the device object directly, because the values are meant to arrive without
    // passing through an export.
    device->set_sys_value("host", "cloud.test:8080");
    device->set_sys_value("secret", "hunter2");
    // Log lines are delivered through the callback, so the test waits for both before reading
    // them.
    ASSERT_TRUE(mv_recorder_wait(rec, 2, kWaitMs));
    EXPECT_EQ(device->device.identity().cloud_host, "cloud.test:8080") << "split only at set-up";
    EXPECT_EQ(recorded_line(rec, 0), "debug SYS sys value host:cloud.test:8080");
    EXPECT_EQ(recorded_line(rec, 1), "debug SYS sys value secret:");
}

TEST_F(Provisioning, DamagedFileIsKeptAsideAtSetUp)
{
    fs::create_directories(folder);
    // The JSON is cut off inside a string, as a torn write would leave it.
    std::ofstream(folder + "/storage.json") << "{\"sys\":{\"key\":\"cut";
    ASSERT_EQ(mv.mv_device_setup(handle), 0);
    EXPECT_EQ(read(folder + "/storage.json.damaged"), "{\"sys\":{\"key\":\"cut");
    // Set-up still succeeds and writes a complete new file in place of the damaged one.
    EXPECT_TRUE(mv::parse_json_object(file()).is_object());
}

} // namespace

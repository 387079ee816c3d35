// Configuration items: declaration limits, values kept in the storage, cloud reads and writes, and
// the listener told of every stored change on the worker.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/device_core.h"
#include "core/device_storage.h"
#include "host_fixture_lines.h"
#include "static_host.h"
#include "temp_folder.h"

namespace {

// One device with its own folder and a recorder for the listener. The helpers add, save, reset and
// read go through the C interface with pointer and length, while cloud_read and cloud_write call
// the device object directly, as the commands do. Storage is not loaded here, because one test
// needs a device without it.
struct ConfigStore : ::testing::Test {
    MvHost &mv = static_host();
    MvRecorder *rec = mv_recorder_new(&mv);
    gptest::TempFolder tmp;
    ClockedDevice dev;

    // The listener holds the address of rec as its user word, so the device is closed before the
    // recorder is freed.
    ~ConfigStore() override
    {
        mv.mv_device_close(dev.handle);
        mv_recorder_free(rec);
    }

    void load_storage()
    {
        // The folder has to be set first, as load_storage takes no path of its own.
        ASSERT_EQ(dev.device->set_storage_dir(tmp.path), 0);
        dev.device->load_storage();
    }
    void listen() { ASSERT_EQ(mv.mv_config_on_change(dev.handle, mv_rec_two_text, word(rec)), 0); }
    int32_t add(const std::string &key, int32_t hidden = 0, const std::string &alias = "")
    {
        return mv.mv_config_add(dev.handle, key.data(), key.size(), hidden, alias.data(), alias.size());
    }
    int32_t save(const std::string &key, const std::string &value)
    {
        return mv.mv_config_save(dev.handle, key.data(), key.size(), value.data(), value.size());
    }
    int32_t reset(const std::string &key) { return mv.mv_config_reset(dev.handle, key.data(), key.size()); }
    std::string read(const std::string &key, const std::string &fallback)
    {
        char out[256];
        const int32_t n =
            mv.mv_config_read(dev.handle, key.data(), key.size(), fallback.data(), fallback.size(), out, sizeof out);
        // A negative code becomes a text such as "<-2>", so a failed read shows its code in the
        // comparison instead of giving a string of negative length.
        return n < 0 ? "<" + std::to_string(n) + ">" : std::string(out, n);
    }
    std::vector<std::string> heard()
    {
        // Changes are reported from the worker, so without this wait the last lines could be
        // missing. The recorder is never emptied: each call returns everything heard since the
        // test began.
        EXPECT_TRUE(dev.drain());
        EXPECT_EQ(mv_recorder_calls_on_creator(rec), 0u) << "the listener runs on the worker only";
        return recorded_lines(rec);
    }
    std::string cloud_read(const std::string &group, const std::string &name,
                           mv::ConfigReader reader = mv::ConfigReader::cloud)
    {
        return dev.device->config_read_command(group, name, reader);
    }
    std::string cloud_write(const std::string &name, const std::string &value, const std::string &group = "")
    {
        // The helper takes the name first so that group can be left out; the command takes the
        // group first.
        return dev.device->config_write_command(group, name, value);
    }
};

TEST_F(ConfigStore, DeclarationCodes)
{
    const std::string long_alias(16, 'a');
    // The calls run in this order while the table is built, so the second vol meets the first one.
    // A key may have up to 19 bytes and an alias up to 15. The empty key is reported ahead of the
    // long alias, so the key is checked first.
    struct Case {
        const char *name;
        int32_t got;
        int32_t want;
    } cases[] = {
        {"key of 19 bytes", add(std::string(19, 'k')), 0},
        {"key of 20 bytes", add(std::string(20, 'k')), 12014},
        {"alias of 15 bytes", add("a15", 0, std::string(15, 'a')), 0},
        {"alias of 16 bytes", add("a16", 0, long_alias), 12014},
        {"empty key before a long alias", add("", 0, long_alias), 12001},
        {"table name host", add("host"), 12005},
        {"table name gateway_id", add("gateway_id"), 12005},
        {"table name gateway", add("gateway"), 12005},
        {"first declaration", add("vol", 1, "v"), 0},
        {"second declaration", add("vol", 0, ""), 0},
        {"null key with a length", mv.mv_config_add(dev.handle, nullptr, 3, 0, nullptr, 0), -1},
        {"unknown handle", mv.mv_config_add(dev.handle + 1000, "k", 1, 0, nullptr, 0), -3},
        {"listener on unknown handle", mv.mv_config_on_change(dev.handle + 1000, nullptr, 0), -3},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.got, c.want) << c.name;

    // Only the 19-byte key, a15 and vol were accepted. Items keep the order of declaration, which
    // puts vol at index 2.
    const auto items = dev.device->config.items();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_TRUE(items[2].hidden) << "the first declaration's flag stays";
    EXPECT_EQ(items[2].alias, "v") << "the first declaration's alias stays";
}

TEST_F(ConfigStore, TheTableHoldsOneHundredTwentyEightItems)
{
    for (int i = 0; i < 128; ++i)
        ASSERT_EQ(add("k" + std::to_string(i)), 0) << i;
    // k0 to k127 fill the table. A key already in it is found before the limit is applied, so k77
    // still succeeds.
    EXPECT_EQ(add("k128"), 12002);
    EXPECT_EQ(add("k77"), 0) << "a declared key still answers 0";
    EXPECT_EQ(dev.device->config.items().size(), 128u);
}

TEST_F(ConfigStore, WithoutStorageNothingIsStoredOrHeard)
{
    // load_storage is left out on purpose. Declaring still works because the items live in memory,
    // but each change needs the storage and answers 12012. The cloud gets the same failure as a
    // text.
    listen();
    ASSERT_EQ(add("autorun"), 0);
    EXPECT_EQ(save("autorun", "1"), 12012);
    EXPECT_EQ(reset("autorun"), 12012);
    EXPECT_EQ(mv.mv_config_clear(dev.handle), 12012);
    EXPECT_EQ(read("autorun", "dflt"), "dflt");
    EXPECT_EQ(cloud_read("", "fetch"), "{}");
    EXPECT_EQ(cloud_write("autorun", "1"), "config failure");
    EXPECT_TRUE(heard().empty());
}

TEST_F(ConfigStore, ValuesPersistAndReadsFallBackToTheDefault)
{
    load_storage();
    ASSERT_EQ(add("autorun"), 0);
    ASSERT_EQ(add("name"), 0);
    // Put straight into the storage without a declaration, to show below that a stored value alone
    // is not enough for a read.
    ASSERT_TRUE(dev.device->storage()->set_device("stray", "s"));

    // An empty key has its own code, 12001, apart from 12010 for a key that was never declared.
    EXPECT_EQ(save("", "x"), 12001);
    EXPECT_EQ(save("nope", "x"), 12010);
    EXPECT_EQ(reset("nope"), 12010);
    EXPECT_EQ(reset(""), 12001);
    EXPECT_EQ(save("autorun", "1"), 0);
    EXPECT_EQ(save("name", ""), 0) << "the empty text is stored too";

    EXPECT_EQ(read("autorun", "d"), "1");
    EXPECT_EQ(read("name", "d"), "d") << "an empty stored value reads as the default";
    EXPECT_EQ(read("stray", "d"), "d") << "a value without a declared item reads as the default";
    EXPECT_EQ(read("", "d"), "d");
    // A second storage object on the same folder has to load the file, so this cannot be answered
    // from the device's memory.
    EXPECT_EQ(mv::DeviceStorage(tmp.path).get_device("autorun"), "1") << "written through to the file";

    // Filled with x so that a write into a refused buffer would show.
    char out[8] = "xxxxxxx";
    EXPECT_EQ(mv.mv_config_read(dev.handle, "autorun", 7, nullptr, 0, nullptr, 0), 1) << "length query";
    // The value is one byte long and its NUL needs another, so 2 is the smallest capacity that
    // works.
    EXPECT_EQ(mv.mv_config_read(dev.handle, "autorun", 7, nullptr, 0, out, 1), -2) << "capacity equal to length";
    EXPECT_EQ(out[0], 'x');
    EXPECT_EQ(mv.mv_config_read(dev.handle, "autorun", 7, nullptr, 0, out, 2), 1);
    EXPECT_STREQ(out, "1");
    EXPECT_EQ(mv.mv_config_read(dev.handle, nullptr, 1, nullptr, 0, out, 2), -1);
}

TEST_F(ConfigStore, EveryStoredChangeReachesTheListenerInOrder)
{
    load_storage();
    ASSERT_EQ(add("autorun"), 0);
    ASSERT_EQ(add("volume", 1), 0);
    ASSERT_EQ(save("autorun", "0"), 0) << "before a listener: nobody hears it";
    listen();
    ASSERT_EQ(save("autorun", "1"), 0);
    ASSERT_EQ(reset("autorun"), 0);
    ASSERT_EQ(cloud_write("volume", "7"), "ok");
    ASSERT_EQ(cloud_write("gateway_id", "12"), "ok");
    ASSERT_EQ(cloud_write("nothing", "1"), "unknow config");
    ASSERT_EQ(save("volume", "8"), 0);
    ASSERT_EQ(mv.mv_config_clear(dev.handle), 0);
    // Seven changes: a save and a reset of autorun, two cloud writes, a save of volume, and two
    // from the clear. A reset is heard as an empty text. The clear reports each declared item in
    // order of declaration, even autorun, which was already reset. The cloud write of gateway_id
    // is heard under that name, and the unknown name is not heard at all.
    EXPECT_EQ(heard(),
              (std::vector<std::string>{"texts autorun 1", "texts autorun ", "texts volume 7", "texts gateway_id 12",
                                        "texts volume 8", "texts autorun ", "texts volume "}));
    EXPECT_EQ(dev.device->config.items().size(), 2u) << "clearing keeps the items";

    ASSERT_EQ(mv.mv_config_on_change(dev.handle, nullptr, 0), 0);
    ASSERT_EQ(save("autorun", "2"), 0);
    // Still the seven lines from before, as recorded lines pile up over the test.
    EXPECT_EQ(heard().size(), 7u) << "a cleared listener hears nothing";

    // The adapter is registered without a user word, so the recorder it writes to must be made
    // current first.
    mv_recorder_make_current(rec);
    ASSERT_EQ(mv.mv_tessary_on_config(dev.handle, mv_rec_adapter_two_text), 0);
    ASSERT_EQ(save("autorun", "3"), 0);
    EXPECT_EQ(heard().back(), "texts autorun 3") << "the adapter hands on copies";
}

TEST_F(ConfigStore, RefusedStorageWritesAnswerTheirCodeAndAreNotHeard)
{
    load_storage();
    listen();
    ASSERT_EQ(add("a"), 0);
    ASSERT_EQ(add("b"), 0);
    // The byte 0xFF occurs in no valid UTF-8 text.
    EXPECT_EQ(save("a", "\xff"), 12012) << "text that is not UTF-8 never reaches the file";
    EXPECT_EQ(cloud_write("b", "\xfe"), "config failure");
    // A plain file where the folder was: every later write of the storage fails.
    std::filesystem::remove_all(tmp.path);
    std::ofstream(tmp.path) << "in the way";
    EXPECT_EQ(save("a", "1"), 12012);
    EXPECT_EQ(mv.mv_config_clear(dev.handle), 12012) << "the first failing reset ends the clear";
    EXPECT_EQ(cloud_write("host", "h"), "config failure");
    // A change is reported only after it has been stored, so none of these failures may reach the
    // listener.
    EXPECT_TRUE(heard().empty());
}

TEST_F(ConfigStore, CloudReads)
{
    load_storage();
    auto storage = dev.device->storage();
    // Written directly to the storage under the system keys, without passing through the item
    // table.
    ASSERT_TRUE(storage->set_sys("wifi", "net1"));
    ASSERT_TRUE(storage->set_sys("host", "h:1"));
    ASSERT_EQ(add("vol"), 0);
    ASSERT_EQ(add("secret_pin", 1), 0);
    // Two items with one alias are read as a single entry, their values joined by a comma in order
    // of declaration: "a,b".
    ASSERT_EQ(add("n1", 0, "net"), 0);
    ASSERT_EQ(add("n2", 0, "net"), 0);
    ASSERT_EQ(save("vol", "5"), 0);
    ASSERT_EQ(save("secret_pin", "1234"), 0);
    ASSERT_EQ(save("n1", "a"), 0);
    ASSERT_EQ(save("n2", "b"), 0);

    const std::string devices = R"("net":"a,b","vol":"5")";
    const std::string table =
        R"("brand":"","broker":"","ether_ip":"","gateway":"","gateway_id":"","host":"h:1","master_id":"",)"
        R"("network":"","pvt":"","timezone":"","user":"","wifi":"net1","wifi_ip":"")";
    struct Case {
        const char *group;
        const char *name;
        // Entries come sorted by name. An empty group searches everything, while a named group
        // hides what lies outside it, so host is not found under network. A hidden item, an item
        // behind an alias and an unknown name all read as an empty object, not as an error.
        std::string want;
    } cases[] = {
        {"network", "fetch", R"({"ether_ip":"","network":"","wifi":"net1","wifi_ip":""})"},
        {"device", "fetch", "{" + devices + "}"},
        {"", "fetch",
         R"({"brand":"","broker":"","ether_ip":"","gateway":"","gateway_id":"","host":"h:1",)"
         R"("master_id":"","net":"a,b","network":"","pvt":"","timezone":"","user":"","vol":"5",)"
         R"("wifi":"net1","wifi_ip":""})"},
        {"", "net", R"({"net":"a,b"})"},
        {"", "n1", "{}"},
        {"", "secret_pin", "{}"},
        {"", "host", R"({"host":"h:1"})"},
        {"network", "host", "{}"},
        {"device", "host", "{}"},
        {"", "vol", R"({"vol":"5"})"},
        {"", "", "{}"},
        {"", "unknown", "{}"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(cloud_read(c.group, c.name), c.want) << c.group << "/" << c.name;
    // In the full reply the sorting mixes the two parts, with net landing between master_id and
    // network, so they are compared by length: both parts, one comma between them and two braces.
    EXPECT_EQ(cloud_read("", "fetch").size(), table.size() + devices.size() + 3) << "thirteen names and two items";
}

TEST_F(ConfigStore, CloudWrites)
{
    load_storage();
    ASSERT_EQ(add("pin", 1), 0);
    ASSERT_EQ(add("n1", 0, "net"), 0);
    // Kept to show that writing gateway_id changes the stored value and leaves the running
    // device's identity alone.
    const uint32_t gateway_before = dev.device->device.identity().gateway_id;
    // Writes go by an item's own key: n1 works while its alias net is unknown, the reverse of
    // reading. A group limits writes as it limits reads, so wifi is accepted under network and
    // refused under device.
    struct Case {
        const char *group;
        const char *name;
        const char *want;
    } cases[] = {
        {"", "gateway_id", "ok"},
        {"", "pin", "ok"},
        {"", "net", "unknow config"},
        {"", "", "no this config"},
        {"network", "host", "unknow config"},
        {"network", "wifi", "ok"},
        {"device", "wifi", "unknow config"},
        {"device", "n1", "ok"},
        {"mode", "n1", "unknow config"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(cloud_write(c.name, "12", c.group), c.want) << c.group << "/" << c.name;

    // Opened after the writes, so it sees what has reached the file.
    mv::DeviceStorage file(tmp.path);
    EXPECT_EQ(file.get_sys("gateway"), "12") << "a table name writes its stored system key";
    EXPECT_EQ(file.get_sys("gateway_id"), "");
    EXPECT_EQ(file.get_sys("wifi"), "12");
    EXPECT_EQ(file.get_device("pin"), "12") << "a hidden item is still written";
    EXPECT_EQ(file.get_device("n1"), "12");
    EXPECT_EQ(dev.device->device.identity().gateway_id, gateway_before) << "the core takes it at the next set-up";
}

TEST_F(ConfigStore, OnlyTheCloudReadsCredentialSecrets)
{
    load_storage();
    auto storage = dev.device->storage();
    // The names user, broker and gateway read the keys user_info, broker_info and gateway_info;
    // the gateway_id of the tests above lives under the plain key gateway.
    ASSERT_TRUE(storage->set_sys("user_info", R"({"client":"c","key":"k","secret":"s"})"));
    ASSERT_TRUE(storage->set_sys("broker_info", R"({"host":"h","password":"p","port":1})"));
    ASSERT_TRUE(storage->set_sys("gateway_info", "not json"));

    EXPECT_EQ(cloud_read("mode", "fetch"),
              R"({"broker":"{\"host\":\"h\",\"password\":\"p\",\"port\":1}","gateway":"not json","pvt":"",)"
              R"("user":"{\"client\":\"c\",\"key\":\"k\",\"secret\":\"s\"}"})");
    // The local reader gets the same JSON texts with secret and password taken out and the other
    // members kept.
    EXPECT_EQ(cloud_read("mode", "fetch", mv::ConfigReader::local),
              R"({"broker":"{\"host\":\"h\",\"port\":1}","gateway":"not json","pvt":"",)"
              R"("user":"{\"client\":\"c\",\"key\":\"k\"}"})");
    // With no JSON to take a member from, the whole text might be the secret, so the local reader
    // gets an empty value.
    ASSERT_TRUE(storage->set_sys("user_info", "s3cr3t"));
    EXPECT_EQ(cloud_read("", "user", mv::ConfigReader::local), R"({"user":""})")
        << "a value that cannot be looked into is not handed out";
}

} // namespace

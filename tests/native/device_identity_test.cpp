/*
 * Checks how a device gets its identity: which seeds are accepted, how a seed becomes a MAC
 * address, and how stored values fill a DeviceIdentity. The load tests prepare a DeviceStorage in
 * a temporary folder, run load_identity with fixed sources, then compare the identity, the
 * returned log lines and what a newly opened storage reads from disk. A stored address wins over
 * derivation; otherwise an injected seed comes first, then machine id, host name and random text.
 * The remaining tests cover the helpers for injected seeds, single values, modes and the machine
 * id file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "core/device_identity.h"
#include "core/device_storage.h"
#include "platform/machine_identity.h"
#include "temp_folder.h"

namespace fs = std::filesystem;

namespace {

// Each lambda captures its own copy of the text, so the sources stay valid after the arguments are
// gone. An empty string plays a source that has nothing to offer.
mv::IdentitySources fixed_sources(std::string guid, std::string host, std::string random)
{
    return mv::IdentitySources{[guid] { return guid; }, [host] { return host; }, [random] { return random; }};
}

TEST(IdentitySeed, Validation)
{
    struct Case {
        std::string seed;
        bool ok;
        std::string reason;
    };
    // The length limit is inclusive: 512 bytes pass and 513 fail. Byte 0x7f counts as a control
    // character while the bytes of a UTF-8 letter pass. Generic values match in any letter case
    // and are reported in lower case. Zeros mixed with dashes, spaces, dots or colons are still
    // zero-like, but a real UUID that merely contains zeros is accepted.
    const std::vector<Case> cases = {
        {"", false, "empty"},
        {std::string(512, 'a'), true, ""},
        {std::string(513, 'a'), false, "too long"},
        {"ab\tc", false, "control character"},
        {"ab\x7f", false, "control character"},
        {"caf\xc3\xa9", true, ""},
        {"LOCALHOST", false, "generic value: localhost"},
        {"9774D56D682E549C", false, "generic value: 9774d56d682e549c"},
        {"::1", false, "generic value: ::1"},
        {"00000000-0000-0000", false, "zero-like value"},
        {"0 0.0:0", false, "zero-like value"},
        {"4c4c4544-0034-3010-8052-b4c04f4d4d32", true, ""},
    };
    for (const auto &c : cases) {
        // Starting from a non-empty reason proves that a successful check clears it rather than
        // leaving old text behind.
        std::string reason = "stale";
        EXPECT_EQ(mv::validate_identity_seed(c.seed, reason), c.ok) << c.seed;
        EXPECT_EQ(reason, c.reason) << c.seed;
    }
}

TEST(IdentitySeed, MacIsStableLocalAndKindDependent)
{
    const std::string mac = mv::mac_from_seed("seed-1", 0);
    // The fixed first byte 02 marks a locally administered unicast address, so it cannot clash
    // with one assigned by a manufacturer.
    EXPECT_TRUE(std::regex_match(mac, std::regex("02(:[0-9A-F]{2}){5}"))) << mac;
    EXPECT_EQ(mac, mv::mac_from_seed("seed-1", 0));
    EXPECT_EQ(mac, mv::mac_from_seed("seed-1", 7)) << "only kind 1 adds the prefix";
    // The five bytes after 02 are the first five of the MD5 digest: 90 01 50 98 3c. Changing this
    // mapping would give a new address to a device that has to derive it again.
    EXPECT_NE(mac, mv::mac_from_seed("seed-1", 1));
    // md5("abc") = 900150983cd24fb0...
    EXPECT_EQ(mv::mac_from_seed("abc", 0), "02:90:01:50:98:3C");
}

TEST(IdentitySeed, RandomSeedIsFreshHex)
{
    const std::string a = mv::random_seed_hex(), b = mv::random_seed_hex();
    // 64 hex digits carry 32 random bytes.
    EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{64}"))) << a;
    EXPECT_NE(a, b);
}

TEST(IdentityLoad, AppliesStoredValues)
{
    gptest::TempFolder tmp;
    {
        // This storage lives in its own scope, so the one opened below has to get the values from
        // disk.
        mv::DeviceStorage seed(tmp.path);
        for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{{"bench", " -12x"},
                                                                            {"device", "77"},
                                                                            {"key", "k"},
                                                                            {"secret", "s"},
                                                                            {"pvt", "broker"},
                                                                            {"mode", "pvt"},
                                                                            {"gateway", "abc"},
                                                                            {"master", "4294967296"},
                                                                            {"host", "cloud.test:8080"}}) {
            seed.set_sys(k, v);
        }
    }
    mv::DeviceStorage storage(tmp.path);
    mv::DeviceIdentity id;
    const auto log = mv::load_identity(id, storage, fixed_sources("guid-1", "host-1", ""));
    // Number parsing is lenient: " -12x" skips the space and stops at the x, giving -12. Text
    // without digits, such as "abc", gives 0, and 4294967296 is held at the 32-bit maximum
    // 4294967295 instead of wrapping to 0.
    EXPECT_EQ(id.bench_id, -12);
    EXPECT_EQ(id.device_id, 77u);
    EXPECT_EQ(id.device_key, "k");
    EXPECT_EQ(id.pvt_role, "broker");
    EXPECT_EQ(id.mode, "private");
    // No timezone was stored, so this is the default.
    EXPECT_EQ(id.timezone, "CST-8");
    EXPECT_EQ(id.gateway_id, 0u);
    EXPECT_EQ(id.master_id, 4294967295u);
    EXPECT_EQ(id.cloud_host, "cloud.test");
    EXPECT_EQ(id.cloud_port, 8080);
    // A stored mode serves one start: load_identity takes it over and empties it, both in this
    // object and in the file.
    EXPECT_EQ(storage.get_sys("mode"), "");
    EXPECT_EQ(mv::DeviceStorage(tmp.path).get_sys("mode"), "") << "the requested mode is emptied on disk";
    EXPECT_TRUE(log.empty()) << "a provisioned device derives no address";
    EXPECT_EQ(id.mac, "");
}

TEST(IdentityLoad, ModesAndHosts)
{
    struct Case {
        std::string stored_mode, mode;
        std::string host, cloud_host;
        std::uint16_t port;
    };
    // In storage "pvt" is the spelling that selects private mode; a stored "private" falls back to
    // platform. For hosts, a leading colon is not a port separator, so ":9" stays whole with port
    // 80, while "h:" splits and yields port 0. An oversized port keeps its low 16 bits: 70000
    // becomes 4464.
    const std::vector<Case> cases = {
        {"safe", "safe", "h", "h", 80},
        {"config", "config", ":9", ":9", 80},
        {"private", "platform", "h:", "h", 0},
        {"", "platform", "", MV_DEFAULT_CLOUD_HOST, 80},
        {"pvt", "private", "h:70000", "h", 70000 & 0xFFFF},
    };
    for (const auto &c : cases) {
        gptest::TempFolder tmp;
        mv::DeviceStorage storage(tmp.path);
        storage.set_sys("mode", c.stored_mode);
        storage.set_sys("host", c.host);
        // With an address already stored, the empty sources below do no harm, since nothing has to
        // be derived.
        storage.set_sys("mac", "02:00:00:00:00:01");
        mv::DeviceIdentity id;
        mv::load_identity(id, storage, fixed_sources("", "", ""));
        EXPECT_EQ(id.mode, c.mode) << c.stored_mode;
        EXPECT_EQ(id.cloud_host, c.cloud_host) << c.host;
        EXPECT_EQ(id.cloud_port, c.port) << c.host;
        EXPECT_EQ(id.mac, "02:00:00:00:00:01") << "a stored address is kept";
    }
}

TEST(IdentityLoad, FallsBackThroughSourcesAndLogsWhy)
{
    struct Case {
        std::string guid, host, random;
        std::vector<std::string> log;
        std::string seed_used;
    };
    // Sources are tried in the order machine id, host name, random, and each rejected seed adds a
    // line with its reason before the next is tried. In the last case even the random source is
    // empty, so loading ends without an address instead of using a weak seed.
    const std::vector<Case> cases = {
        {"guid-1", "h", "", {"identity source: machine_id, mac persisted"}, "guid-1"},
        {"0000-0000",
         "my-host",
         "",
         {"identity seed rejected: machine_id, zero-like value", "identity source: hostname, mac persisted"},
         "my-host"},
        {"",
         "LOCALHOST",
         std::string(64, 'a'),
         {"identity seed rejected: machine_id, empty", "identity seed rejected: hostname, generic value: localhost",
          "identity source: random_fallback, mac persisted"},
         std::string(64, 'a')},
        {"",
         "",
         "",
         {"identity seed rejected: machine_id, empty", "identity seed rejected: hostname, empty",
          "identity derivation failed: secure random unavailable"},
         ""},
    };
    for (const auto &c : cases) {
        gptest::TempFolder tmp;
        mv::DeviceStorage storage(tmp.path);
        mv::DeviceIdentity id;
        EXPECT_EQ(mv::load_identity(id, storage, fixed_sources(c.guid, c.host, c.random)), c.log) << c.guid;
        // Seeds from these sources use kind 0, unlike an injected seed, which brings its own kind.
        const std::string expected = c.seed_used.empty() ? "" : mv::mac_from_seed(c.seed_used, 0);
        EXPECT_EQ(id.mac, expected);
        // A new storage object proves the address reached the file. In the failing case the lookup
        // gives an empty string.
        EXPECT_EQ(mv::DeviceStorage(tmp.path).get_sys("mac"), expected);
    }
}

TEST(IdentityLoad, StableAcrossTwoSetUpsFromOneSeed)
{
    gptest::TempFolder first, second;
    // Every call opens its own storage and starts from an empty identity, so the folder is the one
    // thing two calls can share.
    auto set_up = [](const std::string &folder, std::vector<std::string> *log) {
        mv::DeviceStorage storage(folder);
        mv::DeviceIdentity id;
        // All three other sources are usable here, so the result also shows that the injected seed
        // takes precedence over them.
        id.injected_seed = "panel-7";
        id.injected_kind = 1;
        auto lines = mv::load_identity(id, storage, fixed_sources("guid-x", "host-x", std::string(64, 'b')));
        if (log)
            *log = lines;
        return id.mac;
    };
    std::vector<std::string> log;
    const std::string mac = set_up(first.path, &log);
    EXPECT_EQ(mac, mv::mac_from_seed("panel-7", 1));
    EXPECT_EQ(log, std::vector<std::string>{"identity source: host_injected, mac persisted"});
    // The log was filled by the first call; finding it empty afterwards shows that no derivation
    // ran again.
    EXPECT_EQ(set_up(first.path, &log), mac) << "second set-up reads the stored address";
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(set_up(second.path, nullptr), mac) << "a fresh folder with the same seed gives the same address";
}

TEST(IdentityLoad, FailedMacWriteIsReported)
{
    gptest::TempFolder tmp;
    // A regular file stands where a parent folder is needed, so creating the storage folder fails
    // whatever rights the test runs with.
    std::ofstream(tmp.path + "/file") << "x";
    mv::DeviceStorage storage(tmp.path + "/file/sub");
    mv::DeviceIdentity id;
    const auto log = mv::load_identity(id, storage, fixed_sources("guid-1", "", ""));
    EXPECT_EQ(log.back(), "identity source: machine_id, mac persistence failed");
    // The identity still gets its address when the write fails. It can be derived again at the
    // next start as long as the seed stays the same.
    EXPECT_EQ(id.mac, mv::mac_from_seed("guid-1", 0));
}

TEST(IdentityInjection, Checks)
{
    struct Case {
        std::string seed, source;
        std::uint32_t kind;
        std::int32_t result;
        std::string effective_source, log;
    };
    // An empty source name is replaced by host_injected. Kinds above 1 and source names of 65
    // characters are refused although the seed itself is fine, so their log line ends after the
    // comma with no reason. The source is filled in on refusal too, because the log line names it.
    const std::vector<Case> cases = {
        {"panel", "", 0, 0, "host_injected", ""},
        {"panel", "asset_tag", 1, 0, "asset_tag", ""},
        {"panel", "s", 2, 10011, "s", "identity seed rejected: s, "},
        {"panel", std::string(65, 's'), 0, 10011, std::string(65, 's'),
         "identity seed rejected: " + std::string(65, 's') + ", "},
        {"null", "", 0, 10011, "host_injected", "identity seed rejected: host_injected, generic value: null"},
    };
    for (const auto &c : cases) {
        std::string source, log;
        EXPECT_EQ(mv::check_injected_identity(c.seed, c.source, c.kind, source, log), c.result) << c.seed << c.kind;
        EXPECT_EQ(source, c.effective_source);
        EXPECT_EQ(log, c.log);
    }
}

TEST(IdentityValues, SettersAndModes)
{
    mv::DeviceIdentity id;
    mv::apply_sys_value(id, "host", "cloud.test:8080");
    EXPECT_EQ(id.cloud_host, "cloud.test:8080") << "the port is split only at set-up";
    mv::apply_sys_value(id, "bench", "7");
    EXPECT_EQ(id.bench_id, 7);
    // An unknown key has to be tolerated; there is nothing to compare afterwards.
    mv::apply_sys_value(id, "brand_name", "x");
    // The value of a secret is left out of the log line, while the key is printed in full.
    EXPECT_EQ(mv::sys_value_log_line("secret", "hunter2"), "sys value secret:");
    EXPECT_EQ(mv::sys_value_log_line("key", "k1"), "sys value key:k1");

    // Matching is case-sensitive, so "Safe" is treated like any unknown word and becomes platform.
    const std::vector<std::pair<std::string, std::string>> modes = {
        {"private", "private"}, {"pvt", "private"}, {"safe", "safe"},     {"config", "config"},
        {"Safe", "platform"},   {"", "platform"},   {"other", "platform"}};
    for (const auto &[in, out] : modes)
        EXPECT_EQ(mv::normalise_mode(in), out) << in;
    // stored_mode goes the other way, from the mode in use to the text kept in storage. Platform
    // is the default and is stored as an empty string.
    EXPECT_EQ(mv::stored_mode("private"), "pvt");
    EXPECT_EQ(mv::stored_mode("platform"), "");
    EXPECT_EQ(mv::stored_mode("safe"), "safe");
}

TEST(MachineIdentity, ReadsTheFirstUsableFile)
{
    gptest::TempFolder tmp;
    const std::string empty = tmp.path + "/empty", good = tmp.path + "/good", missing = tmp.path + "/missing";
    std::ofstream(empty) << "";
    std::ofstream(good) << "0123456789abcdef0123456789abcdef\n";
    const char *const paths[] = {missing.c_str(), empty.c_str(), good.c_str()};
    // The missing and the empty file are passed over, and the line end is trimmed from the third.
    // With a count of 2 the good file is out of reach, so the result is empty.
    EXPECT_EQ(mv::read_machine_guid_from(paths, 3), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(mv::read_machine_guid_from(paths, 2), "");
    EXPECT_FALSE(mv::host_name().empty());
}

} // namespace

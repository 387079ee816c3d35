// Who a device is: product and SDK identity, cloud credentials, settings, and the hardware address
// it derives from a seed before its first activation.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace mv {

class DeviceStorage;

#ifndef MV_DEFAULT_CLOUD_HOST
#define MV_DEFAULT_CLOUD_HOST "api.glimmerpane.example"
#endif

inline constexpr std::size_t kMaxIdentitySeed = 512;
inline constexpr std::size_t kMaxIdentitySource = 64;
inline constexpr std::int32_t kIdentityRefused = 10011;
inline constexpr std::int32_t kIdentityTooLate = 12012;

// The identity fields of a device core; guarded by the device lock of its owner.
struct DeviceIdentity {
    std::string product_key;
    std::string product_secret;
    std::string product_type;
    std::string platform;
    std::string firmware_version;
    std::string active_code;
    std::string sdk_name = "native-core";
    std::string sdk_version = "0.5.3";
    std::int32_t bench_id = 0;
    std::uint32_t device_id = 0;
    std::string device_key;
    std::string device_secret;
    std::string timezone = "CST-8";
    std::string cloud_host = MV_DEFAULT_CLOUD_HOST;
    std::uint16_t cloud_port = 80;
    std::string mode = "platform";
    std::string pvt_role;
    std::uint32_t gateway_id = 0;
    std::uint32_t master_id = 0;
    std::string mac;
    std::string injected_seed;
    std::string injected_source;
    std::uint32_t injected_kind = 0;

    bool provisioned() const { return device_id != 0 && !device_key.empty() && !device_secret.empty(); }
};

// Where seeds come from; tests replace these to reach every branch of the derivation.
struct IdentitySources {
    std::function<std::string()> read_machine_guid;
    std::function<std::string()> host_name;
    std::function<std::string()> random_seed_hex;
};
IdentitySources system_identity_sources();

// Decimal readers of stored ids: leading blanks, then digits up to the first other byte.
std::int32_t read_signed_decimal(std::string_view text);
std::uint32_t read_unsigned_decimal(std::string_view text);

bool validate_identity_seed(std::string_view seed, std::string &reason);
// "02:" and the first five bytes of the MD5 of the seed ("morvane." + seed for kind 1).
std::string mac_from_seed(std::string_view seed, std::uint32_t kind);
// 64 lower-case hex characters of 32 secure random bytes; empty when the source fails.
std::string random_seed_hex();

// Applies a known system key to the identity fields; other keys change nothing.
void apply_sys_value(DeviceIdentity &identity, std::string_view key, std::string_view value);
// The "SYS" log line of a system value change; a secret's value is never part of it.
std::string sys_value_log_line(std::string_view key, std::string_view value);

// Applies the stored values to identity and, when the device has neither an address nor its
// credentials, derives and stores the hardware address. The caller holds its device lock; the
// returned "SYS" lines are for it to log once that lock is released.
std::vector<std::string> load_identity(DeviceIdentity &identity, DeviceStorage &storage,
                                       const IdentitySources &sources);

// "private"/"pvt" -> "private"; "safe"; "config"; anything else -> "platform".
std::string normalise_mode(std::string_view text);
// The form kept under "mode": "pvt" for "private", empty for "platform".
std::string stored_mode(std::string_view mode);

// Checks an injected seed, its source (empty: "host_injected") and kind. On refusal returns
// 10011 and the log line; otherwise 0 with source set to the effective source name.
std::int32_t check_injected_identity(std::string_view seed, std::string_view source_text, std::uint32_t kind,
                                     std::string &source, std::string &log_line);

} // namespace mv

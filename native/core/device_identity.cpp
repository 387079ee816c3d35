/*
 * Fills the identity fields of a device from stored text and gives a device with neither an
 * address nor full credentials a hardware address. load_identity drives this: it reads the stored
 * values through the decimal readers, then looks for a seed in a fixed order (injected, machine
 * GUID, host name, random) and hands the one it settles on to mac_from_seed. The machine's own
 * candidates must pass validate_identity_seed, which check_injected_identity also applies to a
 * seed offered by the application. No function here takes a lock or writes a log; lines go back to
 * the caller as text.
 */
#include "core/device_identity.h"

#include <array>

#include "core/device_storage.h"
#include "core/md5.h"
#include "platform/machine_identity.h"

namespace mv {
namespace {

// Compared with the lower-cased seed, so an entry with a capital letter would never match.
constexpr std::array<std::string_view, 12> kGenericSeeds = {"localhost", "localhost.localdomain",
                                                            "unknown",   "undefined",
                                                            "null",      "none",
                                                            "default",   "0",
                                                            "0.0.0.0",   "127.0.0.1",
                                                            "::1",       "9774d56d682e549c"};

bool is_blank(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Bytes outside A to Z, UTF-8 sequences included, pass through unchanged.
std::string to_lower_ascii(std::string_view text)
{
    std::string out(text);
    for (char &c : out) {
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    return out;
}

// Leading digits after blanks and an optional sign, as an unsigned magnitude saturating at 2^64-1.
std::uint64_t leading_magnitude(std::string_view text, std::size_t i, bool &negative, bool allow_sign)
{
    negative = false;
    // Without allow_sign the sign is not consumed, the digit loop stops on it at once, and "-5"
    // reads as 0.
    if (allow_sign && i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    std::uint64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const std::uint64_t d = std::uint64_t(text[i] - '0');
        // Testing before multiplying avoids wrap-around: after 1844674407370955161 a digit 5 still
        // fits exactly, a 6 saturates. A saturated value stays saturated, whatever digits follow.
        value = value > (UINT64_MAX - d) / 10 ? UINT64_MAX : value * 10 + d;
    }
    return value;
}

std::size_t skip_blanks(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && is_blank(text[i]))
        ++i;
    return i;
}

} // namespace

IdentitySources system_identity_sources()
{
    return IdentitySources{[] { return read_machine_guid(); }, [] { return host_name(); },
                           [] { return random_seed_hex(); }};
}

std::int32_t read_signed_decimal(std::string_view text)
{
    bool negative;
    const std::uint64_t m = leading_magnitude(text, skip_blanks(text), negative, true);
    // The magnitude 2147483648 is valid only with a minus sign. Widening to 64 bits lets it be
    // negated without overflow, and clamping first keeps huge magnitudes out of the cast.
    if (negative)
        return m > 2147483648u ? INT32_MIN : std::int32_t(-std::int64_t(m));
    return m > 2147483647u ? INT32_MAX : std::int32_t(m);
}

std::uint32_t read_unsigned_decimal(std::string_view text)
{
    bool negative;
    const std::uint64_t m = leading_magnitude(text, skip_blanks(text), negative, false);
    return m > UINT32_MAX ? UINT32_MAX : std::uint32_t(m);
}

bool validate_identity_seed(std::string_view seed, std::string &reason)
{
    if (seed.empty()) {
        reason = "empty";
        return false;
    }
    if (seed.size() > kMaxIdentitySeed) {
        reason = "too long";
        return false;
    }
    for (char c : seed) {
        // Where char is signed, bytes from 128 up would be negative and count as control
        // characters; the cast lets UTF-8 seeds through.
        const auto b = static_cast<unsigned char>(c);
        if (b < 32 || b == 127) {
            reason = "control character";
            return false;
        }
    }
    const std::string lower = to_lower_ascii(seed);
    for (std::string_view generic : kGenericSeeds) {
        if (lower == generic) {
            reason = "generic value: " + std::string(generic);
            return false;
        }
    }
    // Catches blank identifiers of any length, such as "00:00:00:00:00:00" or "0000-0000", which a
    // list of fixed texts could not cover.
    if (seed.find_first_not_of("0 -.:") == std::string_view::npos) {
        reason = "zero-like value";
        return false;
    }
    reason.clear();
    return true;
}

// The same seed and kind give the same address every time. A digest starting 0a1b2c3d4e becomes
// 02:0A:1B:2C:3D:4E; the leading 02 marks a locally administered unicast address.
std::string mac_from_seed(std::string_view seed, std::uint32_t kind)
{
    const std::string input = kind == 1 ? "morvane." + std::string(seed) : std::string(seed);
    const std::string d = md5_hex_middle(input, 32);
    std::string mac = "02";
    for (int i = 0; i < 5; ++i) {
        mac.push_back(':');
        for (int j = 0; j < 2; ++j) {
            char c = d[std::size_t(i * 2 + j)];
            if (c >= 'a' && c <= 'f')
                c = char(c - 'a' + 'A');
            mac.push_back(c);
        }
    }
    return mac;
}

std::string random_seed_hex()
{
    unsigned char bytes[32];
    if (!secure_random_bytes(bytes, sizeof bytes))
        return {};
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : bytes) {
        // High half first, so the byte 0x3f becomes "3f".
        hex.push_back(digits[b >> 4]);
        hex.push_back(digits[b & 15]);
    }
    return hex;
}

// Numeric keys go through the saturating readers, so text without leading digits sets the id to 0.
// "mode" and "mac" have no branch here and leave the fields alone.
void apply_sys_value(DeviceIdentity &identity, std::string_view key, std::string_view value)
{
    if (key == "bench")
        identity.bench_id = read_signed_decimal(value);
    else if (key == "device")
        identity.device_id = read_unsigned_decimal(value);
    else if (key == "key")
        identity.device_key = value;
    else if (key == "secret")
        identity.device_secret = value;
    else if (key == "timezone")
        identity.timezone = value;
    else if (key == "gateway")
        identity.gateway_id = read_unsigned_decimal(value);
    else if (key == "master")
        identity.master_id = read_unsigned_decimal(value);
    else if (key == "host")
        identity.cloud_host = value;
    else if (key == "pvt")
        identity.pvt_role = value;
}

std::string sys_value_log_line(std::string_view key, std::string_view value)
{
    std::string line = "sys value " + std::string(key) + ":";
    if (key != "secret")
        line += value;
    return line;
}

std::vector<std::string> load_identity(DeviceIdentity &identity, DeviceStorage &storage, const IdentitySources &sources)
{
    std::vector<std::string> log;
    identity.bench_id = read_signed_decimal(storage.get_sys("bench"));
    identity.device_id = read_unsigned_decimal(storage.get_sys("device"));
    identity.device_key = storage.get_sys("key");
    identity.device_secret = storage.get_sys("secret");
    identity.pvt_role = storage.get_sys("pvt");

    const std::string mode = storage.get_sys("mode");
    if (mode == "pvt")
        identity.mode = "private";
    else if (mode == "safe" || mode == "config")
        identity.mode = mode;
    // Must follow the read above: a stored mode counts for one load, and the next load finds
    // nothing to apply unless the mode was set again.
    storage.set_sys("mode", "");

    identity.timezone = storage.get_sys("timezone");
    // The assignment above has overwritten the field's default, so an empty stored zone needs it
    // put back.
    if (identity.timezone.empty())
        identity.timezone = "CST-8";
    identity.gateway_id = read_unsigned_decimal(storage.get_sys("gateway"));
    identity.master_id = read_unsigned_decimal(storage.get_sys("master"));

    const std::string host = storage.get_sys("host");
    if (!host.empty()) {
        const auto colon = host.find(':');
        // "example:8080" splits into host and port; text without a colon, or starting with one, is
        // taken whole with port 80. An empty entry keeps the host and port already in identity.
        if (colon != std::string::npos && colon != 0) {
            identity.cloud_host = host.substr(0, colon);
            identity.cloud_port =
                static_cast<std::uint16_t>(read_signed_decimal(std::string_view(host).substr(colon + 1)));
        } else {
            identity.cloud_host = host;
            identity.cloud_port = 80;
        }
    }
    identity.mac = storage.get_sys("mac");

    // An existing address is never derived anew, and a provisioned device without one keeps the
    // field empty.
    if (!identity.mac.empty() || identity.provisioned())
        return log;

    std::string seed, source;
    std::uint32_t kind = 0;
    // An injected seed wins over the machine's sources and is not validated again here;
    // set_device_identity did that before storing it.
    if (!identity.injected_seed.empty()) {
        seed = identity.injected_seed;
        source = identity.injected_source.empty() ? "host_injected" : identity.injected_source;
        kind = identity.injected_kind;
    } else {
        const std::pair<const char *, const std::function<std::string()> *> offers[] = {
            {"machine_id", &sources.read_machine_guid}, {"hostname", &sources.host_name}};
        for (const auto &[name, read] : offers) {
            // An unset source counts as an empty seed and is logged as rejected like any other.
            // The kind stays 0 for these seeds.
            const std::string candidate = *read ? (*read)() : std::string();
            std::string reason;
            if (validate_identity_seed(candidate, reason)) {
                seed = candidate;
                source = name;
                break;
            }
            log.push_back("identity seed rejected: " + std::string(name) + ", " + reason);
        }
    }
    // Reached only when both machine sources were refused. If this fails too, the address stays
    // empty, so a later load tries again.
    if (seed.empty()) {
        seed = sources.random_seed_hex ? sources.random_seed_hex() : std::string();
        source = "random_fallback";
        if (seed.empty()) {
            log.push_back("identity derivation failed: secure random unavailable");
            return log;
        }
    }
    identity.mac = mac_from_seed(seed, kind);
    // The address stays in use even when storing fails. A random seed cannot be reproduced, so a
    // fresh process would then end up with a different address.
    const bool stored = storage.set_sys("mac", identity.mac);
    log.push_back("identity source: " + source + (stored ? ", mac persisted" : ", mac persistence failed"));
    return log;
}

std::string normalise_mode(std::string_view text)
{
    if (text == "private" || text == "pvt")
        return "private";
    if (text == "safe" || text == "config")
        return std::string(text);
    return "platform";
}

// Writes the spelling load_identity reads back: "pvt" becomes "private" again, while the empty
// text matches no branch there and leaves the mode as it is.
std::string stored_mode(std::string_view mode)
{
    if (mode == "private")
        return "pvt";
    if (mode == "platform")
        return {};
    return std::string(mode);
}

std::int32_t check_injected_identity(std::string_view seed, std::string_view source_text, std::uint32_t kind,
                                     std::string &source, std::string &log_line)
{
    // Set before the checks, so a refusal can name the source as well.
    source = source_text.empty() ? std::string("host_injected") : std::string(source_text);
    std::string reason;
    const bool seed_ok = validate_identity_seed(seed, reason);
    // The limits are inclusive: a source of 64 bytes passes, and the kind may be 0 or 1.
    if (seed_ok && source.size() <= kMaxIdentitySource && kind <= 1)
        return 0;
    log_line = "identity seed rejected: " + source + ", " + (seed_ok ? std::string() : reason);
    return kIdentityRefused;
}

} // namespace mv

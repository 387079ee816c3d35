// MD5 digests (RFC 1321) in lower-case hex, and the short ids cut from them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mv {

// One-pass MD5 over any number of update() calls.
class Md5 {
public:
    Md5();
    void update(const void *data, std::size_t len);
    std::array<std::uint8_t, 16> finish();

private:
    void block(const std::uint8_t *p);

    std::uint32_t state_[4];
    std::uint64_t total_ = 0;
    std::uint8_t buffer_[64];
    std::size_t used_ = 0;
};

std::string md5_hex(std::string_view text);
// The n characters in the middle of md5_hex(text); all 32 for n >= 32, empty for n <= 0.
std::string md5_hex_middle(std::string_view text, std::int32_t n);
// Eight hex characters from the decimal of a immediately followed by the decimal of b.
std::string hash_id8(std::uint32_t a, std::int64_t b);

// Middle slice of a 32-character digest text, by the same rule as md5_hex_middle.
std::string hex_middle(const std::string &hex32, std::int32_t n);

} // namespace mv

/*
 * Checks the MD5 helpers and the percent-encoder at two levels, as C++ functions in mv and as C
 * exports. Fixed vectors pin md5_hex first, and the later tests then use it as the reference for
 * chunked hashing, middle slices and ids. The export tests cover the calling convention: the
 * result is the text length, -1 refuses bad arguments, and -2 means the buffer can't hold the text
 * plus its terminator.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/md5.h"
#include "morvane_device.h"
#include "protocol/digest.h"

namespace {

TEST(Md5Hex, Rfc1321Vectors)
{
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &[in, hex] : vectors)
        EXPECT_EQ(mv::md5_hex(in), hex) << '"' << in << '"';
}

TEST(Md5Hex, BlockBoundariesAndChunkedUpdates)
{
    // Lengths around the 56-byte padding edge and the 64-byte block, fed whole and byte by byte.
    for (std::size_t len : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u}) {
        // Padding needs one marker byte and eight length bytes, so 55 bytes still fit one block
        // (55 + 1 + 8 = 64) while 56 spill into a second. 119 and 120 repeat that edge one block
        // later.
        const std::string text(len, 'x');
        mv::Md5 chunked;
        for (char c : text)
            chunked.update(&c, 1);
        const auto digest = chunked.finish();
        std::string hex;
        for (auto b : digest) {
            char two[3];
            // The two-digit width keeps a leading zero; a byte of 5 printed as "5" would shorten
            // the hex text.
            std::snprintf(two, sizeof two, "%02x", b);
            hex += two;
        }
        EXPECT_EQ(hex, mv::md5_hex(text)) << "length " << len;
    }
    // A million bytes is exactly 15625 blocks of 64, so the padding falls in a block of its own.
    EXPECT_EQ(mv::md5_hex(std::string(1000000, 'a')), "7707d6ae4e027c70eea2a935c2296f21");
    // The explicit length keeps the bytes after the NUL, where a plain C string would end at "a".
    EXPECT_EQ(mv::md5_hex(std::string("a\0b", 3)), "70350f6027bce3713f6b76473084309b");
}

TEST(Md5Hex, MiddleSlicesAndIds)
{
    const std::string full = mv::md5_hex("abc");
    // The slice starts at (32 - n) / 2, rounded down: 12 for 8 digits, 15 for 1, and 0 for 31.
    // Lengths past 32 give the whole digest, and zero or less gives nothing.
    EXPECT_EQ(mv::md5_hex_middle("abc", 8), full.substr(12, 8));
    EXPECT_EQ(mv::md5_hex_middle("abc", 32), full);
    EXPECT_EQ(mv::md5_hex_middle("abc", 40), full);
    EXPECT_EQ(mv::md5_hex_middle("abc", 0), "");
    EXPECT_EQ(mv::md5_hex_middle("abc", -3), "");
    EXPECT_EQ(mv::md5_hex_middle("abc", 31), full.substr(0, 31));
    EXPECT_EQ(mv::md5_hex_middle("abc", 1), full.substr(15, 1));

    // The two numbers are joined as decimal text with no separator, so (12, 345) and (123, 45)
    // both hash "12345" and share an id.
    EXPECT_EQ(mv::hash_id8(12, 345), mv::md5_hex_middle("12345", 8));
    EXPECT_EQ(mv::hash_id8(12, 345), mv::hash_id8(123, 45));
    EXPECT_EQ(mv::hash_id8(0, -7), mv::md5_hex_middle("0-7", 8));
    EXPECT_EQ(mv::hash_id8(4294967295u, 1700000000000), mv::md5_hex_middle("42949672951700000000000", 8));
}

TEST(Md5Export, RefusalsAndOutputConvention)
{
    char buf[64];
    // The export refuses lengths outside 1 to 32, where md5_hex_middle clamps them.
    for (int n : {0, 33, -1})
        EXPECT_EQ(mv_md5("abc", 3, n, buf, sizeof buf), -1) << "n " << n;
    EXPECT_EQ(mv_md5(nullptr, 1, 32, buf, sizeof buf), -1);

    EXPECT_EQ(mv_md5(nullptr, 0, 32, buf, sizeof buf), 32);
    EXPECT_STREQ(buf, "d41d8cd98f00b204e9800998ecf8427e");

    std::memset(buf, '#', sizeof buf);
    // 32 digits need 33 bytes with the terminator, so a capacity of 32 is one short.
    EXPECT_EQ(mv_md5("abc", 3, 32, buf, 32), -2);
    EXPECT_EQ(buf[0], '#') << "a refused call must not write";
    EXPECT_EQ(mv_md5("abc", 3, 32, buf, 33), 32);
    EXPECT_STREQ(buf, "900150983cd24fb0d6963f7d28e17f72");
    // A null buffer or zero capacity just asks for the length.
    EXPECT_EQ(mv_md5("abc", 3, 32, nullptr, 100), 32);
    EXPECT_EQ(mv_md5("abc", 3, 32, buf, 0), 32);

    char s16[17], s8[9], s1[2];
    ASSERT_EQ(mv_md5("abc", 3, 16, s16, sizeof s16), 16);
    ASSERT_EQ(mv_md5("abc", 3, 8, s8, sizeof s8), 8);
    ASSERT_EQ(mv_md5("abc", 3, 1, s1, sizeof s1), 1);
    // The 16-digit slice starts at digit 8 and the 8-digit one at digit 12, hence the offset of 4.
    EXPECT_EQ(std::string(s16).substr(4, 8), s8);
    EXPECT_EQ(s1[0], "900150983cd24fb0d6963f7d28e17f72"[15]);
}

TEST(UrlEncodeExport, Table)
{
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"a b&c", "a%20b%26c"},
        {"~-._", "~-._"},
        {"\xe9", "%E9"},
        {std::string("a\0b", 3), "a%00b"},
        {"", ""},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"},
        {"/+?=%", "%2F%2B%3F%3D%25"},
    };
    char buf[256];
    for (const auto &c : cases) {
        const int n = mv_url_encode(c.in.data(), c.in.size(), buf, sizeof buf);
        // This must stop the test, since a negative n would become a huge size below.
        ASSERT_EQ(n, int(c.out.size())) << c.out;
        EXPECT_EQ(std::string(buf, std::size_t(n)), c.out);
        EXPECT_EQ(buf[n], '\0');
    }
    EXPECT_EQ(mv_url_encode(nullptr, 2, buf, sizeof buf), -1);
    EXPECT_EQ(mv_url_encode(nullptr, 0, buf, sizeof buf), 0);
    // "a%20b" takes five characters plus the terminator, so 5 is refused and 6 fits.
    EXPECT_EQ(mv_url_encode("a b", 3, buf, 5), -2);
    EXPECT_EQ(mv_url_encode("a b", 3, buf, 6), 5);
}

TEST(DigestTextForms, GoThroughTheExports)
{
    EXPECT_EQ(mv::md5_slice_text("abc", 32), "900150983cd24fb0d6963f7d28e17f72");
    // Unlike md5_hex_middle, an out-of-range length gives empty text here.
    EXPECT_EQ(mv::md5_slice_text("abc", 40), "");
    EXPECT_EQ(mv::md5_slice_text("abc", 0), "");
    EXPECT_EQ(mv::url_encode_text(""), "");
    EXPECT_EQ(mv::url_encode_text("x y/\xc3\xa9"), "x%20y%2F%C3%A9");
}

} // namespace

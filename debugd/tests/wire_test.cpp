#include <gtest/gtest.h>

#include "wire.hpp"

using namespace debugd;

namespace {
Bytes bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}
} // namespace

TEST(Header, EncodeDecode) {
    Bytes payload = {1, 2, 0xFF};
    auto h = encode_header(cmd::WRTE, 7, 9, payload);
    EXPECT_EQ(Bytes(h.begin(), h.begin() + 4), bytes("WRTE"));
    auto d = decode_header(h);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->command, cmd::WRTE);
    EXPECT_EQ(d->first_arg, 7u);
    EXPECT_EQ(d->second_arg, 9u);
    EXPECT_EQ(d->data_length, 3u);
    EXPECT_EQ(d->data_check, 258u);
    EXPECT_EQ(d->magic, cmd::WRTE ^ 0xFFFFFFFFu);
    EXPECT_EQ(data_check({}), 0u);
    Bytes many(1000, 0xFF);
    EXPECT_EQ(data_check(many), 255000u);
}

TEST(Header, Checks) {
    struct Case {
        std::uint32_t length;
        bool good_magic;
        bool accepted;
    } cases[] = {{0x40000, true, true},
                 {0x40001, true, false},
                 {0, false, false},
                 {0xFFFFFFFF, true, false}};
    for (auto c : cases) {
        auto h = encode_header(cmd::OPEN, 0, 0, {});
        h[12] = std::uint8_t(c.length), h[13] = std::uint8_t(c.length >> 8),
        h[14] = std::uint8_t(c.length >> 16), h[15] = std::uint8_t(c.length >> 24);
        if (!c.good_magic) h[20] ^= 1;
        auto d = decode_header(h);
        EXPECT_EQ(bool(d), c.accepted) << c.length;
        if (!d) {
            EXPECT_EQ(d.error(), "not an adb message");
        }
    }
}

TEST(Utf8, Lossy) {
    EXPECT_EQ(utf8_lossy("shell:ls"), "shell:ls");
    EXPECT_EQ(utf8_lossy("a\xFF"
                         "b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD"); // a cut-off sequence is one replacement
    EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"); // no surrogates
    EXPECT_EQ(utf8_lossy("\xC3\xA9\xF0\x9F\x98\x80"), "\xC3\xA9\xF0\x9F\x98\x80");
}

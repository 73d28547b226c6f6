// The ADB message format: byte order, commands, the 24-byte header and its
// checks. Pure: no I/O here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"
#include <text.hpp>

namespace debugd {

namespace error {
inline constexpr std::string_view not_adb_message = "not an adb message";
} // namespace error

using Bytes = std::vector<std::uint8_t>;

// Little-endian 32-bit words, the byte order of every field on the wire.
inline std::uint32_t get_le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}
inline void put_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

// Text from outside bytes: invalid UTF-8 sequences become U+FFFD.
using tamsel::utf8_lossy;

namespace cmd {
constexpr std::uint32_t word(const char (&s)[5]) {
    return std::uint32_t(std::uint8_t(s[0])) | std::uint32_t(std::uint8_t(s[1])) << 8 |
           std::uint32_t(std::uint8_t(s[2])) << 16 | std::uint32_t(std::uint8_t(s[3])) << 24;
}
constexpr std::uint32_t CNXN = word("CNXN");
constexpr std::uint32_t OPEN = word("OPEN");
constexpr std::uint32_t OKAY = word("OKAY");
constexpr std::uint32_t WRTE = word("WRTE");
constexpr std::uint32_t CLSE = word("CLSE");
constexpr std::uint32_t AUTH = word("AUTH");
} // namespace cmd

constexpr std::uint32_t protocol_version = 0x01000001;
constexpr std::uint32_t max_payload_limit = 0x40000;
constexpr std::uint32_t min_payload = 1024;
constexpr std::size_t header_size = 24;
struct AdbMessage {
    std::uint32_t command = 0;
    std::uint32_t first_arg = 0;
    std::uint32_t second_arg = 0;
    Bytes data;
};

struct Header {
    std::uint32_t command, first_arg, second_arg, data_length, data_check, magic;
};

std::uint32_t data_check(std::span<const std::uint8_t> payload);
std::array<std::uint8_t, header_size> encode_header(std::uint32_t command, std::uint32_t first_arg,
                                                    std::uint32_t second_arg,
                                                    std::span<const std::uint8_t> payload);
// Fails with "not an adb message" on a wrong magic or an over-long payload.
Result<Header> decode_header(std::span<const std::uint8_t, header_size> bytes);

} // namespace debugd

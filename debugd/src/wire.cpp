#include "wire.hpp"

namespace debugd {

std::uint32_t data_check(std::span<const std::uint8_t> payload) {
    std::uint32_t sum = 0;
    for (std::uint8_t b : payload) sum += b;
    return sum;
}

std::array<std::uint8_t, header_size> encode_header(std::uint32_t command, std::uint32_t first_arg,
                                                    std::uint32_t second_arg,
                                                    std::span<const std::uint8_t> payload) {
    std::array<std::uint8_t, header_size> h{};
    put_le32(&h[0], command);
    put_le32(&h[4], first_arg);
    put_le32(&h[8], second_arg);
    put_le32(&h[12], std::uint32_t(payload.size()));
    put_le32(&h[16], data_check(payload));
    put_le32(&h[20], command ^ 0xFFFFFFFFu);
    return h;
}

Result<Header> decode_header(std::span<const std::uint8_t, header_size> b) {
    Header h{get_le32(&b[0]),  get_le32(&b[4]),  get_le32(&b[8]),
             get_le32(&b[12]), get_le32(&b[16]), get_le32(&b[20])};
    if (h.data_length > max_payload_limit || h.magic != (h.command ^ 0xFFFFFFFFu))
        return fail_with(error::not_adb_message);
    return h;
}

} // namespace debugd

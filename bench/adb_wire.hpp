// The few pieces of the debug bridge's wire format the benchmark programs
// speak themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/uio.h>
#include <unistd.h>

namespace {

constexpr uint32_t word(const char (&s)[5]) {
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}
constexpr uint32_t CNXN = word("CNXN"), OPEN = word("OPEN"), OKAY = word("OKAY"),
                   WRTE = word("WRTE"), CLSE = word("CLSE");

bool read_all(int fd, void* buf, size_t n) {
    auto* p = static_cast<uint8_t*>(buf);
    while (n) {
        ssize_t r = ::read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

bool write_all(int fd, const void* buf, size_t n) {
    auto* p = static_cast<const uint8_t*>(buf);
    while (n) {
        ssize_t r = ::write(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

// One message, its data summed into data_check.
bool put(int fd, uint32_t command, uint32_t a0, uint32_t a1, const uint8_t* data = nullptr,
         size_t n = 0) {
    uint32_t sum = 0;
    for (size_t i = 0; i < n; ++i) sum += data[i];
    uint32_t h[6] = {command, a0, a1, uint32_t(n), sum, command ^ 0xffffffffu};
    // Header and payload in one call: no small write waits on an ACK.
    iovec v[2] = {{h, sizeof h}, {const_cast<uint8_t*>(data), n}};
    size_t total = sizeof h + n;
    ssize_t r = ::writev(fd, v, n ? 2 : 1);
    if (r < 0) return false;
    if (size_t(r) == total) return true;
    if (size_t(r) < sizeof h)
        return write_all(fd, reinterpret_cast<uint8_t*>(h) + r, sizeof h - size_t(r)) &&
               write_all(fd, data, n);
    return write_all(fd, data + (size_t(r) - sizeof h), total - size_t(r));
}

} // namespace

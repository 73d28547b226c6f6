// The reference device side the debug bridge is measured against: the least
// work a device can do for a host, so a floor for the daemon. It answers the
// handshake, acknowledges every WRTE at once and throws pushed data away
// without copying it, serves pulls from memory with memcpy in WRTEs as full
// as the session allows (DATA records of up to 64 KiB packed together, as
// the daemon packs them) and closes shell streams at once. One connection at
// a time, one thread.
//
//   adb_sink PORT        a pull of "/sink/N" returns N bytes, byte i being i % 251
#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

#include "adb_wire.hpp"

namespace {

struct Message {
    uint32_t command = 0, arg0 = 0, arg1 = 0;
    std::vector<uint8_t> data;
};

bool get(int fd, Message& m) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    uint32_t h[6];
    if (!read_all(fd, h, sizeof h)) return false;
    m.command = h[0];
    m.arg0 = h[1];
    m.arg1 = h[2];
    if (h[3] > (1u << 20)) return false;
    m.data.resize(h[3]);
    return read_all(fd, m.data.data(), m.data.size());
}

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}
void put32(std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}

struct Conn {
    int fd = -1;
    uint32_t max_payload = 4096;
    uint32_t next_id = 1;
    // The one sync stream being served.
    uint32_t local = 0, remote = 0;
    std::vector<uint8_t> in; // unparsed sync bytes
    uint64_t send_left = 0;  // bytes of DATA still to swallow inside a SEND
    bool in_send = false;

    // Sends `bytes` on the sync stream, one WRTE in flight, answering host
    // WRTEs while waiting for each OKAY.
    bool reply(const std::vector<uint8_t>& bytes) { return reply(bytes.data(), bytes.size()); }
    bool reply(const uint8_t* bytes, size_t size) {
        size_t off = 0;
        while (off < size) {
            size_t n = std::min<size_t>(max_payload, size - off);
            if (!put(fd, WRTE, local, remote, bytes + off, n)) return false;
            off += n;
            Message m;
            for (;;) {
                if (!get(fd, m)) return false;
                if (m.command == OKAY) break;
                if (m.command == WRTE && !put(fd, OKAY, m.arg1, m.arg0)) return false;
                if (m.command == CLSE) return false;
            }
        }
        return true;
    }

    // A pull of `size` pattern bytes: full WRTEs, filled with memcpy.
    bool serve_pull(uint64_t size) {
        static const std::vector<uint8_t> pattern = [] {
            std::vector<uint8_t> p(251 + 0x40000);
            for (size_t i = 0; i < p.size(); ++i) p[i] = uint8_t(i % 251);
            return p;
        }();
        std::vector<uint8_t> buf(std::max<size_t>(max_payload, 8 + 65536));
        uint64_t off = 0;
        bool done = false;
        while (!done) {
            size_t used = 0;
            while (off < size && buf.size() - used > 8) {
                size_t n = std::min<uint64_t>({65536, buf.size() - used - 8, size - off});
                uint32_t h[2] = {word("DATA"), uint32_t(n)};
                std::memcpy(&buf[used], h, 8);
                std::memcpy(&buf[used + 8], &pattern[off % 251], n);
                used += 8 + n;
                off += n;
            }
            if (off == size && buf.size() - used >= 8) {
                uint32_t h[2] = {word("DONE"), 0};
                std::memcpy(&buf[used], h, 8);
                used += 8;
                done = true;
            }
            if (!reply(buf.data(), used)) return false;
        }
        return true;
    }

    // Sync bytes from the host: `in` holds what an earlier WRTE left over;
    // a WRTE that starts clean is parsed where it lies.
    bool sync_bytes(const std::vector<uint8_t>& data) {
        if (in.empty()) {
            size_t used = 0;
            if (!parse(data.data(), data.size(), used)) return false;
            in.assign(data.begin() + long(used), data.end());
            return true;
        }
        size_t old = in.size();
        in.resize(old + data.size());
        if (!data.empty()) std::memcpy(in.data() + old, data.data(), data.size());
        size_t used = 0;
        if (!parse(in.data(), in.size(), used)) return false;
        in.erase(in.begin(), in.begin() + long(used));
        return true;
    }

    // Handles whole requests and records in [p, p + size); `used` says how
    // far it got.
    bool parse(const uint8_t* p, size_t size, size_t& used) {
        size_t pos = 0;
        for (;;) {
            if (in_send) {
                if (send_left) {
                    size_t take = std::min<uint64_t>(send_left, size - pos);
                    pos += take;
                    send_left -= take;
                    if (send_left) break;
                }
                if (size - pos < 8) break;
                uint32_t id = le32(p + pos), len = le32(p + pos + 4);
                pos += 8;
                if (id == word("DATA")) {
                    send_left = len;
                } else {
                    in_send = false;
                    std::vector<uint8_t> ok;
                    put32(ok, word("OKAY"));
                    put32(ok, 0);
                    if (!reply(ok)) return false;
                }
                continue;
            }
            if (size - pos < 8) break;
            uint32_t id = le32(p + pos), len = le32(p + pos + 4);
            if (id == word("QUIT")) return false;
            if (size - pos - 8 < len) break;
            std::string path(reinterpret_cast<const char*>(p + pos + 8), len);
            pos += 8 + len;
            if (id == word("SEND")) {
                in_send = true;
            } else if (id == word("STAT")) {
                std::vector<uint8_t> r;
                put32(r, word("STAT"));
                bool sink = path.rfind("/sink/", 0) == 0;
                put32(r, sink ? 0100644 : 040755);
                put32(r, sink ? uint32_t(std::strtoull(path.c_str() + 6, nullptr, 10)) : 0);
                put32(r, 0);
                if (!reply(r)) return false;
            } else if (id == word("RECV")) {
                uint64_t n =
                    path.rfind("/sink/", 0) == 0 ? std::strtoull(path.c_str() + 6, nullptr, 10) : 0;
                if (!serve_pull(n)) return false;
            } else {
                return false;
            }
        }
        used = pos;
        return true;
    }

    void serve() {
        Message m;
        while (get(fd, m)) {
            if (m.command == CNXN) {
                max_payload = std::min<uint32_t>(std::max<uint32_t>(m.arg1, 1024), 0x40000);
                std::string banner = "device::ro.product.name=sink;ro.product.model=sink;"
                                     "ro.product.device=sink;features=";
                if (!put(fd, CNXN, 0x01000001, 0x40000,
                         reinterpret_cast<const uint8_t*>(banner.c_str()), banner.size() + 1))
                    return;
            } else if (m.command == OPEN) {
                std::string name(m.data.begin(), m.data.end());
                while (!name.empty() && name.back() == '\0') name.pop_back();
                uint32_t id = next_id++;
                if (!put(fd, OKAY, id, m.arg0)) return;
                if (name == "sync:") {
                    local = id;
                    remote = m.arg0;
                    in.clear();
                    in_send = false;
                    send_left = 0;
                } else if (!put(fd, CLSE, id, m.arg0)) {
                    return;
                }
            } else if (m.command == WRTE) {
                if (!put(fd, OKAY, m.arg1, m.arg0)) return;
                if (m.arg1 == local) {
                    if (!sync_bytes(m.data)) {
                        put(fd, CLSE, local, remote);
                        local = 0;
                    }
                }
            } else if (m.command == CLSE) {
                if (m.arg1 == local) local = 0;
            }
        }
    }
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: adb_sink PORT\n");
        return 2;
    }
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(std::atoi(argv[1])));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) || ::listen(s, 16)) {
        std::perror("adb_sink");
        return 1;
    }
    for (;;) {
        int c = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        Conn conn;
        conn.fd = c;
        conn.serve();
        ::close(c);
    }
}

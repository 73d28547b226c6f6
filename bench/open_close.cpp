// Service starts as a host sees them, beside the limit, from one small
// process so neither side pays an interpreter's overhead: in turn, OPEN of
// "shell:true" on an already authenticated connection until the daemon's
// CLSE, and posix_spawn of `sh -c true` with the daemon's child environment
// until waitpid returns. Prints one line per round: "OPEN_SECONDS SPAWN_SECONDS".
//
//   open-close FD ROUNDS    FD: a connected, authenticated adb socket
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "adb_wire.hpp"

namespace {

double now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

struct Message {
    uint32_t command, arg0, arg1;
};

bool get(int fd, Message& m) {
    uint32_t h[6];
    if (!read_all(fd, h, sizeof h)) return false;
    m = {h[0], h[1], h[2]};
    static char skip[1 << 18];
    return h[3] <= sizeof skip && read_all(fd, skip, h[3]);
}

// OPEN until the daemon's CLSE; < 0 on a broken connection.
double open_to_close(int fd, uint32_t local) {
    static const char name[] = "shell:true";
    double t = now();
    if (!put(fd, OPEN, local, 0, reinterpret_cast<const uint8_t*>(name), sizeof name)) return -1;
    uint32_t remote = 0;
    for (Message m{}; get(fd, m);) {
        if (m.arg1 != local) continue;
        if (m.command == OKAY)
            remote = m.arg0;
        else if (m.command == WRTE && !put(fd, OKAY, local, m.arg0))
            return -1;
        else if (m.command == CLSE) {
            double elapsed = now() - t;
            if (remote && !put(fd, CLSE, local, remote)) return -1;
            return elapsed;
        }
    }
    return -1;
}

double spawn_sh() {
    static char arg0[] = "sh", arg1[] = "-c", arg2[] = "true";
    static char* argv[] = {arg0, arg1, arg2, nullptr};
    static char e0[] = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                e1[] = "HOME=/root", e2[] = "USER=root", e3[] = "TERM=xterm-256color",
                e4[] = "LANG=C.UTF-8";
    static char* env[] = {e0, e1, e2, e3, e4, nullptr};
    double t = now();
    pid_t pid = 0;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, env) != 0) return -1;
    while (waitpid(pid, nullptr, 0) < 0) {
    }
    return now() - t;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: open-close FD ROUNDS\n");
        return 2;
    }
    int fd = std::atoi(argv[1]);
    int rounds = std::atoi(argv[2]);
    // A small OPEN must not wait (Nagle) for the ACK of the last CLSE.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (int i = 0; i < rounds; ++i) {
        double open = open_to_close(fd, uint32_t(1000 + i));
        double spawn = spawn_sh();
        if (open < 0 || spawn < 0) {
            std::fprintf(stderr, "open-close: round %d failed\n", i);
            return 1;
        }
        std::printf("%.9f %.9f\n", open, spawn);
    }
    return 0;
}

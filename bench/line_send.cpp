// Plain Unix-socket line traffic for herald's benchmark.
//
//   line-send send SOCKETS LINES LENGTH
//     The floor of a broadcast: sends a LENGTH-byte line LINES times to each
//     of SOCKETS connected sockets in turn, with nothing else, while a thread
//     drains them; prints the sending thread's CPU nanoseconds per send().
//   line-send drain PATH SOCKETS MARK
//     Connects SOCKETS clients to the stream socket PATH, says "ready" once
//     each has received something, then reads them all until each has
//     received MARK; prints the bytes read.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

long long thread_cpu_ns() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

// Reads every socket until `done` says so for each; the bytes read.
template <typename Done>
long long drain(const std::vector<int>& fds, Done done) {
    std::vector<pollfd> polls;
    for (int fd : fds) polls.push_back({fd, POLLIN, 0});
    std::vector<bool> finished(fds.size(), false);
    std::size_t left = fds.size();
    long long total = 0;
    char buf[1 << 16];
    while (left) {
        if (poll(polls.data(), polls.size(), -1) < 0) continue;
        for (std::size_t i = 0; i < polls.size(); ++i) {
            if (!(polls[i].revents & (POLLIN | POLLHUP))) continue;
            ssize_t n = read(polls[i].fd, buf, sizeof buf);
            if (n > 0) total += n;
            if (!finished[i] && (n <= 0 || done(i, std::string_view(buf, n > 0 ? n : 0)))) {
                finished[i] = true;
                --left;
                polls[i].events = 0;
            }
        }
    }
    return total;
}

int send_mode(int sockets, long lines, std::size_t length) {
    std::vector<int> ours, theirs;
    for (int i = 0; i < sockets; ++i) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0) return 1;
        ours.push_back(sv[0]);
        theirs.push_back(sv[1]);
    }
    std::string line(length - 1, 'x');
    line += '\n';
    const long long want = (long long)lines * (long long)line.size();
    std::vector<long long> bytes(theirs.size(), 0);
    std::thread reader([&] {
        drain(theirs, [&](std::size_t i, std::string_view data) {
            bytes[i] += (long long)data.size();
            return bytes[i] >= want;
        });
    });
    long long start = thread_cpu_ns();
    for (long n = 0; n < lines; ++n)
        for (int fd : ours)
            if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size())) return 1;
    long long spent = thread_cpu_ns() - start;
    reader.join();
    std::printf("%.1f\n", double(spent) / double(lines * sockets));
    return 0;
}

int drain_mode(const char* path, int sockets, const char* mark) {
    std::vector<int> fds;
    for (int i = 0; i < sockets; ++i) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) return 1;
        fds.push_back(fd);
    }
    // Each one is on herald's list once its replay has begun.
    long long total = drain(fds, [](std::size_t, std::string_view) { return true; });
    std::printf("ready\n");
    std::fflush(stdout);
    // A mark cut in two by a read boundary is found with the tail kept.
    std::vector<std::string> tails(fds.size());
    total += drain(fds, [&](std::size_t i, std::string_view data) {
        std::string seen = tails[i] + std::string(data);
        bool found = seen.find(mark) != std::string::npos;
        tails[i] = seen.substr(seen.size() > 64 ? seen.size() - 64 : 0);
        return found;
    });
    std::printf("%lld\n", total);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "send") == 0)
        return send_mode(std::atoi(argv[2]), std::atol(argv[3]),
                         std::strtoul(argv[4], nullptr, 10));
    if (argc == 5 && std::strcmp(argv[1], "drain") == 0)
        return drain_mode(argv[2], std::atoi(argv[3]), argv[4]);
    std::fprintf(stderr, "usage: line-send send SOCKETS LINES LENGTH | drain PATH SOCKETS MARK\n");
    return 2;
}

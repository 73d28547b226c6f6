#include "system.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <text.hpp>

namespace debugd {

Result<> write_all(int fd, std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_failure(errno);
        }
        data = data.subspan(std::size_t(n));
    }
    return {};
}

Stop::Stop() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Stop::operator()() const {
    std::uint64_t one = 1;
    (void)!::write(fd_.get(), &one, sizeof one);
}

Result<> write_unless_stopped(int fd, std::span<const std::uint8_t> data, const Stop& stop) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n > 0) {
            data = data.subspan(std::size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return os_failure(errno);
        pollfd p[2] = {{fd, POLLOUT, 0}, {stop.fd(), POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR) return os_failure(errno);
        if (p[1].revents) return fail_with(error::stopped);
    }
    return {};
}

Result<> set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return os_failure(errno);
    return {};
}

namespace sys {

Result<Fd> open(const std::string& path, int flags, mode_t mode) {
    Fd fd(::open(path.c_str(), flags | O_CLOEXEC, mode));
    if (!fd) return os_failure(errno);
    return fd;
}

Result<Fd> dup(int fd, int lowest) {
    Fd copy(::fcntl(fd, F_DUPFD_CLOEXEC, lowest));
    if (!copy) return os_failure(errno);
    return copy;
}

Result<Pipe> pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return os_failure(errno);
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

} // namespace

Result<Fd> listen_loopback(std::uint16_t port) {
    Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int on = 1;
    sockaddr_in addr = loopback(port);
    if (!sock || ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(sock.get(), 128) != 0)
        return os_failure(errno);
    return sock;
}

Result<std::uint16_t> local_port(int sock) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return os_failure(errno);
    return ntohs(addr.sin_port);
}

Result<Fd> connect_loopback(std::uint16_t port, int timeout_s) {
    Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) return os_failure(errno);
    timeval limit{timeout_s, 0};
    ::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in addr = loopback(port);
    int r;
    do r = ::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    while (r != 0 && errno == EINTR);
    if (r != 0) return os_failure(errno);
    return sock;
}

void no_delay(int sock) {
    int on = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

Result<Fd> open_regular(const std::string& path, int flags, struct stat* st) {
    // Devices are not even opened (an open alone can act on some); what is
    // made or swapped in meanwhile is caught on the open file.
    struct stat own{};
    if (!st) st = &own;
    if (::stat(path.c_str(), st) == 0 && !S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode))
        return fail_with(error::not_regular_file);
    Fd fd = TRY(open(path, flags | O_NONBLOCK, 0666));
    if (::fstat(fd.get(), st) != 0) return os_failure(errno);
    if (!S_ISREG(st->st_mode)) return fail_with(error::not_regular_file);
    int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return os_failure(errno);
    return fd;
}

Result<std::string> read_all(int fd) {
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return os_failure(errno);
        if (n == 0) return text;
        text.append(buf, std::size_t(n));
    }
}

Result<std::string> read_file(const std::string& path) {
    Fd fd = TRY(open(path, O_RDONLY));
    return read_all(fd.get());
}

Result<std::string> read_regular_file(const std::string& path, struct stat* st) {
    Fd fd = TRY(open_regular(path, O_RDONLY | O_NOCTTY, st));
    return read_all(fd.get());
}

Result<Dir> Dir::open(const std::string& path) {
    DIR* d = ::opendir(path.c_str());
    if (!d) return os_failure(errno);
    return Dir(d);
}

std::optional<std::string_view> Dir::next() {
    while (dirent* e = ::readdir(dir_.get())) {
        std::string_view name = e->d_name;
        if (name != "." && name != "..") return name;
    }
    return std::nullopt;
}

} // namespace sys

} // namespace debugd

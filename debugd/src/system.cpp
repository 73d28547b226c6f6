#include "system.hpp"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "devconf.hpp"

namespace debugd {

Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
}

void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

Result<> Fd::close() {
    if (::close(release()) != 0) return os_failure(errno);
    return {};
}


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

// The few system calls debugd makes everywhere, behind owning types and
// error values.
#pragma once

#include <cstdint>
#include <dirent.h>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <system_error>
#include <thread>

#include <own.hpp>

#include "result.hpp"

namespace debugd {

using tamsel::Fd;

// Writes every byte, retrying interrupted and short writes.
Result<> write_all(int fd, std::span<const std::uint8_t> data);
inline Result<> write_all(int fd, std::string_view text) {
    return write_all(fd,
                     std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Ends a stream's helper thread wherever it waits for a descriptor: a
// signal on an event descriptor it polls beside the one it writes.
class Stop {
  public:
    Stop();
    explicit operator bool() const { return bool(fd_); }
    int fd() const { return fd_.get(); }
    void operator()() const;

  private:
    Fd fd_;
};

// Writes every byte to a non-blocking descriptor; fails on an error or with
// `error::stopped` once `stop` is signalled.
Result<> write_unless_stopped(int fd, std::span<const std::uint8_t> data, const Stop& stop);
Result<> set_nonblocking(int fd);

// Starts a detached thread; false when the system has none to give (the
// callable and what it owns are destroyed then). Connections and streams
// come from outside: running out of threads must not end the daemon.
template <class F>
bool detach_thread(F&& f) {
    try {
        std::thread(std::forward<F>(f)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// Thin wrappers over the calls that hand out descriptors: every descriptor
// is owned and closed on exec.
namespace sys {

Result<Fd> open(const std::string& path, int flags, mode_t mode = 0);
// A copy numbered at least `lowest`.
Result<Fd> dup(int fd, int lowest = 0);

struct Pipe {
    Fd read, write;
};
Result<Pipe> pipe();

// TCP on 127.0.0.1: a listening socket (port 0 lets the system choose), the
// port a socket is bound to, and a connection that gives up after
// `timeout_s` seconds.
Result<Fd> listen_loopback(std::uint16_t port);
Result<std::uint16_t> local_port(int sock);
Result<Fd> connect_loopback(std::uint16_t port, int timeout_s);
// Small writes go out at once instead of waiting to be joined.
void no_delay(int sock);

// Opens a regular file without ever waiting on it: a FIFO or a device in
// its place could block the open or every read for good. Creates with mode
// 0666 (less the umask); `st`, if given, gets the open file's status.
Result<Fd> open_regular(const std::string& path, int flags, struct stat* st = nullptr);

// Everything up to the end of the file.
Result<std::string> read_all(int fd);
Result<std::string> read_file(const std::string& path);
Result<std::string> read_regular_file(const std::string& path, struct stat* st = nullptr);

// A directory's entries in the system's order, "." and ".." left out.
class Dir {
  public:
    static Result<Dir> open(const std::string& path);
    // The next entry's name, valid until the next call; none at the end.
    std::optional<std::string_view> next();

  private:
    explicit Dir(DIR* d) : dir_(d) {}
    tamsel::Owner<DIR, ::closedir> dir_;
};

} // namespace sys

} // namespace debugd

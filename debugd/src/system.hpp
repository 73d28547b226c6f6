// The few system calls debugd makes everywhere, behind owning types and
// error values.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace debugd {

// An owned file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { int fd = fd_; fd_ = -1; return fd; }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Writes every byte, retrying interrupted and short writes.
std::expected<void, std::string> write_all(int fd, std::span<const std::uint8_t> data);
inline std::expected<void, std::string> write_all(int fd, std::string_view text) {
    return write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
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

// Writes every byte to a non-blocking descriptor; false on an error or once
// `stop` is signalled.
bool write_unless_stopped(int fd, std::span<const std::uint8_t> data, const Stop& stop);
bool set_nonblocking(int fd);

// Starts a detached thread; false when the system has none to give (the
// callable and what it owns are destroyed then). Connections and streams
// come from outside: running out of threads must not end the daemon.
template <class F> bool detach_thread(F&& f) {
    try {
        std::thread(std::forward<F>(f)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

} // namespace debugd

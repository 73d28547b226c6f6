// The daemon's start: arguments, the device banner, the TCP listener and the
// transport threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "session.hpp"

namespace debugd::entry {

inline constexpr const char* usage = "usage: debugd [--usb] [--tcp PORT] [--keys FILE]\n";
inline constexpr const char* device_file = "/usr/lib/tamsel/device.toml";
inline constexpr const char* keys_file = "/etc/tamsel/adb_keys";
// What the host may use beyond the basic protocol, as the banner lists it.
// The host client reads the banner's closing zero byte as part of the last
// property, so the list ends with a ';' of its own.
inline constexpr const char* features = "shell_v2;";

struct Args {
    bool usb = false;
    std::optional<std::uint16_t> tcp;
    std::string keys = keys_file;
    bool operator==(const Args&) const = default;
};

// None means the usage text and exit status 2.
std::optional<Args> parse_args(std::span<const std::string_view> args);

std::string banner(const std::string& device_path);

// TCP connections whose host has not proven itself yet. Any local process can
// connect, so they are few and short-lived: past the limit the oldest is
// dropped, and each is dropped when its deadline passes. Dropping shuts the
// socket down, which ends its session; the session's thread owns and closes
// the descriptor.
class Handshakes {
  public:
    static constexpr std::size_t default_limit = 32;
    static constexpr std::chrono::seconds default_deadline{10};

    explicit Handshakes(std::size_t limit = default_limit,
                        std::chrono::steady_clock::duration deadline = default_deadline);
    ~Handshakes();
    Handshakes(const Handshakes&) = delete;
    Handshakes& operator=(const Handshakes&) = delete;

    std::uint64_t add(int sock);
    // Authenticated or ended; the socket is never touched again. Must come
    // before the descriptor is closed.
    void remove(std::uint64_t id);
    std::size_t size();

  private:
    struct Waiting {
        std::uint64_t id;
        int sock;
        std::chrono::steady_clock::time_point deadline;
    };
    void expire();

    std::size_t limit_;
    std::chrono::steady_clock::duration deadline_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Waiting> waiting_; // oldest first, so also by deadline
    std::uint64_t next_id_ = 1;
    bool stop_ = false;
    std::thread timer_;
};

// One TCP connection's session, then the connection's end; while its host has
// not authenticated it counts among `handshakes`, if given.
void serve_connection(Fd conn, SessionConfig config,
                      std::shared_ptr<Handshakes> handshakes = nullptr);

// Listens on 127.0.0.1:port and runs one session per connection; returns
// only if the listener cannot be set up.
void serve_tcp(std::uint16_t port, const SessionConfig& config);

int main(int argc, char** argv, const std::string& svc);

} // namespace debugd::entry

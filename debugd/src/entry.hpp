// The daemon's start: arguments, the device banner, the TCP listener and the
// transport threads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

// One TCP connection's session, then the connection's end.
void serve_connection(Fd conn, SessionConfig config);

// Listens on 127.0.0.1:port and runs one session per connection; returns
// only if the listener cannot be set up.
void serve_tcp(std::uint16_t port, const SessionConfig& config);

int main(int argc, char** argv, const std::string& svc);

} // namespace debugd::entry

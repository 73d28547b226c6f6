// Port forwarding on the device's loopback: "tcp:PORT" streams (the host's
// forward) and the "reverse:" services (listeners on the device whose
// connections become streams to the host).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "session.hpp"

namespace debugd::forward {

// The port of a "tcp:PORT" spec, 0 to 65535.
std::optional<std::uint16_t> tcp_port(std::string_view spec);

// The stream to 127.0.0.1:PORT for a "tcp:PORT" name; none for other names.
std::unique_ptr<Service> tcp(std::string_view name);

// The service for "reverse:forward:...", "reverse:killforward:...",
// "reverse:killforward-all" and "reverse:list-forward"; none otherwise.
std::unique_ptr<Service> reverse(std::string_view name);

// Bytes both ways between a stream and a connected socket, until either
// side ends; then both end.
void relay(StreamIo io, Fd sock);

} // namespace debugd::forward

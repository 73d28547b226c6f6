// The services behind streams: command, interactive shell, reboot, root, and
// the lookup from a stream's name to its service.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "session.hpp"

namespace debugd::services {

// Where the daemon finds the service manager's tool; a bare name is looked
// up on PATH.
inline constexpr const char* svc_tool = "/usr/bin/svc";

// The service for a stream name, or none (the session refuses the stream).
std::unique_ptr<Service> lookup(std::string_view name, const std::string& svc = svc_tool);

// The environment every child starts with, as NAME=value texts.
std::vector<std::string> child_environment();

// A shell protocol stream's name, "shell,v2,pty:COMMAND" and the like:
// options before the colon, in any order.
struct ShellRequest {
    bool terminal = false; // "pty" rather than "raw"
    std::string term;      // the host's TERM, if it gave one
    std::string command;   // empty: an interactive login shell
    bool operator==(const ShellRequest&) const = default;
};
std::optional<ShellRequest> shell_request(std::string_view name);

// Kills every running service's process group and starts no more; for the
// daemon's stop.
void stop_all();

} // namespace debugd::services

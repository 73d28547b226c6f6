// The services behind streams: command, interactive shell, reboot, root, and
// the lookup from a stream's name to its service.
#pragma once

#include <memory>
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

} // namespace debugd::services

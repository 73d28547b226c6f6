// Finding the Wayland compositor's socket for a service started before it.
#pragma once

#include <optional>
#include <string>

namespace phone {

// The first "wayland-*" socket name in `dir` (lock files aside), by bytes.
std::optional<std::string> compositor_in(const std::string& dir);

// Sets WAYLAND_DISPLAY when it is missing, waiting up to `attempts` seconds
// for a socket to appear in XDG_RUNTIME_DIR.
void find_compositor(int attempts = 60);

} // namespace phone

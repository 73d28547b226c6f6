// What every page of the settings app shares: the system paths the pages
// read, the command runner (command.hpp) and the common widgets (widgets.hpp).
#pragma once

#include "command.hpp"
#include "widgets.hpp"

#include <string>

namespace settings {

// Files and folders the pages read. main passes the system's own; tests pass
// fixture trees.
struct Paths {
    std::string passwd;        // /etc/passwd
    std::string power_supply;  // /sys/class/power_supply
    std::string backlight;     // /sys/class/backlight
    std::string wallpapers;    // /usr/share/tamsel/wallpapers
    std::string device_config; // /usr/lib/tamsel/device.toml
    std::string os_release;    // /etc/os-release
    std::string build_prop;    // /system/build.prop
    std::string meminfo;       // /proc/meminfo
};

} // namespace settings

#include "airplane.hpp"

#include "command.hpp"
#include "wifi.hpp"

namespace settings::list {

bool airplane_from(const std::optional<std::string>& radios) {
    if (!radios) return false;
    // Only the software switches count: the hardware columns of a plain
    // "radio all" stay "enabled" while every radio is off.
    for (auto line : lines(*radios))
        for (auto& field : wifi::fields(line))
            if (trim(field) == "enabled") return false;
    return true;
}

bool airplane() {
    return airplane_from(output("nmcli", airplane_args));
}

void set_airplane(bool on) {
    output("nmcli", {"radio", "all", on ? "off" : "on"});
    output("rfkill", {on ? "block" : "unblock", "bluetooth"});
}

} // namespace settings::list

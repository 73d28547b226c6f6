#include "battery.hpp"

#include "files.hpp"

#include <devconf.hpp>

#include <format>

namespace battery {

std::optional<std::string> attr(const std::filesystem::path& dir, std::string_view name) {
    auto text = files::read(dir / name);
    if (!text) return std::nullopt;
    return std::string(devconf::trim(*text));
}

std::optional<std::filesystem::path> battery(const std::filesystem::path& dir) {
    for (auto& entry : files::entries(dir))
        if (attr(entry, "type") == "Battery") return entry;
    return std::nullopt;
}

std::optional<std::string> summary(const std::filesystem::path& dir) {
    auto found = battery(dir);
    if (!found) return std::nullopt;
    auto cap = attr(*found, "capacity");
    if (!cap) return std::nullopt;
    return *cap + "%";
}

std::optional<std::string> summary() { return summary(supplies); }

std::string charge(const std::optional<std::string>& cap) { return cap ? *cap + "%" : "?"; }

double level(const std::optional<std::string>& cap) {
    return cap ? files::number(*cap).value_or(0.0) : 0.0;
}

std::optional<std::string> temperature(const std::optional<std::string>& temp) {
    auto t = temp ? files::number(*temp) : std::nullopt;
    if (!t) return std::nullopt;
    return std::format("{:.1f} °C", *t / 10.0);
}

std::optional<std::string> capacity(const std::optional<std::string>& full,
                                    const std::optional<std::string>& design) {
    auto f = full ? files::number(*full) : std::nullopt;
    auto d = design ? files::number(*design) : std::nullopt;
    if (!f || !d || !(*d > 0)) return std::nullopt;
    return std::format("{:.0f}% of new", *f / *d * 100.0);
}

} // namespace battery

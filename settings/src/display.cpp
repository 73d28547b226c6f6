#include "display.hpp"

#include "files.hpp"

#include <devconf.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>

namespace display {

std::optional<double> read(const std::filesystem::path& dir, std::string_view name) {
    auto text = files::read(dir / name);
    if (!text) return std::nullopt;
    return files::number(devconf::trim(*text));
}

std::optional<Backlight> backlight(const std::filesystem::path& dir) {
    auto all = files::entries(dir);
    if (all.empty()) return std::nullopt;
    Backlight light{all.front(), 255.0, 0.0};
    if (auto max = read(light.dir, "max_brightness")) light.maximum = std::fmax(*max, 1.0);
    light.current = read(light.dir, "brightness").value_or(light.maximum);
    return light;
}

double position(const Backlight& light) { return std::round(light.current / light.maximum * 100.0); }

std::uint64_t raw(double position, double maximum) {
    double value = std::fmax(std::round(position / 100.0 * maximum), 1.0);
    // Out-of-range doubles would be undefined in the conversion.
    if (!(value < 18446744073709551616.0)) return UINT64_MAX;
    return static_cast<std::uint64_t>(value);
}

bool write(const Backlight& light, std::uint64_t value) {
    std::ofstream out(light.dir / "brightness", std::ios::trunc);
    out << value;
    out.close();
    return !out.fail();
}

} // namespace display

#include "sound.hpp"

#include "files.hpp"

#include <algorithm>
#include <cmath>
#include <format>

namespace sound {

std::optional<Volume> parse(std::string_view output) {
    auto words = files::words(output);
    if (words.size() < 2) return std::nullopt;
    auto volume = files::number(words[1]);
    if (!volume) return std::nullopt;
    return Volume{*volume, output.find("MUTED") != std::string_view::npos};
}

double position(double volume) {
    double value = std::round(volume * 100.0);
    if (!(value >= 0.0)) return 0.0; // negative or not a number
    return std::min(value, 100.0);
}

std::string percent(double position) { return std::format("{}%", std::round(position)); }

} // namespace sound

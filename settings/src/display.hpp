// Display & Brightness page: the backlight and the dark style.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace settings::display {

// An attribute read as a number, or nothing when unreadable or not a number.
std::optional<double> read(const std::filesystem::path& dir, std::string_view name);

struct Backlight {
    std::filesystem::path dir;
    double maximum; // at least 1
    double current;
};

// The first backlight device under `dir`, with its values.
std::optional<Backlight> backlight(const std::filesystem::path& dir);

// The slider position (percent) for a brightness, and the brightness to
// write for a slider position.
double position(const Backlight& light);
std::uint64_t raw(double position, double maximum);

// Writes the brightness; failures (no permission) are the caller's to ignore.
bool write(const Backlight& light, std::uint64_t value);

GtkWidget* page(const std::filesystem::path& dir);

} // namespace settings::display

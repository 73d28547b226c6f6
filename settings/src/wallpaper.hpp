// Wallpaper page: the shipped pictures, the default gradient or any PNG file,
// recorded in the wallpaper choice file for the shell to show.
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace wallpaper {

inline constexpr const char* shipped_dir = "/usr/share/tamsel/wallpapers";

// A picture path, or nothing for the default gradient.
using Choice = std::optional<std::filesystem::path>;

// "~/.config/tamsel/wallpaper".
std::filesystem::path choice_file();

// The PNG pictures in `dir`, sorted.
std::vector<std::filesystem::path> shipped(const std::filesystem::path& dir = shipped_dir);

// The recorded choice; a missing, unreadable or blank file is the default.
Choice current(const std::filesystem::path& file = choice_file());

// Records a choice; failures are ignored.
void set(const Choice& choice, const std::filesystem::path& file = choice_file());

// A tile's caption: "Default", or the file name without extension, capitalised.
std::string caption(const Choice& choice);

// Whether `path` lies under `dir`, component by component.
bool under(const std::filesystem::path& path, const std::filesystem::path& dir);

GtkWidget* page(const std::filesystem::path& dir, const std::filesystem::path& file);
GtkWidget* page();

} // namespace wallpaper

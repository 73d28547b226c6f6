// Wallpaper page: the shipped pictures, the default gradient or any PNG file,
// recorded in the wallpaper choice file for the shell to show.
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace settings::wallpaper {

// A picture path, or nothing for the default gradient.
using Choice = std::optional<std::filesystem::path>;

// "~/.config/tamsel/wallpaper".
std::filesystem::path choice_file();

// The PNG pictures in `dir`, sorted.
std::vector<std::filesystem::path> shipped(const std::filesystem::path& dir);

// The recorded choice; a missing, unreadable or blank file is the default.
Choice current(const std::filesystem::path& file = choice_file());

// Records a choice; failures are ignored.
void set(const Choice& choice, const std::filesystem::path& file = choice_file());

// A tile's caption: "Default", or the file name without extension, capitalised.
std::string caption(const Choice& choice);

// Whether `path` lies under `dir`, component by component.
bool under(const std::filesystem::path& path, const std::filesystem::path& dir);

// What the file dialog hands back: a local file is recorded and the tiles
// lose their selection; nothing (cancelled) or a non-local file changes nothing.
void picked(GtkFlowBox* tiles, GFile* chosen, const std::filesystem::path& file);

// The tiles of the pictures in `dir`; the choice is kept in `file`.
GtkWidget* page(const std::filesystem::path& dir,
                const std::filesystem::path& file = choice_file());

} // namespace settings::wallpaper

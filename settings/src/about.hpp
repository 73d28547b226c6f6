// About page: what the device is and what runs on it.
#pragma once

#include "shell.hpp"

#include <gtk/gtk.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace settings::about {

// Row values read from one source each, with the fallbacks of the page.
std::string name(const std::filesystem::path& device);
std::string software(const std::filesystem::path& os_release);
std::optional<std::string> android(const std::filesystem::path& build_prop);
std::string memory(const std::filesystem::path& meminfo);

// Texts from the output of "uname -r" and "df -k /" (nothing when they failed).
std::string kernel(const std::optional<std::string>& uname);
std::string storage(const std::optional<std::string>& df);
std::string storage();

GtkWidget* page(const Paths& paths);

} // namespace settings::about

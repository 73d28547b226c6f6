// Battery page: the first power supply of type "Battery" and its values.
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace settings::battery {

// The battery's directory among the power supplies in `dir`, or nothing.
std::optional<std::filesystem::path> battery(const std::filesystem::path& dir);

// An attribute's text, trimmed, or nothing when it cannot be read as UTF-8.
std::optional<std::string> attr(const std::filesystem::path& dir, std::string_view name);

// The main list's status text: the charge, as "85%".
std::optional<std::string> summary(const std::filesystem::path& dir);

// Row texts, from the attribute texts as read.
std::string charge(const std::optional<std::string>& capacity);
double level(const std::optional<std::string>& capacity); // 0 to 100
std::optional<std::string> temperature(const std::optional<std::string>& temp);
std::optional<std::string> capacity(const std::optional<std::string>& full,
                                    const std::optional<std::string>& design);

GtkWidget* page(const std::filesystem::path& dir);

} // namespace settings::battery

#include "battery.hpp"
#include "i18n.hpp"

#include "files.hpp"
#include "shell.hpp"

#include <algorithm>
#include <format>

namespace settings::battery {

std::optional<std::string> attr(const std::filesystem::path& dir, std::string_view name) {
    auto text = files::read(dir / name);
    if (!text) return std::nullopt;
    return std::string(trim(*text));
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

std::string charge(const std::optional<std::string>& cap) {
    return cap ? *cap + "%" : "?";
}

double level(const std::optional<std::string>& cap) {
    double value = cap ? files::number(*cap).value_or(0.0) : 0.0;
    // The kernel may report more than 100 while calibrating.
    return value >= 0.0 ? std::min(value, 100.0) : 0.0;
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
    return tamsel::fill(_("%s%% of new"), std::format("{:.0f}", *f / *d * 100.0));
}

GtkWidget* page(const std::filesystem::path& dir) {
    GtkWidget* page = adw_preferences_page_new();
    GtkWidget* group = adw_preferences_group_new();
    adw_preferences_page_add(ADW_PREFERENCES_PAGE(page), ADW_PREFERENCES_GROUP(group));
    auto add = [group](GtkWidget* row) {
        adw_preferences_group_add(ADW_PREFERENCES_GROUP(group), row);
    };

    auto found = battery(dir);
    if (!found) {
        add(value_row(_("Battery"), _("None")));
        return page;
    }
    auto cap = attr(*found, "capacity");
    GtkWidget* charge_row = value_row(_("Charge"), charge(cap));
    GtkWidget* bar = gtk_level_bar_new_for_interval(0, 100);
    gtk_level_bar_set_value(GTK_LEVEL_BAR(bar), level(cap));
    gtk_widget_set_valign(bar, GTK_ALIGN_CENTER);
    gtk_widget_set_size_request(bar, 120, -1);
    adw_action_row_add_suffix(ADW_ACTION_ROW(charge_row), bar);
    add(charge_row);
    add(value_row(_("State"), attr(*found, "status").value_or("?")));
    if (auto health = attr(*found, "health")) add(value_row(_("Health"), *health));
    if (auto temp = temperature(attr(*found, "temp"))) add(value_row(_("Temperature"), *temp));
    if (auto cap_new = capacity(attr(*found, "charge_full"), attr(*found, "charge_full_design")))
        add(value_row(_("Capacity"), *cap_new));
    return page;
}

} // namespace settings::battery

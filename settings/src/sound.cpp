#include "sound.hpp"

#include "files.hpp"
#include "shell.hpp"

#include <adwaita.h>
#include <gobj.hpp>

#include <algorithm>
#include <cmath>
#include <format>

namespace settings::sound {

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

GtkWidget* slider(const Target& target, Volume volume) {
    std::string name = target.target;
    GtkWidget* scale = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, 0, 100, 1);
    gtk_widget_set_hexpand(scale, true);
    // The row's empty title area expands too and would take half the width.
    gtk_widget_set_size_request(scale, 200, -1);
    gtk_range_set_value(GTK_RANGE(scale), position(volume.volume));
    tamsel::connect(scale, "value-changed", [name](GtkRange* range) {
        output("wpctl", {"set-volume", name, percent(gtk_range_get_value(range))});
    });

    GtkWidget* toggle = gtk_toggle_button_new();
    gtk_button_set_icon_name(GTK_BUTTON(toggle), target.icon);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(toggle), !volume.muted);
    gtk_widget_set_valign(toggle, GTK_ALIGN_CENTER);
    gtk_widget_add_css_class(toggle, "flat");
    tamsel::connect(toggle, "toggled", [name](GtkToggleButton* button) {
        output("wpctl", {"set-mute", name, gtk_toggle_button_get_active(button) ? "0" : "1"});
    });

    GtkWidget* row = adw_action_row_new();
    adw_action_row_add_prefix(ADW_ACTION_ROW(row), toggle);
    adw_action_row_add_suffix(ADW_ACTION_ROW(row), scale);
    return row;
}

GtkWidget* page() {
    GtkWidget* page = adw_preferences_page_new();
    for (auto& target : targets) {
        GtkWidget* group = adw_preferences_group_new();
        adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(group), target.title);
        auto out = output("wpctl", {"get-volume", target.target});
        auto volume = out ? parse(*out) : std::nullopt;
        GtkWidget* row;
        if (volume) {
            row = slider(target, *volume);
        } else {
            row = adw_action_row_new();
            adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), "Not available");
        }
        adw_preferences_group_add(ADW_PREFERENCES_GROUP(group), row);
        adw_preferences_page_add(ADW_PREFERENCES_PAGE(page), ADW_PREFERENCES_GROUP(group));
    }
    return page;
}

} // namespace settings::sound

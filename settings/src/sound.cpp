#include "sound.hpp"
#include "i18n.hpp"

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

std::string percent(double position) {
    return std::format("{}%", std::round(position));
}

GtkWidget* slider(const Target& target, Volume volume, const std::shared_ptr<Queue>& queue) {
    std::string name = target.target;
    GtkWidget* scale = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, 0, 100, 1);
    gtk_range_set_value(GTK_RANGE(scale), position(volume.volume));
    tamsel::connect(scale, "value-changed", [name, queue](GtkRange* range) {
        queue->push([name, text = percent(gtk_range_get_value(
                               range))] { output("wpctl", {"set-volume", name, text}); },
                    [] {});
    });

    // Pressed while the sound is on; its icon tells which.
    GtkWidget* toggle = gtk_toggle_button_new();
    auto show_state = [target](GtkToggleButton* button) {
        gtk_button_set_icon_name(GTK_BUTTON(button), gtk_toggle_button_get_active(button)
                                                         ? target.icon
                                                         : target.muted_icon);
    };
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(toggle), !volume.muted);
    show_state(GTK_TOGGLE_BUTTON(toggle));
    gtk_widget_set_valign(toggle, GTK_ALIGN_CENTER);
    gtk_widget_add_css_class(toggle, "flat");
    // TRANSLATORS: the mute button of a volume: "Speaker on".
    std::string toggle_label = tamsel::fill(_("%s on"), _(target.title));
    gtk_accessible_update_property(GTK_ACCESSIBLE(toggle), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   toggle_label.c_str(), -1);
    tamsel::connect(toggle, "toggled", [name, queue, show_state](GtkToggleButton* button) {
        show_state(button);
        queue->push([name, on = bool(gtk_toggle_button_get_active(
                               button))] { output("wpctl", {"set-mute", name, on ? "0" : "1"}); },
                    [] {});
    });
    // TRANSLATORS: a volume slider: "Speaker volume".
    return slider_row(toggle, scale, tamsel::fill(_("%s volume"), _(target.title)));
}

GtkWidget* page() {
    GtkWidget* page = adw_preferences_page_new();
    auto queue = std::make_shared<Queue>(page);
    for (auto& target : targets) {
        GtkWidget* group = adw_preferences_group_new();
        adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(group), _(target.title));
        adw_preferences_page_add(ADW_PREFERENCES_PAGE(page), ADW_PREFERENCES_GROUP(group));
        // The row comes when wpctl has answered.
        queue->push(
            [name = std::string(target.target)] {
                auto out = output("wpctl", {"get-volume", name});
                return out ? parse(*out) : std::nullopt;
            },
            [group, &target, queue](std::optional<Volume> volume) {
                GtkWidget* row;
                if (volume) {
                    row = slider(target, *volume, queue);
                } else {
                    row = adw_action_row_new();
                    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), _("Not available"));
                }
                adw_preferences_group_add(ADW_PREFERENCES_GROUP(group), row);
            });
    }
    return page;
}

} // namespace settings::sound

#include "display.hpp"
#include "i18n.hpp"

#include "files.hpp"
#include "shell.hpp"

#include <adwaita.h>
#include <gobj.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>

namespace settings::display {

std::optional<double> read(const std::filesystem::path& dir, std::string_view name) {
    auto text = files::read(dir / name);
    if (!text) return std::nullopt;
    return files::number(trim(*text));
}

std::optional<Backlight> backlight(const std::filesystem::path& dir) {
    auto all = files::entries(dir);
    if (all.empty()) return std::nullopt;
    Backlight light{all.front(), 255.0, 0.0};
    if (auto max = read(light.dir, "max_brightness")) light.maximum = std::fmax(*max, 1.0);
    light.current = read(light.dir, "brightness").value_or(light.maximum);
    return light;
}

double position(const Backlight& light) {
    return std::round(light.current / light.maximum * 100.0);
}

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

GtkWidget* page(const std::filesystem::path& dir) {
    GtkWidget* page = adw_preferences_page_new();
    GtkWidget* brightness = adw_preferences_group_new();
    adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(brightness), _("Brightness"));
    adw_preferences_page_add(ADW_PREFERENCES_PAGE(page), ADW_PREFERENCES_GROUP(brightness));
    if (auto light = backlight(dir)) {
        GtkWidget* scale = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, 1, 100, 1);
        gtk_range_set_value(GTK_RANGE(scale), position(*light));
        // A failed write (no permission) leaves the slider where the user put it.
        tamsel::connect(scale, "value-changed", [light = *light](GtkRange* range) {
            write(light, raw(gtk_range_get_value(range), light.maximum));
        });
        adw_preferences_group_add(
            ADW_PREFERENCES_GROUP(brightness),
            slider_row(gtk_image_new_from_icon_name("display-brightness-symbolic"), scale,
                       _("Brightness")));
    }

    GtkWidget* appearance = adw_preferences_group_new();
    adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(appearance), _("Appearance"));
    adw_preferences_page_add(ADW_PREFERENCES_PAGE(page), ADW_PREFERENCES_GROUP(appearance));
    GtkWidget* dark = adw_switch_row_new();
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(dark), _("Dark"));
    AdwStyleManager* styles = adw_style_manager_get_default();
    adw_switch_row_set_active(ADW_SWITCH_ROW(dark), adw_style_manager_get_dark(styles));
    // Not saved: the next start follows the system again.
    tamsel::connect(dark, "notify::active", [styles](AdwSwitchRow* row, GParamSpec*) {
        adw_style_manager_set_color_scheme(styles, adw_switch_row_get_active(row)
                                                       ? ADW_COLOR_SCHEME_FORCE_DARK
                                                       : ADW_COLOR_SCHEME_FORCE_LIGHT);
    });
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(appearance), dark);
    return page;
}

} // namespace settings::display

#include "mobile.hpp"
#include "i18n.hpp"

#include "shell.hpp"

#include "gobj.hpp"

namespace settings::mobile {

// The NetworkManager profile of the cellular connection.
constexpr const char* profile = "Mobile data";

bool available() {
    return has_line(output("nmcli", {"-t", "-f", "TYPE", "device"}), "gsm");
}

GtkWidget* page() {
    GtkWidget* body = adw_preferences_page_new();
    GtkWidget* group = adw_preferences_group_new();
    GtkWidget* sw = adw_switch_row_new();
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(sw), _("Mobile Data"));
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(group), sw);
    adw_preferences_page_add(ADW_PREFERENCES_PAGE(body), ADW_PREFERENCES_GROUP(group));
    // Off and untouchable until the state is read, off the main loop.
    gtk_widget_set_sensitive(sw, false);
    auto queue = std::make_shared<Queue>(body);
    queue->push(
        [] {
            return has_line(output("nmcli", {"-t", "-f", "NAME", "connection", "show", "--active"}),
                            profile);
        },
        [sw](bool on) {
            adw_switch_row_set_active(ADW_SWITCH_ROW(sw), on);
            gtk_widget_set_sensitive(sw, true);
            // Bringing the modem's connection up can take long; the page stays live.
            tamsel::connect(sw, "notify::active", [](AdwSwitchRow* row, GParamSpec*) {
                const char* verb = adw_switch_row_get_active(row) ? "up" : "down";
                detach([verb] {
                    (void)run("nmcli", {"connection", verb, "id", profile}, {}, connect_limit);
                });
            });
        });
    return body;
}

} // namespace settings::mobile

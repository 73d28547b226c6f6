#include "shortcuts.hpp"
// The settings app: one window per activation, each opening on the main list.
#include "i18n.hpp"
#include "list.hpp"
#include "shell.hpp"

#include "gobj.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace settings {
namespace {

constexpr const char* base_sheet =
    "window.settings headerbar { box-shadow: none; }\n"
    ".settings-list { margin: 4px 16px 96px 16px; }\n"
    ".large-title { font-size: 32px; font-weight: 800; margin: 0 4px -8px 4px; }\n"
    ".boxed-list { border-radius: 24px; box-shadow: none; }\n"
    ".boxed-list row { min-height: 54px; }\n"
    ".boxed-list row .title { font-size: 16px; }\n"
    ".boxed-list row.user { min-height: 84px; }\n"
    ".boxed-list row.user .title { font-size: 19px; font-weight: 700; }\n"
    ".tile { min-width: 30px; min-height: 30px; -gtk-icon-size: 18px; border-radius: 8px; color: "
    "white; margin-right: 4px; }\n"
    ".tile.orange { background: #ff9500; }\n"
    ".tile.blue { background: #0a84ff; }\n"
    ".tile.green { background: #30d158; }\n"
    ".tile.pink { background: #ff2d55; }\n"
    ".tile.gray { background: #8e8e93; }\n"
    ".tile.purple { background: #5e5ce6; }\n"
    ".wallpaper-thumb { border-radius: 14px; }\n"
    "flowboxchild:selected .wallpaper-thumb { outline: 3px solid #0a84ff; outline-offset: 2px; }\n"
    "flowboxchild:selected { background: none; }\n"
    ".wallpaper-default { background: linear-gradient(160deg, #3a1f8f, #1d2f6b 55%, #2a0f3a); }\n"
    ".search-bar { margin: 0 16px 16px 16px; }\n"
    ".search-pill { min-height: 46px; border-radius: 999px; padding: 0 16px; font-size: 17px;\n"
    "background: alpha(var(--card-bg-color), 0.92); box-shadow: 0 4px 18px rgba(0, 0, 0, 0.25); "
    "}\n";

constexpr const char* light_sheet =
    "window.settings { --window-bg-color: #f2f2f7; --view-bg-color: #f2f2f7; --card-bg-color: "
    "#ffffff; --headerbar-bg-color: #f2f2f7; }";

constexpr const char* dark_sheet =
    "window.settings { --window-bg-color: #000000; --view-bg-color: #000000; --card-bg-color: "
    "#1c1c1e; --headerbar-bg-color: #000000; }";

// After the sheets above: the user card's subtitle is not its title, and on
// black the floating search bar needs an edge, its shadow being invisible.
constexpr const char* base_fixes =
    ".boxed-list row.user .subtitle { font-size: 14px; font-weight: 400; }\n";
constexpr const char* dark_fixes =
    "\nwindow.settings .search-pill { border: 1px solid alpha(white, 0.16); }";

std::string colours(AdwStyleManager* styles) {
    return adw_style_manager_get_dark(styles) ? std::string(dark_sheet) + dark_fixes : light_sheet;
}

void load_css() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) {
        std::fputs("a display\n", stderr);
        std::exit(1);
    }
    auto base = tamsel::Ref<GtkCssProvider>::adopt(gtk_css_provider_new());
    gtk_css_provider_load_from_string(base.get(), (std::string(base_sheet) + base_fixes).c_str());
    gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(base.get()),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

    AdwStyleManager* styles = adw_style_manager_get_default();
    auto colour = tamsel::Ref<GtkCssProvider>::adopt(gtk_css_provider_new());
    gtk_css_provider_load_from_string(colour.get(), colours(styles).c_str());
    gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(colour.get()),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    tamsel::connect(styles, "notify::dark", [colour](AdwStyleManager* s, GParamSpec*) {
        gtk_css_provider_load_from_string(colour.get(), colours(s).c_str());
    });
}

Paths system_paths() {
    return {
        .passwd = "/etc/passwd",
        .power_supply = "/sys/class/power_supply",
        .backlight = "/sys/class/backlight",
        .wallpapers = "/usr/share/tamsel/wallpapers",
        .device_config = "/usr/lib/tamsel/device.toml",
        .os_release = "/etc/os-release",
        .build_prop = "/system/build.prop",
        .meminfo = "/proc/meminfo",
    };
}

void build(AdwApplication* app) {
    GtkWidget* nav = adw_navigation_view_new();
    GtkWidget* root = adw_toolbar_view_new();
    GtkWidget* header = adw_header_bar_new();
    adw_toolbar_view_add_top_bar(ADW_TOOLBAR_VIEW(root), header);
    adw_toolbar_view_set_content(
        ADW_TOOLBAR_VIEW(root),
        list::page_content(ADW_NAVIGATION_VIEW(nav), ADW_HEADER_BAR(header), system_paths()));
    adw_navigation_view_add(ADW_NAVIGATION_VIEW(nav), adw_navigation_page_new(root, _("Settings")));

    // Pages tell failures in toasts over the whole window.
    GtkWidget* toasts = adw_toast_overlay_new();
    adw_toast_overlay_set_child(ADW_TOAST_OVERLAY(toasts), nav);
    GtkWidget* window = GTK_WIDGET(
        g_object_new(ADW_TYPE_APPLICATION_WINDOW, "application", app, "title", _("Settings"),
                     "content", toasts, "default-width", 360, "default-height", 720, nullptr));
    gtk_widget_add_css_class(window, "settings");
    // The toolkit's start-up adds icon paths to the icon theme, which then
    // has every window restyled from an idle of its own, run only once the
    // first activation has returned. A window shown before it has its whole
    // style and size worked out twice for the first frame, and every icon
    // looked up again and read on the main loop as it paints; shown just
    // after it (that idle comes before this one, this one before the frame
    // clock's), once. Built here, while a thread still reads the theme.
    tamsel::add_idle(
        [window = tamsel::Ref<GtkWidget>::share(window)] {
            gtk_window_present(GTK_WINDOW(window.get()));
            return false;
        },
        G_PRIORITY_HIGH_IDLE + 10);
}

// Ctrl+Q quits, Ctrl+W closes the window.
void add_shortcuts(AdwApplication* app) {
    tamsel::add_quit_and_close(GTK_APPLICATION(app),
                               [app] { g_application_quit(G_APPLICATION(app)); });
}

} // namespace
} // namespace settings

int main(int argc, char** argv) {
    tamsel::bind_text_domain();
    auto app = tamsel::Ref<AdwApplication>::adopt(
        adw_application_new("org.tamsel.Settings", G_APPLICATION_DEFAULT_FLAGS));
    tamsel::connect(app.get(), "startup", [](GApplication* a) {
        settings::load_css();
        settings::list::warm_icons(settings::system_paths());
        settings::add_shortcuts(ADW_APPLICATION(a));
    });
    tamsel::connect(app.get(), "activate",
                    [](GApplication* a) { settings::build(ADW_APPLICATION(a)); });
    return g_application_run(G_APPLICATION(app.get()), argc, argv);
}

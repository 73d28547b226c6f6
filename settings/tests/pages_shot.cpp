// Opens the app's window on one page over fixture files, styled as the app
// is, for screenshots (see pages_screenshot.sh):
//   pages-shot about|battery|display|sound|wallpaper FIXTURES
// Builds on the app's own entry file for its style sheets and window.
#define main settings_main
#include "main.cpp"
#undef main

#include "about.hpp"
#include "battery.hpp"
#include "display.hpp"
#include "sound.hpp"
#include "wallpaper.hpp"

#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: pages-shot about|battery|display|sound|wallpaper FIXTURES\n", stderr);
        return 2;
    }
    std::string which = argv[1], dir = argv[2];
    settings::Paths paths{
        .passwd = dir + "/passwd",
        .power_supply = dir + "/power_supply",
        .backlight = dir + "/backlight",
        .wallpapers = dir + "/wallpapers",
        .device_config = dir + "/device.toml",
        .os_release = dir + "/os-release",
        .build_prop = dir + "/build.prop",
        .meminfo = dir + "/meminfo",
    };
    auto app = tamsel::Ref<AdwApplication>::adopt(
        adw_application_new("org.tamsel.SettingsShot", G_APPLICATION_NON_UNIQUE));
    tamsel::connect(app.get(), "startup", [](GApplication*) { settings::load_css(); });
    tamsel::connect(app.get(), "activate", [which, paths](GApplication* a) {
        using namespace settings;
        GtkWidget* nav = adw_navigation_view_new();
        GtkWidget* root = adw_toolbar_view_new();
        GtkWidget* header = adw_header_bar_new();
        adw_toolbar_view_add_top_bar(ADW_TOOLBAR_VIEW(root), header);
        adw_toolbar_view_set_content(
            ADW_TOOLBAR_VIEW(root),
            list::page_content(ADW_NAVIGATION_VIEW(nav), ADW_HEADER_BAR(header), paths));
        adw_navigation_view_add(ADW_NAVIGATION_VIEW(nav),
                                adw_navigation_page_new(root, "Settings"));
        if (which == "about")
            adw_navigation_view_push(ADW_NAVIGATION_VIEW(nav), page("General", about::page(paths)));
        else if (which == "battery")
            adw_navigation_view_push(ADW_NAVIGATION_VIEW(nav),
                                     page("Battery", battery::page(paths.power_supply)));
        else if (which == "display")
            adw_navigation_view_push(ADW_NAVIGATION_VIEW(nav),
                                     page("Display & Brightness", display::page(paths.backlight)));
        else if (which == "sound")
            adw_navigation_view_push(ADW_NAVIGATION_VIEW(nav), page("Sound", sound::page()));
        else
            adw_navigation_view_push(ADW_NAVIGATION_VIEW(nav),
                                     page("Wallpaper", wallpaper::page(paths.wallpapers)));
        GtkWidget* window = GTK_WIDGET(
            g_object_new(ADW_TYPE_APPLICATION_WINDOW, "application", a, "title", "Settings",
                         "content", nav, "default-width", 360, "default-height", 720, nullptr));
        gtk_widget_add_css_class(window, "settings");
        gtk_window_present(GTK_WINDOW(window));
    });
    return g_application_run(G_APPLICATION(app.get()), 1, argv);
}

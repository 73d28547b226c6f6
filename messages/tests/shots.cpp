// Takes screenshots of the messages window for the documentation and for
// looking at a change:
//
//   python3 tests/harness.py --bus --system-bus --display --
//       build/messages/tests/messages-shots DIR [WxH] [dark]
//
// The store is a fixture of a few conversations; no modem answers on the
// harness's system bus, so a send fails as it does on a phone without one.
// "import" grabs the screen.
#include "app.hpp"
#include "compose.hpp"
#include "screen_shot.hpp"
#include "today.hpp"
#include "widgets.hpp"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using messages_test::today;
using tamsel::test::find_widget;
using tamsel::test::iterate_until;

namespace {

bool shot(const fs::path& file) {
    return tamsel::test::grab_screen(file.string(), "messages-shots");
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        g_printerr("usage: messages-shots DIR [WxH] [dark]\n");
        return 2;
    }
    fs::path dir = fs::absolute(argv[1]);
    int width = 360, height = 720;
    if (argc > 2) std::sscanf(argv[2], "%dx%d", &width, &height);
    bool dark = argc > 3 && std::strcmp(argv[3], "dark") == 0;
    std::string size = std::to_string(width) + "x" + std::to_string(height) + (dark ? "-dark" : "");

    std::string t = today();
    std::string store =
        "2026-12-20 18:02\tin\t+441632960961\tSee you at the station\n"
        "2026-12-21 09:15\tin\t555\tYour parcel is on its way\n"
        "2026-12-22 20:40\tin\t" +
        std::string(40, '7') + "\tA sender with a very long number\n" + t +
        " 08:01\tin\t+4930123456\tAre we still on for tonight?\n" + t +
        " 08:03\tout\t+4930123456\tYes, see you at eight\n" + t +
        " 08:04\tin\t+4930123456\tGreat! I'll bring the tickets and some snacks for "
        "the way there\n";
    fs::create_directories(fs::path(modem::messages::path()).parent_path());
    std::ofstream(modem::messages::path(), std::ios::trunc) << store;

    auto app = tamsel::Ref<AdwApplication>::adopt(
        adw_application_new("org.tamsel.Messages", G_APPLICATION_NON_UNIQUE));
    if (!g_application_register(G_APPLICATION(app.get()), nullptr, nullptr)) return 1;
    adw_style_manager_set_color_scheme(adw_style_manager_get_default(),
                                       dark ? ADW_COLOR_SCHEME_FORCE_DARK
                                            : ADW_COLOR_SCHEME_FORCE_LIGHT);
    auto css = tamsel::Ref<GtkCssProvider>::adopt(gtk_css_provider_new());
    gtk_css_provider_load_from_string(css.get(), ui::STYLE);
    gtk_style_context_add_provider_for_display(gdk_display_get_default(),
                                               GTK_STYLE_PROVIDER(css.get()),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    auto u = ui::build(app.get());
    GtkWindow* window =
        GTK_WINDOW(gtk_widget_get_ancestor(GTK_WIDGET(u->split.get()), GTK_TYPE_WINDOW));
    gtk_window_set_default_size(window, width, height);
    auto name = [&](const char* page) {
        return dir / ("messages-" + std::string(page) + "-" + size + ".png");
    };

    bool ok = shot(name("list"));
    ui::open_thread(u, "+4930123456");
    ok = shot(name("thread")) && ok;

    GtkEntry* entry = GTK_ENTRY(find_widget(GTK_WIDGET(ui::current_page(*u)), GTK_TYPE_ENTRY));
    gtk_editable_set_text(GTK_EDITABLE(entry), "Running late, sorry");
    g_signal_emit_by_name(entry, "activate");
    iterate_until([&] { return gtk_widget_get_sensitive(GTK_WIDGET(entry)); });
    ok = shot(name("failed")) && ok;

    ui::open_new(u);
    ok = shot(name("new")) && ok;
    ui::show_list(u);

    fs::remove(modem::messages::path());
    ui::reload(u);
    ok = shot(name("empty")) && ok;
    gtk_window_destroy(window);
    return ok ? 0 : 1;
}

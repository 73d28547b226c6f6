// Takes screenshots of the phone's pages for the documentation and for
// looking at a change:
//
//   python3 tests/harness.py --bus --display --tools -- build/phone/tests/phone-shots DIR [WxH]
//
// Calls are fed to the window as the modem would list them; "import" grabs
// the screen.
#include "keypad.hpp"
#include "log.hpp"
#include "main_loop.hpp"
#include "messages.hpp"
#include "phone.hpp"

#include "fake_tools.hpp"
#include "screen_shot.hpp"

#include <cstdio>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using modem::Call;

namespace {

bool shot(const fs::path& file) {
    return tamsel::test::grab_screen(file.string(), "phone-shots");
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        g_printerr("usage: phone-shots DIR [WxH]\n");
        return 2;
    }
    fs::path dir = fs::absolute(argv[1]);
    int width = 360, height = 720;
    if (argc > 2) std::sscanf(argv[2], "%dx%d", &width, &height);
    std::string size = std::to_string(width) + "x" + std::to_string(height);
    for (auto* tool : {"wpctl", "pw-play", "kill"}) tamsel::test::tool(tool);

    fs::create_directories(fs::path(phone::log::path()).parent_path());
    auto at = [](int hour, int minute) {
        return modem::messages::DateTime(g_date_time_new_local(2024, 5, 1, hour, minute, 0));
    };
    tamsel::test::write_file(
        phone::log::path(),
        phone::log::line(at(9, 12).get(), "+49301234567", false, true, 75) +
            phone::log::line(at(11, 40).get(), "", true, false, 0) +
            phone::log::line(at(13, 5).get(), "555", true, true, 12) +
            phone::log::line(at(14, 3).get(), std::string(40, '7'), true, false, 0));

    auto app = tamsel::Ref<AdwApplication>::adopt(
        adw_application_new("org.tamsel.Phone", G_APPLICATION_NON_UNIQUE));
    if (!g_application_register(G_APPLICATION(app.get()), nullptr, nullptr)) return 1;
    phone::load_style();
    auto p = phone::build(GTK_APPLICATION(app.get()),
                          phone::Paths{.ringtone = "/none", .voicecall = "/none"});
    gtk_window_set_default_size(p->window, width, height);
    gtk_window_present(p->window);
    auto name = [&](const char* page) {
        return dir / ("phone-" + std::string(page) + "-" + size + ".png");
    };

    gtk_label_set_text(p->digits, "0301234");
    bool ok = shot(name("keypad"));
    adw_view_stack_set_visible_child_name(ADW_VIEW_STACK(p->views), "recents");
    ok = shot(name("recents")) && ok;

    std::string path = "/org/freedesktop/ModemManager1/Call/1";
    phone::update(p, {Call{path, "incoming", std::string(40, '7'), true}});
    ok = shot(name("ringing")) && ok;
    phone::update(p, {Call{path, "active", std::string(40, '7'), true}});
    *p->started -= 75 * G_USEC_PER_SEC;
    phone::tick(*p);
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(p->mute), TRUE);
    ok = shot(name("call")) && ok;
    g_signal_emit_by_name(p->show_keypad, "clicked");
    ok = shot(name("call-keypad")) && ok;
    phone::update(p, {});

    // No system bus here: the dial fails as it does without a modem.
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent", TRUE);
    gtk_label_set_text(p->digits, "555");
    phone::keypad::dial(p);
    tamsel::test::iterate_until(
        [&] { return std::string(gtk_label_get_text(p->status)).starts_with("Call failed"); });
    ok = shot(name("failed")) && ok;

    std::filesystem::remove(phone::log::path());
    phone::close_call_page(*p);
    phone::fill_recents(p);
    adw_view_stack_set_visible_child_name(ADW_VIEW_STACK(p->views), "recents");
    ok = shot(name("recents-empty")) && ok;
    gtk_window_destroy(p->window);
    return ok ? 0 : 1;
}

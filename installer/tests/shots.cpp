// Takes screenshots of the installer's pages for the documentation.
//
//   python3 tests/harness.py --bus --display --tools -- build/installer/tests/installer-shots docs
//   [WxH]
//
// A fake "sudo" plays the install script; "import" grabs the screen.
#include "gui_support.hpp"
#include "screen_shot.hpp"
#include "sysfs_fixture.hpp"
#include "window.hpp"

#include <cstdio>
#include <functional>
#include <string>

namespace fake = tamsel::test;
namespace fs = std::filesystem;
using installer::test::find_button;
using installer::test::iterate_until;

namespace {

bool shot(const fs::path& file) {
    return tamsel::test::grab_screen(file.string(), "installer-shots");
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        g_printerr("usage: installer-shots DIR [WxH]\n");
        return 2;
    }
    fs::path dir = fs::absolute(argv[1]);
    // Without a size the pages are taken at the window's own default size,
    // under the names the README uses.
    std::string suffix;
    int width = 0, height = 0;
    if (argc > 2 && std::sscanf(argv[2], "%dx%d", &width, &height) == 2)
        suffix = "-" + std::string(argv[2]);
    auto name = [&](const char* page) {
        return dir / ("installer-" + std::string(page) + suffix + ".png");
    };
    fs::path gate = fs::path(g_getenv("TAMSEL_TEST_TMP")) / "gate";
    fs::path outcome = fs::path(g_getenv("TAMSEL_TEST_TMP")) / "outcome";
    fake::write_file(outcome, "done\n");
    fake::tool_script("sudo", "echo 'progress 42 Copying files'\nwhile [ ! -e " +
                                  fake::sh_quote(gate) + " ]; do sleep 0.05; done\nrm -f " +
                                  fake::sh_quote(gate) + "\ncat " + fake::sh_quote(outcome));

    installer::test::Sysfs sys("shots");
    sys.disk("sda", 976773168, "Samsung SSD 870 EVO 500GB");
    sys.disk("sdb", 121110528, "SanDisk Extreme", "1\n");
    sys.disk("nvme0n1", 3907029168, "WD Blue SN580 2TB");
    sys.disk("sdc", 60063744, "Tamsel Stick", "1\n");
    sys.partition("sdc", "sdc1");
    sys.live_label("sdc1");

    auto app = tamsel::Ref<AdwApplication>::adopt(
        adw_application_new("org.tamsel.Installer", G_APPLICATION_NON_UNIQUE));
    if (!g_application_register(G_APPLICATION(app.get()), nullptr, nullptr)) return 1;
    auto w = installer::build(app.get(), sys.sources());
    if (width > 0) gtk_window_set_default_size(GTK_WINDOW(w.window), width, height);
    gtk_check_button_set_active(w.checks[1], TRUE);
    iterate_until([&] { return gtk_widget_get_sensitive(GTK_WIDGET(w.install)); });
    bool ok = shot(name("choose"));

    auto install = [&](const char* page) {
        g_signal_emit_by_name(w.install, "clicked");
        AdwDialog* dialog = nullptr;
        iterate_until(
            [&] { return (dialog = adw_application_window_get_visible_dialog(w.window)); });
        if (std::string(page) == "fail") ok = shot(name("confirm")) && ok;
        g_signal_emit_by_name(find_button(GTK_WIDGET(dialog), "Erase and Install"), "clicked");
        iterate_until(
            [&] { return std::string(gtk_label_get_label(w.status)) == "Copying files"; });
        if (std::string(page) == "fail") ok = shot(name("installing")) && ok;
        fake::write_file(gate, "");
        iterate_until(
            [&] { return std::string(gtk_stack_get_visible_child_name(w.stack)) == page; });
        ok = shot(name(page)) && ok;
    };
    fake::write_file(outcome,
                     "error The disk could not be written: Input/output error (os error 5)\n");
    install("fail");
    g_signal_emit_by_name(w.choose_another, "clicked");
    fake::write_file(outcome, "done\n");
    install("done");
    gtk_window_destroy(GTK_WINDOW(w.window));
    return ok ? 0 : 1;
}

// Takes screenshots of the installer's pages for the documentation.
//
//   python3 tests/harness.py --bus --display --tools -- build/installer/tests/installer-shots docs
//
// A fake "sudo" plays the install script; "import" grabs the screen.
#include "gui_support.hpp"
#include "sysfs_fixture.hpp"
#include "window.hpp"

#include <functional>
#include <string>

namespace fake = tamsel::test;
namespace fs = std::filesystem;
using installer::test::find_button;
using installer::test::wait_until;

namespace {

// Lets the window settle (slide transition, redraw), then grabs it.
bool shot(const fs::path& file) {
    bool settled = false;
    tamsel::add_timeout(800, [&] { return settled = true, false; });
    wait_until([&] { return settled; });
    // The window sits on a black, empty screen without a window manager.
    std::string out = file.string();
    const char* argv[] = {"import", "-window", "root", "-trim", "+repage", out.c_str(), nullptr};
    int status = 0;
    if (!g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                      nullptr, nullptr, nullptr, &status, nullptr) ||
        status != 0) {
        g_printerr("installer-shots: import failed for %s\n", out.c_str());
        return false;
    }
    return true;
}


} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        g_printerr("usage: installer-shots DIR\n");
        return 2;
    }
    fs::path dir = fs::absolute(argv[1]);
    fs::path gate = fs::path(g_getenv("TAMSEL_TEST_TMP")) / "gate";
    fake::tool_script("sudo", "echo 'progress 42 Copying files'\nwhile [ ! -e " +
                                  fake::sh_quote(gate) + " ]; do sleep 0.05; done\necho done");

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
    gtk_check_button_set_active(w.checks[1], TRUE);
    wait_until([&] { return gtk_widget_get_sensitive(GTK_WIDGET(w.install)); });
    bool ok = shot(dir / "installer-choose.png");

    g_signal_emit_by_name(w.install, "clicked");
    AdwDialog* dialog = nullptr;
    wait_until([&] { return (dialog = adw_application_window_get_visible_dialog(w.window)); });
    ok = shot(dir / "installer-confirm.png") && ok;
    g_signal_emit_by_name(find_button(GTK_WIDGET(dialog), "Erase and Install"), "clicked");
    wait_until([&] { return std::string(gtk_label_get_label(w.status)) == "Copying files"; });
    ok = shot(dir / "installer-installing.png") && ok;

    fake::write_file(gate, "");
    wait_until([&] { return std::string(gtk_stack_get_visible_child_name(w.stack)) == "done"; });
    ok = shot(dir / "installer-done.png") && ok;
    gtk_window_destroy(GTK_WINDOW(w.window));
    return ok ? 0 : 1;
}

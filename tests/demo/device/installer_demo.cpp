// The installer as the demo device runs it: the same window and install run,
// with the disks and live stick of the simulated machine the demo lays out.
#include "window.hpp"

#include <cstdlib>
#include <filesystem>

int main(int argc, char** argv) {
    installer::Sources src;
    if (const char* root = std::getenv("TAMSEL_DEMO_MACHINE")) {
        std::filesystem::path r(root);
        src = {r / "sys/block", r / "sys/class/block", r / "dev/disk/by-label/tamsel_live"};
    }
    auto app = tamsel::Ref<AdwApplication>::adopt(
        adw_application_new("org.tamsel.Installer", G_APPLICATION_DEFAULT_FLAGS));
    tamsel::connect(app.get(), "activate",
                    [src](GApplication* a) { installer::build(ADW_APPLICATION(a), src); });
    return g_application_run(G_APPLICATION(app.get()), argc, argv);
}

// The installer app: copies the system from the live stick onto a disk.
#include "i18n.hpp"
#include "window.hpp"

int main(int argc, char** argv) {
    tamsel::bind_text_domain();
    auto app = tamsel::Ref<AdwApplication>::adopt(
        adw_application_new("org.tamsel.Installer", G_APPLICATION_DEFAULT_FLAGS));
    tamsel::connect(app.get(), "startup",
                    [](GApplication* a) { installer::add_shortcuts(ADW_APPLICATION(a)); });
    tamsel::connect(app.get(), "activate",
                    [](GApplication* a) { installer::build(ADW_APPLICATION(a)); });
    return g_application_run(G_APPLICATION(app.get()), argc, argv);
}

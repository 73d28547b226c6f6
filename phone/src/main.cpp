// The phone app. With "--service" it stays resident with its window hidden,
// watching the modem, and shows itself when a call comes in.
#include "compositor.hpp"
#include "i18n.hpp"
#include "intake.hpp"
#include "phone.hpp"

#include "gobj.hpp"

#include <string_view>

int main(int argc, char** argv) {
    tamsel::bind_text_domain();
    bool service = false;
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--service") service = true;
    if (service) phone::find_compositor();

    auto app = tamsel::Ref<AdwApplication>::adopt(
        adw_application_new("org.tamsel.Phone", G_APPLICATION_DEFAULT_FLAGS));
    phone::Shared shared;
    bool first_activation = true;
    tamsel::connect(app.get(), "startup", [&](GApplication* application) {
        phone::load_style();
        shared = phone::build(GTK_APPLICATION(application));
        phone::add_shortcuts(GTK_APPLICATION(application), shared, service);
        phone::watch(shared);
        if (service) {
            phone::take_messages();
            // Never released: the service lives as long as the session.
            g_application_hold(application);
        }
    });
    tamsel::connect(app.get(), "activate", [&](GApplication*) {
        // The service's own start activates it once; that one stays hidden.
        bool swallow = service && first_activation;
        first_activation = false;
        if (!swallow && shared) gtk_window_present(shared->window);
    });
    return g_application_run(G_APPLICATION(app.get()), 0, nullptr);
}

#include "app.hpp"
#include "i18n.hpp"

int main(int argc, char** argv) {
    tamsel::bind_text_domain();
    auto app = ui::application();
    return g_application_run(G_APPLICATION(app.get()), argc, argv);
}

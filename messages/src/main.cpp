#include "ui.hpp"

int main(int argc, char** argv) {
    auto app = ui::application();
    return g_application_run(G_APPLICATION(app.get()), argc, argv);
}

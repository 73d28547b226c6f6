// The yardstick for app start-up: the least an AdwApplication can do to show
// a window, started the same way as the suite's apps.
#include <adwaita.h>

int main(int argc, char** argv) {
    AdwApplication* app = adw_application_new("org.tamsel.BenchMinimal", G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(+[](GApplication* a, gpointer) {
                         GtkWidget* w = adw_application_window_new(GTK_APPLICATION(a));
                         gtk_window_set_title(GTK_WINDOW(w), "Minimal");
                         gtk_window_set_default_size(GTK_WINDOW(w), 360, 720);
                         adw_application_window_set_content(ADW_APPLICATION_WINDOW(w),
                                                            adw_status_page_new());
                         gtk_window_present(GTK_WINDOW(w));
                     }),
                     nullptr);
    int status = g_application_run(G_APPLICATION(app), argc, argv);
    g_object_unref(app);
    return status;
}

// The yardstick for app start-up: the least an AdwApplication can do to show
// a window with content, started the same way as the suite's apps. Like any
// of them it has a header bar (the window buttons: icons) and a line of text
// (a font), the two things every app window pays for before its first frame.
#include <adwaita.h>

int main(int argc, char** argv) {
    AdwApplication* app = adw_application_new("org.tamsel.BenchMinimal", G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(+[](GApplication* a, gpointer) {
                         GtkWidget* view = adw_toolbar_view_new();
                         adw_toolbar_view_add_top_bar(ADW_TOOLBAR_VIEW(view), adw_header_bar_new());
                         adw_toolbar_view_set_content(ADW_TOOLBAR_VIEW(view),
                                                      gtk_label_new("Minimal"));
                         GtkWidget* w = adw_application_window_new(GTK_APPLICATION(a));
                         gtk_window_set_title(GTK_WINDOW(w), "Minimal");
                         gtk_window_set_default_size(GTK_WINDOW(w), 360, 720);
                         adw_application_window_set_content(ADW_APPLICATION_WINDOW(w), view);
                         gtk_window_present(GTK_WINDOW(w));
                     }),
                     nullptr);
    int status = g_application_run(G_APPLICATION(app), argc, argv);
    g_object_unref(app);
    return status;
}

#include "widgets.hpp"

namespace settings {

GtkWidget* value_row(const std::string& title, const std::string& value) {
    GtkWidget* row = adw_action_row_new();
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), title.c_str());
    GtkWidget* label = gtk_label_new(value.c_str());
    gtk_widget_add_css_class(label, "dim-label");
    gtk_label_set_selectable(GTK_LABEL(label), true);
    adw_action_row_add_suffix(ADW_ACTION_ROW(row), label);
    return row;
}

GtkWidget* slider_row(GtkWidget* start, GtkWidget* scale, const std::string& name) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_widget_set_margin_start(box, 12);
    gtk_widget_set_margin_end(box, 12);
    gtk_widget_set_margin_top(box, 6);
    gtk_widget_set_margin_bottom(box, 6);
    gtk_widget_set_valign(start, GTK_ALIGN_CENTER);
    gtk_box_append(GTK_BOX(box), start);
    gtk_widget_set_hexpand(scale, true);
    gtk_widget_set_valign(scale, GTK_ALIGN_CENTER);
    gtk_box_append(GTK_BOX(box), scale);
    GtkWidget* row = adw_preferences_row_new();
    gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), false);
    gtk_list_box_row_set_child(GTK_LIST_BOX_ROW(row), box);
    for (GtkWidget* w : {row, scale})
        gtk_accessible_update_property(GTK_ACCESSIBLE(w), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                       name.c_str(), -1);
    return row;
}

GtkWidget* next_icon() {
    return gtk_image_new_from_icon_name("go-next-symbolic");
}

AdwNavigationPage* page(const std::string& title, GtkWidget* body) {
    GtkWidget* view = adw_toolbar_view_new();
    adw_toolbar_view_add_top_bar(ADW_TOOLBAR_VIEW(view), adw_header_bar_new());
    adw_toolbar_view_set_content(ADW_TOOLBAR_VIEW(view), body);
    return adw_navigation_page_new(view, title.c_str());
}

void toast(GtkWidget* widget, const std::string& text) {
    GtkWidget* overlay = gtk_widget_get_ancestor(widget, ADW_TYPE_TOAST_OVERLAY);
    if (!overlay) return;
    AdwToast* t = adw_toast_new("");
    // Errors quote names and tool output: plain text, never markup.
    adw_toast_set_use_markup(t, false);
    adw_toast_set_title(t, text.c_str());
    adw_toast_set_timeout(t, 10);
    // The latest failure is the one that matters: it does not queue behind older ones.
    adw_toast_set_priority(t, ADW_TOAST_PRIORITY_HIGH);
    adw_toast_overlay_add_toast(ADW_TOAST_OVERLAY(overlay), t);
}

void busy_row(GtkWidget* row, bool busy, const std::string& subtitle) {
    // The spinner is the row's last suffix while it works.
    auto* spinner = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(row), "tamsel-spinner"));
    if (busy && !spinner) {
        spinner = adw_spinner_new();
        adw_action_row_add_suffix(ADW_ACTION_ROW(row), spinner);
        g_object_set_data(G_OBJECT(row), "tamsel-spinner", spinner);
    } else if (!busy && spinner) {
        adw_action_row_remove(ADW_ACTION_ROW(row), spinner);
        g_object_set_data(G_OBJECT(row), "tamsel-spinner", nullptr);
    }
    adw_action_row_set_subtitle(ADW_ACTION_ROW(row), subtitle.c_str());
}

} // namespace settings

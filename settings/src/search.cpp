#include "search.hpp"
#include "i18n.hpp"

#include <utility>

namespace settings::list {

using tamsel::connect;
using tamsel::Ref;

std::string search_text(const Section& section) {
    return lower(section.title + " " + section.keywords);
}

std::string query(std::string_view typed) {
    return std::string(trim(lower(typed)));
}

bool matches(std::string_view text, std::string_view query) {
    // Words are the runs between white space.
    const char* end = query.data() + query.size();
    const char* p = query.data();
    while (p < end) {
        while (p < end && g_unichar_isspace(g_utf8_get_char(p))) p = g_utf8_next_char(p);
        const char* start = p;
        while (p < end && !g_unichar_isspace(g_utf8_get_char(p))) p = g_utf8_next_char(p);
        if (p > start && text.find(std::string_view(start, p - start)) == std::string_view::npos)
            return false;
    }
    return true;
}

Search::Search(std::vector<Ref<GtkWidget>> head, GtkWidget* list)
    : head_(std::move(head)), field_(Ref<GtkWidget>::share(gtk_search_entry_new())), list_(list) {
    g_object_add_weak_pointer(G_OBJECT(list_), reinterpret_cast<gpointer*>(&list_));
}

Search::~Search() {
    if (list_) g_object_remove_weak_pointer(G_OBJECT(list_), reinterpret_cast<gpointer*>(&list_));
    if (no_results_)
        g_object_remove_weak_pointer(G_OBJECT(no_results_),
                                     reinterpret_cast<gpointer*>(&no_results_));
}

void Search::show_no_results(bool show) {
    if (!no_results_) {
        if (!show || !list_) return;
        no_results_ = adw_status_page_new();
        adw_status_page_set_title(ADW_STATUS_PAGE(no_results_), _("No Results"));
        adw_status_page_set_icon_name(ADW_STATUS_PAGE(no_results_), "edit-find-symbolic");
        gtk_widget_set_vexpand(no_results_, true);
        g_object_add_weak_pointer(G_OBJECT(no_results_), reinterpret_cast<gpointer*>(&no_results_));
        gtk_box_append(GTK_BOX(list_), no_results_);
    }
    gtk_widget_set_visible(no_results_, show);
}

void Search::insert(std::size_t at, Entry entry) {
    entries_.insert(entries_.begin() + long(at), std::move(entry));
    filter();
}

void Search::filter() {
    std::string q = query(gtk_editable_get_text(GTK_EDITABLE(field_.get())));
    for (auto& w : head_) gtk_widget_set_visible(w.get(), q.empty());
    for (auto& e : entries_) gtk_widget_set_visible(e.row.get(), matches(e.search_text, q));
    for (auto& e : entries_) {
        bool any = false;
        for (auto& other : entries_)
            any = any ||
                  (other.list.get() == e.list.get() && gtk_widget_get_visible(other.row.get()));
        gtk_widget_set_visible(e.list.get(), any);
    }
    bool found = false;
    for (auto& e : entries_) found = found || gtk_widget_get_visible(e.row.get());
    show_no_results(!found);
}

void Search::open_first() {
    for (auto& e : entries_) {
        if (!gtk_widget_get_visible(e.row.get()) || !gtk_widget_get_visible(e.list.get())) continue;
        if (adw_action_row_get_activatable_widget(ADW_ACTION_ROW(e.row.get())))
            gtk_widget_grab_focus(e.row.get());
        else
            g_signal_emit_by_name(e.row.get(), "activated");
        return;
    }
}

GtkWidget* with_search_bar(GtkWidget* content, const std::shared_ptr<Search>& search) {
    GtkWidget* field = search->field();
    g_object_set(field, "placeholder-text", _("Search"), nullptr);
    gtk_widget_add_css_class(field, "search-pill");
    GtkWidget* bar = adw_clamp_new();
    adw_clamp_set_maximum_size(ADW_CLAMP(bar), 600);
    gtk_widget_set_valign(bar, GTK_ALIGN_END);
    gtk_widget_add_css_class(bar, "search-bar");
    adw_clamp_set_child(ADW_CLAMP(bar), field);
    gtk_accessible_update_property(GTK_ACCESSIBLE(field), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   _("Search settings"), -1);
    connect(field, "search-changed", [search](GtkSearchEntry*) { search->filter(); });
    // Enter may come before the search's own short delay has run out.
    connect(field, "activate", [search](GtkSearchEntry*) {
        search->filter();
        search->open_first();
    });

    GtkWidget* overlay = gtk_overlay_new();
    gtk_overlay_set_child(GTK_OVERLAY(overlay), content);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), bar);

    connect(overlay, "map", [field](GtkWidget* o) {
        gtk_search_entry_set_key_capture_widget(GTK_SEARCH_ENTRY(field),
                                                GTK_WIDGET(gtk_widget_get_root(o)));
    });
    connect(overlay, "unmap", [field](GtkWidget*) {
        gtk_search_entry_set_key_capture_widget(GTK_SEARCH_ENTRY(field), nullptr);
    });
    GtkEventController* keys = gtk_shortcut_controller_new();
    gtk_shortcut_controller_set_scope(GTK_SHORTCUT_CONTROLLER(keys), GTK_SHORTCUT_SCOPE_GLOBAL);
    gtk_shortcut_controller_add_shortcut(
        GTK_SHORTCUT_CONTROLLER(keys),
        gtk_shortcut_new(gtk_shortcut_trigger_parse_string("<Control>f"),
                         gtk_callback_action_new(
                             [](GtkWidget* o, GVariant*, gpointer entry) -> gboolean {
                                 if (!gtk_widget_get_mapped(o)) return false;
                                 return gtk_widget_grab_focus(GTK_WIDGET(entry));
                             },
                             field, nullptr)));
    gtk_widget_add_controller(overlay, keys);
    return overlay;
}

} // namespace settings::list

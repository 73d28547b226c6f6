// Looking into page bodies built in-process: widgets by type, and the title
// and value texts of their rows.
#pragma once

#include "gobj.hpp"
#include "main_loop.hpp"

#include <adwaita.h>
#include <gtk/gtk.h>

#include <string>
#include <utility>
#include <vector>

namespace settings::test {

// Every descendant of `root` (itself included) of `type`, depth first.
inline void collect(GtkWidget* root, GType type, std::vector<GtkWidget*>& out) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(root, type)) out.push_back(root);
    for (GtkWidget* c = gtk_widget_get_first_child(root); c; c = gtk_widget_get_next_sibling(c))
        collect(c, type, out);
}

inline std::vector<GtkWidget*> find(GtkWidget* root, GType type) {
    std::vector<GtkWidget*> out;
    collect(root, type, out);
    return out;
}

inline std::string title(GtkWidget* row) {
    return adw_preferences_row_get_title(ADW_PREFERENCES_ROW(row));
}

// The suffix label of a title-and-value row; empty when there is none.
inline std::string value(GtkWidget* row) {
    for (GtkWidget* label : find(row, GTK_TYPE_LABEL))
        if (gtk_widget_has_css_class(label, "dim-label"))
            return gtk_label_get_text(GTK_LABEL(label));
    return {};
}

using Rows = std::vector<std::pair<std::string, std::string>>;

// Title and value of every action row under `root`, in order.
inline Rows rows(GtkWidget* root) {
    Rows out;
    for (GtkWidget* row : find(root, ADW_TYPE_ACTION_ROW)) out.emplace_back(title(row), value(row));
    return out;
}

// Owns a freshly built page body for the length of a test.
class Body {
  public:
    explicit Body(GtkWidget* w) : w_(GTK_WIDGET(g_object_ref_sink(w))) {}
    Body(const Body&) = delete;
    Body& operator=(const Body&) = delete;
    ~Body() { g_object_unref(w_); }
    GtkWidget* get() const { return w_; }
    std::vector<GtkWidget*> find(GType type) const { return test::find(w_, type); }
    Rows rows() const { return test::rows(w_); }

  private:
    GtkWidget* w_;
};

// Lets pending main-loop work (file dialogs, idle callbacks) run until `done`.
template <typename F>
bool spin_until(F done, int seconds = 20) {
    return tamsel::test::iterate_until(done, seconds * 1000);
}

} // namespace settings::test

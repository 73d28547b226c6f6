#include "app.hpp"
#include "compose.hpp"
#include "i18n.hpp"

namespace ui {

using tamsel::Ref;

namespace {

GtkListItemFactory* bubble_factory(std::weak_ptr<Ui> weak) {
    GtkListItemFactory* factory = gtk_signal_list_item_factory_new();
    tamsel::connect(factory, "setup", [](GtkSignalListItemFactory*, GObject* object) {
        GtkWidget* bubble = gtk_label_new(nullptr);
        gtk_label_set_wrap(GTK_LABEL(bubble), TRUE);
        gtk_label_set_wrap_mode(GTK_LABEL(bubble), PANGO_WRAP_WORD_CHAR);
        gtk_label_set_max_width_chars(GTK_LABEL(bubble), 28);
        gtk_label_set_xalign(GTK_LABEL(bubble), 0);
        gtk_label_set_selectable(GTK_LABEL(bubble), TRUE);
        // The text can be selected with the pointer, but Tab goes from the
        // list to the entry, not through every bubble.
        gtk_widget_set_focusable(bubble, FALSE);
        gtk_widget_add_css_class(bubble, "bubble");
        gtk_widget_set_margin_top(bubble, 3);
        gtk_widget_set_margin_bottom(bubble, 3);
        // A list row is as high as its label is at the row's whole width,
        // and an aligned label then takes the width that fits that height:
        // one long line on a wide window, whatever its maximum. The clamp
        // keeps the bubble to the width of its longest line.
        static const int widest = [bubble] {
            gtk_label_set_text(GTK_LABEL(bubble), std::string(200, 'm').c_str());
            int natural = 0;
            gtk_widget_measure(bubble, GTK_ORIENTATION_HORIZONTAL, -1, nullptr, &natural, nullptr,
                               nullptr);
            gtk_label_set_text(GTK_LABEL(bubble), "");
            return natural;
        }();
        GtkWidget* fit = adw_clamp_new();
        adw_clamp_set_unit(ADW_CLAMP(fit), ADW_LENGTH_UNIT_PX);
        adw_clamp_set_maximum_size(ADW_CLAMP(fit), widest);
        adw_clamp_set_tightening_threshold(ADW_CLAMP(fit), widest);
        adw_clamp_set_child(ADW_CLAMP(fit), bubble);
        GtkListItem* item = GTK_LIST_ITEM(object);
        gtk_list_item_set_child(item, fit);
        gtk_list_item_set_activatable(item, FALSE);
        gtk_list_item_set_selectable(item, FALSE);
        gtk_list_item_set_focusable(item, FALSE);
    });
    tamsel::connect(factory, "bind", [weak](GtkSignalListItemFactory*, GObject* object) {
        auto ui = weak.lock();
        GtkListItem* item = GTK_LIST_ITEM(object);
        if (!ui) return;
        const Message m = ui->messages.at(position(gtk_list_item_get_item(item)));
        GtkWidget* fit = gtk_list_item_get_child(item);
        GtkWidget* bubble = adw_clamp_get_child(ADW_CLAMP(fit));
        gtk_widget_set_halign(fit, m.incoming ? GTK_ALIGN_START : GTK_ALIGN_END);
        gtk_label_set_text(GTK_LABEL(bubble), m.text.c_str());
        gtk_widget_remove_css_class(bubble, m.incoming ? "out" : "in");
        gtk_widget_add_css_class(bubble, m.incoming ? "in" : "out");
        gtk_widget_set_halign(bubble, m.incoming ? GTK_ALIGN_START : GTK_ALIGN_END);
        gtk_widget_set_tooltip_text(bubble, short_time(m.time).c_str());
        gtk_list_item_set_accessible_label(item, bubble_label(m).c_str());
    });
    return factory;
}

// Once the list knows its new length: the newest bubble in view.
void scroll_to_newest(const Open& open) {
    tamsel::add_idle([view = open.view, bubbles = open.bubbles] {
        guint n = g_list_model_get_n_items(G_LIST_MODEL(bubbles.get()));
        if (n > 0) gtk_list_view_scroll_to(view.get(), n - 1, GTK_LIST_SCROLL_NONE, nullptr);
        return false;
    });
}

} // namespace

std::string bubble_label(const Message& m) {
    std::string when = short_time(m.time);
    // TRANSLATORS: a bubble as a screen reader says it: "Received 14:05: text".
    return std::string(m.incoming ? _("Received") : _("Sent")) + (when.empty() ? "" : " " + when) +
           ": " + m.text;
}

void fill_thread(const std::shared_ptr<Ui>& ui) {
    if (!ui->open) return;
    auto found = ui->threads.find(ui->open->number);
    set_items(ui->open->bubbles.get(),
              found == ui->threads.end() ? std::vector<guint>{} : found->second);
    scroll_to_newest(*ui->open);
}

void add_to_thread(Ui& ui, const std::vector<guint>& added) {
    if (!ui.open) return;
    bool grew = false;
    for (guint p : added)
        if (ui.messages.number(p) == ui.open->number) {
            append_item(ui.open->bubbles.get(), p);
            grew = true;
        }
    if (grew) scroll_to_newest(*ui.open);
}

void open_thread(const std::shared_ptr<Ui>& ui, const std::string& number) {
    // Beside the list the open conversation's row can be chosen again: its
    // page stays as it is, with what is being written or sent.
    if (ui->open && ui->open->number == number) {
        adw_navigation_split_view_set_show_content(ui->split.get(), TRUE);
        return;
    }
    auto bubbles = tamsel::Ref<GListStore>::adopt(g_list_store_new(item_type()));
    GtkSelectionModel* selection =
        GTK_SELECTION_MODEL(gtk_no_selection_new(G_LIST_MODEL(g_object_ref(bubbles.get()))));
    GtkWidget* view = gtk_list_view_new(selection, bubble_factory(ui));
    gtk_widget_add_css_class(view, "thread");
    // The bubbles sit on the window's own background, as in a plain box.
    gtk_widget_add_css_class(view, "navigation-sidebar");
    gtk_widget_set_margin_start(view, 12);
    gtk_widget_set_margin_end(view, 12);
    // A short conversation sits at the bottom, next to the entry.
    gtk_widget_set_valign(view, GTK_ALIGN_END);
    gtk_accessible_update_property(GTK_ACCESSIBLE(view), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   tamsel::fill(_("Conversation with %s"), number).c_str(), -1);

    GtkWidget* scroller = scrolled(view);

    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_placeholder_text(GTK_ENTRY(entry), _(MESSAGE_HINT));
    gtk_widget_set_hexpand(entry, TRUE);
    gtk_accessible_update_property(GTK_ACCESSIBLE(entry), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   _("Message"), -1);

    GtkWidget* button = gtk_button_new_from_icon_name("go-up-symbolic");
    gtk_widget_add_css_class(button, "circular");
    gtk_widget_add_css_class(button, "suggested-action");
    gtk_widget_set_tooltip_text(button, _("Send"));
    gtk_accessible_update_property(GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_PROPERTY_LABEL, _("Send"),
                                   -1);

    GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_widget_set_margin_top(bar, 6);
    gtk_widget_set_margin_bottom(bar, 6);
    gtk_widget_set_margin_start(bar, 12);
    gtk_widget_set_margin_end(bar, 12);
    gtk_box_append(GTK_BOX(bar), entry);
    gtk_box_append(GTK_BOX(bar), button);

    // Failures of sending show here at once, while the text stays in the entry.
    GtkWidget* status = gtk_label_new(nullptr);
    gtk_label_set_wrap(GTK_LABEL(status), TRUE);
    gtk_label_set_wrap_mode(GTK_LABEL(status), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_xalign(GTK_LABEL(status), 0);
    gtk_widget_add_css_class(status, "error");
    gtk_widget_add_css_class(status, "caption");
    gtk_widget_set_margin_start(status, 18);
    gtk_widget_set_margin_end(status, 18);
    gtk_widget_set_margin_bottom(status, 6);
    gtk_widget_set_visible(status, FALSE);
    gtk_widget_set_name(status, "send-status");

    GtkWidget* bottom = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_append(GTK_BOX(bottom), bar);
    gtk_box_append(GTK_BOX(bottom), status);

    // On a wide window the thread keeps a readable width.
    GtkWidget* clamp = adw_clamp_new();
    adw_clamp_set_maximum_size(ADW_CLAMP(clamp), 720);
    adw_clamp_set_child(ADW_CLAMP(clamp), scroller);
    GtkWidget* bottom_clamp = adw_clamp_new();
    adw_clamp_set_maximum_size(ADW_CLAMP(bottom_clamp), 720);
    adw_clamp_set_child(ADW_CLAMP(bottom_clamp), bottom);

    GtkWidget* toolbar = adw_toolbar_view_new();
    adw_toolbar_view_add_top_bar(ADW_TOOLBAR_VIEW(toolbar), adw_header_bar_new());
    adw_toolbar_view_set_content(ADW_TOOLBAR_VIEW(toolbar), clamp);
    adw_toolbar_view_add_bottom_bar(ADW_TOOLBAR_VIEW(toolbar), bottom_clamp);

    AdwNavigationPage* page = adw_navigation_page_new(toolbar, number.c_str());

    tamsel::connect(entry, "activate", [ui, number](GtkEntry* e) { send(ui, number, e); });
    tamsel::connect(button, "clicked", [ui, number, entry = GTK_ENTRY(entry)](GtkButton*) {
        send(ui, number, entry);
    });

    show_page(ui, page);
    ui->open = Open{number, bubbles, Ref<GtkListView>::share(GTK_LIST_VIEW(view))};
    fill_thread(ui);
    gtk_widget_grab_focus(entry);
}

} // namespace ui

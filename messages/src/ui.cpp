#include "ui.hpp"

#include <utility>

#include "compose.hpp"

#include <algorithm>
#include <unordered_map>

namespace ui {

using tamsel::Ref;

const char* const STYLE = "\n"
                          ".bubble { padding: 8px 12px; border-radius: 18px; }\n"
                          ".bubble.in { background: alpha(@window_fg_color, 0.12); }\n"
                          ".bubble.out { background: #0a84ff; color: white; }\n"
                          ".preview { font-size: 13px; }\n"
                          ".stamp { font-size: 11px; }\n";

namespace {

void clear_box(GtkBox* box) {
    while (GtkWidget* child = gtk_widget_get_first_child(GTK_WIDGET(box)))
        gtk_box_remove(box, child);
}

} // namespace

std::string short_time(const std::string& stamp) {
    size_t space = stamp.find(' ');
    if (space == std::string::npos) return stamp;
    std::string date = stamp.substr(0, space);
    GDateTime* now = g_date_time_new_now_local();
    tamsel::GStr today(now ? g_date_time_format(now, "%Y-%m-%d") : nullptr);
    if (now) g_date_time_unref(now);
    if (date == today.str()) return stamp.substr(space + 1);
    size_t first = date.find('-');
    size_t second = first == std::string::npos ? first : date.find('-', first + 1);
    if (second == std::string::npos || date.find('-', second + 1) != std::string::npos) return date;
    return date.substr(second + 1) + "/" + date.substr(first + 1, second - first - 1);
}

std::vector<size_t> conversations(const std::vector<Message>& messages) {
    std::unordered_map<std::string_view, size_t> last;
    for (size_t i = 0; i < messages.size(); ++i)
        last[messages[i].number] = i;
    std::vector<size_t> order;
    order.reserve(last.size());
    for (const auto& [number, i] : last)
        order.push_back(i);
    std::sort(order.rbegin(), order.rend());
    return order;
}

void fill_list(const std::shared_ptr<Ui>& ui) {
    GtkListBox* list = ui->list.get();
    gtk_list_box_remove_all(list);
    std::vector<size_t> order = conversations(ui->messages);

    if (order.empty()) {
        GtkWidget* empty = adw_status_page_new();
        g_object_set(empty, "icon-name", "mail-unread-symbolic", "title", "No Messages",
                     "description", "Messages you send and receive show up here", "vexpand", TRUE,
                     nullptr);
        gtk_list_box_append(list, empty);
        // The list wraps it in a row; that row leads nowhere.
        GtkListBoxRow* row = GTK_LIST_BOX_ROW(gtk_widget_get_parent(empty));
        gtk_list_box_row_set_activatable(row, FALSE);
        gtk_list_box_row_set_selectable(row, FALSE);
        return;
    }

    for (size_t i : order) {
        const Message& m = ui->messages[i];
        std::string subtitle = m.text;
        std::replace(subtitle.begin(), subtitle.end(), '\n', ' ');
        GtkWidget* row = adw_action_row_new();
        // Numbers and texts come from outside and are shown as they are, not
        // as markup. Set apart: the labels follow "title" before "use-markup"
        // when both change in one go.
        adw_preferences_row_set_use_markup(ADW_PREFERENCES_ROW(row), FALSE);
        g_object_set(row, "title", m.number.c_str(), "subtitle", subtitle.c_str(), "subtitle-lines",
                     2, "activatable", TRUE, nullptr);
        GtkWidget* stamp = gtk_label_new(short_time(m.time).c_str());
        gtk_widget_add_css_class(stamp, "dim-label");
        gtk_widget_add_css_class(stamp, "stamp");
        adw_action_row_add_suffix(ADW_ACTION_ROW(row), stamp);
        tamsel::connect(row, "activated",
                        [ui, number = m.number](AdwActionRow*) { open_thread(ui, number); });
        gtk_list_box_append(list, row);
    }
}

void fill_thread(const std::vector<Message>& messages, const std::string& number, GtkBox* box,
                 GtkScrolledWindow* scroller) {
    clear_box(box);
    for (const Message& m : messages) {
        if (m.number != number) continue;
        GtkWidget* bubble = gtk_label_new(m.text.c_str());
        gtk_label_set_wrap(GTK_LABEL(bubble), TRUE);
        gtk_label_set_wrap_mode(GTK_LABEL(bubble), PANGO_WRAP_WORD_CHAR);
        gtk_label_set_max_width_chars(GTK_LABEL(bubble), 28);
        gtk_label_set_xalign(GTK_LABEL(bubble), 0);
        gtk_label_set_selectable(GTK_LABEL(bubble), TRUE);
        gtk_widget_add_css_class(bubble, "bubble");
        gtk_widget_add_css_class(bubble, m.incoming ? "in" : "out");
        gtk_widget_set_halign(bubble, m.incoming ? GTK_ALIGN_START : GTK_ALIGN_END);
        gtk_widget_set_tooltip_text(bubble, short_time(m.time).c_str());
        gtk_box_append(box, bubble);
    }
    // Scroll to the newest bubble once the layout knows the new height.
    tamsel::add_idle([scroller = Ref<GtkScrolledWindow>::share(scroller)] {
        GtkAdjustment* adj = gtk_scrolled_window_get_vadjustment(scroller.get());
        gtk_adjustment_set_value(adj, gtk_adjustment_get_upper(adj));
        return false;
    });
}

void reload(const std::shared_ptr<Ui>& ui) {
    ui->messages = modem::messages::all();
    fill_list(ui);
    if (ui->open)
        fill_thread(ui->messages, ui->open->number, ui->open->box.get(), ui->open->scroller.get());
}

void open_thread(const std::shared_ptr<Ui>& ui, const std::string& number) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_widget_set_margin_top(box, 12);
    gtk_widget_set_margin_bottom(box, 12);
    gtk_widget_set_margin_start(box, 12);
    gtk_widget_set_margin_end(box, 12);
    gtk_widget_set_valign(box, GTK_ALIGN_END);

    GtkWidget* scroller = gtk_scrolled_window_new();
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), box);
    gtk_widget_set_vexpand(scroller, TRUE);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER,
                                   GTK_POLICY_AUTOMATIC);

    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_placeholder_text(GTK_ENTRY(entry), MESSAGE_HINT);
    gtk_widget_set_hexpand(entry, TRUE);

    GtkWidget* button = gtk_button_new_from_icon_name("go-up-symbolic");
    gtk_accessible_update_property(GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_PROPERTY_LABEL, "Send", -1);
    gtk_widget_add_css_class(button, "circular");
    gtk_widget_add_css_class(button, "suggested-action");

    GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_widget_set_margin_top(bar, 6);
    gtk_widget_set_margin_bottom(bar, 6);
    gtk_widget_set_margin_start(bar, 12);
    gtk_widget_set_margin_end(bar, 12);
    gtk_box_append(GTK_BOX(bar), entry);
    gtk_box_append(GTK_BOX(bar), button);

    GtkWidget* view = adw_toolbar_view_new();
    adw_toolbar_view_add_top_bar(ADW_TOOLBAR_VIEW(view), adw_header_bar_new());
    adw_toolbar_view_set_content(ADW_TOOLBAR_VIEW(view), scroller);
    adw_toolbar_view_add_bottom_bar(ADW_TOOLBAR_VIEW(view), bar);

    AdwNavigationPage* page = adw_navigation_page_new(view, number.c_str());

    tamsel::connect(entry, "activate", [ui, number](GtkEntry* e) { send(ui, number, e); });
    tamsel::connect(button, "clicked", [ui, number, entry = GTK_ENTRY(entry)](GtkButton*) {
        send(ui, number, entry);
    });

    fill_thread(ui->messages, number, GTK_BOX(box), GTK_SCROLLED_WINDOW(scroller));
    ui->open = Open{number, Ref<GtkBox>::share(GTK_BOX(box)),
                    Ref<GtkScrolledWindow>::share(GTK_SCROLLED_WINDOW(scroller))};
    adw_navigation_view_push(ui->nav.get(), page);
    gtk_widget_grab_focus(entry);
    // Pushing hands the focus to the page's first focusable child on the way,
    // a bubble, which selects all of its text on focus.
    for (GtkWidget* c = gtk_widget_get_first_child(box); c; c = gtk_widget_get_next_sibling(c))
        gtk_label_select_region(GTK_LABEL(c), 0, 0);
}

// How long store events gather before the window is redrawn for them.
constexpr guint RELOAD_DELAY_MS = 50;

std::shared_ptr<Ui> build(AdwApplication* app) {
    auto ui = std::make_shared<Ui>();

    GtkWidget* list = gtk_list_box_new();
    gtk_widget_add_css_class(list, "navigation-sidebar");
    gtk_list_box_set_selection_mode(GTK_LIST_BOX(list), GTK_SELECTION_NONE);
    gtk_list_box_set_activate_on_single_click(GTK_LIST_BOX(list), TRUE);

    GtkWidget* scroller = gtk_scrolled_window_new();
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), list);
    gtk_widget_set_vexpand(scroller, TRUE);

    GtkWidget* compose = gtk_button_new_from_icon_name("document-edit-symbolic");
    gtk_widget_set_tooltip_text(compose, "New message");
    tamsel::connect(compose, "clicked", [ui](GtkButton*) { open_new(ui); });
    GtkWidget* header = adw_header_bar_new();
    adw_header_bar_pack_end(ADW_HEADER_BAR(header), compose);

    GtkWidget* view = adw_toolbar_view_new();
    adw_toolbar_view_add_top_bar(ADW_TOOLBAR_VIEW(view), header);
    adw_toolbar_view_set_content(ADW_TOOLBAR_VIEW(view), scroller);

    AdwNavigationPage* root = adw_navigation_page_new_with_tag(view, "Messages", "list");
    GtkWidget* nav = adw_navigation_view_new();
    adw_navigation_view_add(ADW_NAVIGATION_VIEW(nav), root);
    tamsel::connect(nav, "popped",
                    [ui](AdwNavigationView*, AdwNavigationPage*) { ui->open.reset(); });

    ui->nav = Ref<AdwNavigationView>::share(ADW_NAVIGATION_VIEW(nav));
    ui->list = Ref<GtkListBox>::share(GTK_LIST_BOX(list));

    GtkWidget* window = adw_application_window_new(GTK_APPLICATION(app));
    g_object_set(window, "title", "Messages", "default-width", 360, "default-height", 720, nullptr);
    // The watch holds the state and the state holds the watch; a closed
    // window ends both.
    tamsel::connect(window, "destroy", [ui](GtkWidget*) {
        ui->monitor = {};
        if (ui->reload_source) g_source_remove(std::exchange(ui->reload_source, 0));
        ui->open.reset();
    });
    adw_application_window_set_content(ADW_APPLICATION_WINDOW(window), nav);
    gtk_window_present(GTK_WINDOW(window));

    reload(ui);
    // A writer appending record after record sends one event each; redrawing
    // for every one would keep the window from ever drawing or taking input.
    // Events within a short while share one reload.
    ui->monitor = modem::messages::watch([ui] {
        if (ui->reload_source) return;
        ui->reload_source = tamsel::add_timeout(RELOAD_DELAY_MS, [ui] {
            ui->reload_source = 0;
            reload(ui);
            return false;
        });
    });
    return ui;
}

tamsel::Ref<AdwApplication> application() {
    auto app = Ref<AdwApplication>::adopt(
        adw_application_new("org.tamsel.Messages", G_APPLICATION_DEFAULT_FLAGS));
    tamsel::connect(app.get(), "startup", [](GApplication*) {
        auto css = Ref<GtkCssProvider>::adopt(gtk_css_provider_new());
        gtk_css_provider_load_from_string(css.get(), STYLE);
        gtk_style_context_add_provider_for_display(gdk_display_get_default(),
                                                   GTK_STYLE_PROVIDER(css.get()),
                                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    });
    tamsel::connect(app.get(), "activate", [](GApplication* app) {
        if (GtkWindow* window = gtk_application_get_active_window(GTK_APPLICATION(app)))
            gtk_window_present(window);
        else
            build(ADW_APPLICATION(app));
    });
    return app;
}

} // namespace ui

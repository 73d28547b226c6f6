#include "ui.hpp"

#include <utility>

#include "compose.hpp"
#include "i18n.hpp"

#include <algorithm>
#include <iterator>
#include <unordered_map>

namespace ui {

using tamsel::Ref;

const char* const STYLE = "\n"
                          ".bubble { padding: 8px 12px; border-radius: 18px; }\n"
                          ".bubble.in { background: alpha(@window_fg_color, 0.12); }\n"
                          ".bubble.out { background: #0a84ff; color: white; }\n"
                          ".preview { font-size: 13px; }\n"
                          ".stamp { font-size: 11px; }\n";

// One item of the lists: a position in the store.
struct _MessagesItem {
    GObject parent_instance;
    guint position;
};
G_DECLARE_FINAL_TYPE(MessagesItem, messages_item, MESSAGES, ITEM, GObject)
G_DEFINE_FINAL_TYPE(MessagesItem, messages_item, G_TYPE_OBJECT)
void messages_item_class_init(MessagesItemClass*) {}
void messages_item_init(MessagesItem*) {}

namespace {

gpointer new_item(guint position) {
    auto* item = static_cast<MessagesItem*>(g_object_new(messages_item_get_type(), nullptr));
    item->position = position;
    return item;
}

// Replaces the whole content of `store` by one item per position, in one
// change, so a list of any length is redrawn once.
void set_items(GListStore* store, const std::vector<guint>& positions) {
    std::vector<gpointer> items;
    items.reserve(positions.size());
    for (guint p : positions)
        items.push_back(new_item(p));
    g_list_store_splice(store, 0, g_list_model_get_n_items(G_LIST_MODEL(store)), items.data(),
                        items.size());
    for (gpointer item : items)
        g_object_unref(item);
}

void append_item(GListStore* store, guint position) {
    gpointer item = new_item(position);
    g_list_store_append(store, item);
    g_object_unref(item);
}

GtkListItem* list_item(GObject* object) { return GTK_LIST_ITEM(object); }

// Rows of the conversation list: the number, the last text, its time.
struct ConversationRow {
    GtkWidget* title;
    GtkWidget* subtitle;
    GtkWidget* stamp;
};

GtkListItemFactory* conversation_factory(std::weak_ptr<Ui> weak) {
    GtkListItemFactory* factory = gtk_signal_list_item_factory_new();
    tamsel::connect(factory, "setup", [](GtkSignalListItemFactory*, GObject* object) {
        // Inscriptions rather than labels: they cost little to lay out, which
        // counts when a list first fills many rows at once.
        GtkWidget* title = gtk_inscription_new(nullptr);
        gtk_inscription_set_text_overflow(GTK_INSCRIPTION(title),
                                          GTK_INSCRIPTION_OVERFLOW_ELLIPSIZE_END);
        gtk_widget_add_css_class(title, "title");
        gtk_widget_add_css_class(title, "heading");
        GtkWidget* subtitle = gtk_inscription_new(nullptr);
        gtk_inscription_set_min_lines(GTK_INSCRIPTION(subtitle), 1);
        gtk_inscription_set_nat_lines(GTK_INSCRIPTION(subtitle), 2);
        gtk_inscription_set_wrap_mode(GTK_INSCRIPTION(subtitle), PANGO_WRAP_WORD_CHAR);
        gtk_inscription_set_text_overflow(GTK_INSCRIPTION(subtitle),
                                          GTK_INSCRIPTION_OVERFLOW_ELLIPSIZE_END);
        gtk_widget_add_css_class(subtitle, "subtitle");
        gtk_widget_add_css_class(subtitle, "dim-label");
        GtkWidget* text = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
        gtk_widget_set_hexpand(text, TRUE);
        gtk_box_append(GTK_BOX(text), title);
        gtk_box_append(GTK_BOX(text), subtitle);
        GtkWidget* stamp = gtk_inscription_new(nullptr);
        gtk_inscription_set_min_chars(GTK_INSCRIPTION(stamp), 5);
        gtk_inscription_set_nat_chars(GTK_INSCRIPTION(stamp), 5);
        gtk_inscription_set_xalign(GTK_INSCRIPTION(stamp), 1);
        gtk_widget_add_css_class(stamp, "dim-label");
        gtk_widget_add_css_class(stamp, "stamp");
        gtk_widget_set_valign(stamp, GTK_ALIGN_START);
        GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
        gtk_widget_add_css_class(row, "conversation");
        gtk_widget_set_margin_top(row, 8);
        gtk_widget_set_margin_bottom(row, 8);
        gtk_widget_set_margin_start(row, 6);
        gtk_widget_set_margin_end(row, 6);
        gtk_box_append(GTK_BOX(row), text);
        gtk_box_append(GTK_BOX(row), stamp);
        gtk_list_item_set_child(list_item(object), row);
    });
    tamsel::connect(factory, "bind", [weak](GtkSignalListItemFactory*, GObject* object) {
        auto ui = weak.lock();
        GtkListItem* item = list_item(object);
        if (!ui) return;
        const Message m = ui->messages.at(position(gtk_list_item_get_item(item)));
        GtkWidget* row = gtk_list_item_get_child(item);
        GtkWidget* text = gtk_widget_get_first_child(row);
        GtkWidget* title = gtk_widget_get_first_child(text);
        GtkWidget* subtitle = gtk_widget_get_next_sibling(title);
        GtkWidget* stamp = gtk_widget_get_next_sibling(text);
        std::string preview = m.text;
        std::replace(preview.begin(), preview.end(), '\n', ' ');
        std::string when = short_time(m.time);
        // Numbers and texts come from outside and are shown as they are,
        // never as markup.
        gtk_inscription_set_text(GTK_INSCRIPTION(title), m.number.c_str());
        gtk_inscription_set_text(GTK_INSCRIPTION(subtitle), preview.c_str());
        gtk_inscription_set_text(GTK_INSCRIPTION(stamp), when.c_str());
        std::string spoken = m.number + ", " + when + ", " + preview;
        gtk_list_item_set_accessible_label(item, spoken.c_str());
    });
    return factory;
}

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
        GtkListItem* item = list_item(object);
        gtk_list_item_set_child(item, fit);
        gtk_list_item_set_activatable(item, FALSE);
        gtk_list_item_set_selectable(item, FALSE);
        gtk_list_item_set_focusable(item, FALSE);
    });
    tamsel::connect(factory, "bind", [weak](GtkSignalListItemFactory*, GObject* object) {
        auto ui = weak.lock();
        GtkListItem* item = list_item(object);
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

void show_list_or_empty(const Ui& ui) {
    bool empty = g_list_model_get_n_items(G_LIST_MODEL(ui.conversations.get())) == 0;
    gtk_stack_set_visible_child_name(ui.list_stack.get(), empty ? "empty" : "list");
    // "No Messages" beside an empty page says it all.
    if (ui.unchosen) gtk_widget_set_visible(ui.unchosen.get(), !empty);
}

// Moves the conversation of the message at `position` to the top.
void raise_conversation(Ui& ui, guint position) {
    GListStore* store = ui.conversations.get();
    std::string_view number = ui.messages.number(position);
    guint n = g_list_model_get_n_items(G_LIST_MODEL(store));
    for (guint i = 0; i < n; ++i) {
        auto* item = static_cast<MessagesItem*>(g_list_model_get_item(G_LIST_MODEL(store), i));
        bool same = ui.messages.number(item->position) == number;
        g_object_unref(item);
        if (same) {
            g_list_store_remove(store, i);
            break;
        }
    }
    gpointer item = new_item(position);
    g_list_store_insert(store, 0, item);
    g_object_unref(item);
}

// More new messages than this at once and the list is rebuilt in one go
// instead of moved row by row.
constexpr size_t MOVE_LIMIT = 64;

} // namespace

guint position(gpointer item) { return MESSAGES_ITEM(item)->position; }

std::string readable_error(const std::string& error) {
    // "GDBus.Error:org.example.Name: text" as GDBus words a remote error.
    constexpr std::string_view prefix = "GDBus.Error:";
    if (!error.starts_with(prefix)) return error;
    size_t colon = error.find(": ", prefix.size());
    return colon == std::string::npos ? error : error.substr(colon + 2);
}

std::string bubble_label(const Message& m) {
    std::string when = short_time(m.time);
    // TRANSLATORS: a bubble as a screen reader says it: "Received 14:05: text".
    return std::string(m.incoming ? _("Received") : _("Sent")) + (when.empty() ? "" : " " + when) + ": " +
           m.text;
}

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

namespace {

template <typename Number>
std::vector<size_t> order_conversations(size_t count, Number number) {
    std::unordered_map<std::string_view, size_t> last;
    for (size_t i = 0; i < count; ++i)
        last[number(i)] = i;
    std::vector<size_t> order;
    order.reserve(last.size());
    for (const auto& [number, i] : last)
        order.push_back(i);
    std::sort(order.rbegin(), order.rend());
    return order;
}

} // namespace

std::vector<size_t> conversations(const std::vector<Message>& messages) {
    return order_conversations(messages.size(),
                               [&](size_t i) -> std::string_view { return messages[i].number; });
}

std::vector<size_t> conversations(const Records& messages) {
    return order_conversations(messages.size(), [&](size_t i) { return messages.number(i); });
}

std::string_view Records::line(size_t i) const {
    size_t start = starts_.at(i);
    size_t end = i + 1 < starts_.size() ? starts_[i + 1] : bytes_.size();
    return std::string_view(bytes_).substr(start, end - start - 1);
}

Message Records::at(size_t i) const { return modem::messages::parse(line(i)).value_or(Message{}); }

std::vector<Message> Records::all() const {
    std::vector<Message> out;
    out.reserve(size());
    for (size_t i = 0; i < size(); ++i)
        out.push_back(at(i));
    return out;
}

void Records::clear() {
    bytes_.clear();
    bytes_.shrink_to_fit();
    starts_.clear();
}

void Records::pop_back() {
    if (starts_.empty()) return;
    bytes_.resize(starts_.back());
    starts_.pop_back();
}

void Records::append(std::string_view lines) {
    size_t base = bytes_.size();
    if (bytes_.empty()) bytes_.reserve(lines.size());
    bytes_.append(lines);
    size_t at = base;
    modem::messages::each_record(lines, [&](std::string_view line) {
        starts_.push_back(static_cast<guint>(at));
        at += line.size() + 1;
    });
}

void fill_list(const std::shared_ptr<Ui>& ui) {
    std::vector<size_t> order = conversations(ui->messages);
    set_items(ui->conversations.get(), std::vector<guint>(order.begin(), order.end()));
    show_list_or_empty(*ui);
}

void fill_thread(const std::shared_ptr<Ui>& ui) {
    if (!ui->open) return;
    auto found = ui->threads.find(ui->open->number);
    set_items(ui->open->bubbles.get(), found == ui->threads.end() ? std::vector<guint>{} : found->second);
    scroll_to_newest(*ui->open);
}

void reload(const std::shared_ptr<Ui>& ui) {
    modem::messages::Follower::Change change = ui->follower.read();
    bool rebuild = change.reset || change.dropped > 0 ||
                   std::ranges::count(change.records, '\n') > static_cast<long>(MOVE_LIMIT);
    if (change.reset) {
        ui->messages.clear();
        ui->threads.clear();
    }
    for (size_t i = 0; i < change.dropped && !ui->messages.empty(); ++i) {
        auto thread = ui->threads.find(std::string(ui->messages.number(ui->messages.size() - 1)));
        if (thread != ui->threads.end()) {
            thread->second.pop_back();
            if (thread->second.empty()) ui->threads.erase(thread);
        }
        ui->messages.pop_back();
    }
    if (!rebuild && change.records.empty()) return;

    auto first = static_cast<guint>(ui->messages.size());
    ui->messages.append(change.records);
    std::vector<guint> added;
    std::string number;
    for (auto p = first; p < ui->messages.size(); ++p) {
        number = ui->messages.number(p);
        ui->threads[number].push_back(p);
        added.push_back(p);
    }

    if (rebuild) {
        fill_list(ui);
        fill_thread(ui);
        return;
    }
    for (guint p : added)
        raise_conversation(*ui, p);
    show_list_or_empty(*ui);
    if (ui->open) {
        bool grew = false;
        for (guint p : added)
            if (ui->messages.number(p) == ui->open->number) {
                append_item(ui->open->bubbles.get(), p);
                grew = true;
            }
        if (grew) scroll_to_newest(*ui->open);
    }
}

void open_thread(const std::shared_ptr<Ui>& ui, const std::string& number) {
    // Beside the list the open conversation's row can be chosen again: its
    // page stays as it is, with what is being written or sent.
    if (ui->open && ui->open->number == number) {
        adw_navigation_split_view_set_show_content(ui->split.get(), TRUE);
        return;
    }
    auto bubbles = tamsel::Ref<GListStore>::adopt(g_list_store_new(messages_item_get_type()));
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

    GtkWidget* scroller = gtk_scrolled_window_new();
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), view);
    gtk_widget_set_vexpand(scroller, TRUE);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER,
                                   GTK_POLICY_AUTOMATIC);

    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_placeholder_text(GTK_ENTRY(entry), _(MESSAGE_HINT));
    gtk_widget_set_hexpand(entry, TRUE);
    gtk_accessible_update_property(GTK_ACCESSIBLE(entry), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   _("Message"), -1);

    GtkWidget* button = gtk_button_new_from_icon_name("go-up-symbolic");
    gtk_widget_add_css_class(button, "circular");
    gtk_widget_add_css_class(button, "suggested-action");
    gtk_widget_set_tooltip_text(button, _("Send"));
    gtk_accessible_update_property(GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_PROPERTY_LABEL, _("Send"), -1);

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

void show_page(const std::shared_ptr<Ui>& ui, AdwNavigationPage* page) {
    // The thread on show, if any, goes with its page.
    ui->open.reset();
    adw_navigation_split_view_set_content(ui->split.get(), page);
    adw_navigation_split_view_set_show_content(ui->split.get(), TRUE);
}

void show_list(const std::shared_ptr<Ui>& ui) {
    adw_navigation_split_view_set_show_content(ui->split.get(), FALSE);
}

AdwNavigationPage* current_page(const Ui& ui) {
    AdwNavigationSplitView* split = ui.split.get();
    return adw_navigation_split_view_get_show_content(split)
               ? adw_navigation_split_view_get_content(split)
               : adw_navigation_split_view_get_sidebar(split);
}

// How long store events gather before the window is redrawn for them.
constexpr guint RELOAD_DELAY_MS = 50;

namespace {

// A window action, with its shortcut set on the application.
template <typename F>
void add_action(GtkWidget* window, const char* name, const char* accel, F f) {
    auto action = Ref<GSimpleAction>::adopt(g_simple_action_new(name, nullptr));
    tamsel::connect(action.get(), "activate", [f = std::move(f)](GSimpleAction*, GVariant*) { f(); });
    g_action_map_add_action(G_ACTION_MAP(window), G_ACTION(action.get()));
    const char* accels[] = {accel, nullptr};
    std::string detailed = std::string("win.") + name;
    gtk_application_set_accels_for_action(gtk_window_get_application(GTK_WINDOW(window)),
                                          detailed.c_str(), accels);
}

// Rows enough to fill the first screen of a tall phone.
constexpr guint FIRST_ROWS = 24;

// The list shows the first `rows` conversations.
void attach_model(Ui& ui, guint rows) {
    GtkListView* list = ui.list.get();
    if (auto* shown = gtk_list_view_get_model(list)) {
        auto* slice = GTK_SLICE_LIST_MODEL(gtk_no_selection_get_model(GTK_NO_SELECTION(shown)));
        gtk_slice_list_model_set_size(slice, rows);
        return;
    }
    GtkSliceListModel* slice =
        gtk_slice_list_model_new(G_LIST_MODEL(g_object_ref(ui.conversations.get())), 0, rows);
    auto selection = Ref<GtkNoSelection>::adopt(gtk_no_selection_new(G_LIST_MODEL(slice)));
    gtk_list_view_set_model(list, GTK_SELECTION_MODEL(selection.get()));
}

} // namespace

std::shared_ptr<Ui> build(AdwApplication* app) {
    auto ui = std::make_shared<Ui>();
    ui->conversations = Ref<GListStore>::adopt(g_list_store_new(messages_item_get_type()));

    GtkWidget* list = gtk_list_view_new(nullptr, conversation_factory(ui));
    gtk_widget_add_css_class(list, "navigation-sidebar");
    gtk_list_view_set_single_click_activate(GTK_LIST_VIEW(list), TRUE);
    gtk_accessible_update_property(GTK_ACCESSIBLE(list), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   _("Conversations"), -1);
    std::weak_ptr<Ui> weak = ui;
    tamsel::connect(list, "activate", [weak](GtkListView*, guint index) {
        auto ui = weak.lock();
        if (!ui) return;
        auto* item = g_list_model_get_item(G_LIST_MODEL(ui->conversations.get()), index);
        if (!item) return;
        std::string number(ui->messages.number(position(item)));
        g_object_unref(item);
        open_thread(ui, number);
    });

    GtkWidget* scroller = gtk_scrolled_window_new();
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), list);
    gtk_widget_set_vexpand(scroller, TRUE);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER,
                                   GTK_POLICY_AUTOMATIC);

    GtkWidget* empty = adw_status_page_new();
    g_object_set(empty, "icon-name", "mail-unread-symbolic", "title", _("No Messages"),
                 "description", _("Messages you send and receive show up here"), "vexpand", TRUE, nullptr);

    GtkWidget* stack = gtk_stack_new();
    gtk_stack_add_named(GTK_STACK(stack), scroller, "list");
    gtk_stack_add_named(GTK_STACK(stack), empty, "empty");
    gtk_stack_set_visible_child_name(GTK_STACK(stack), "empty");

    GtkWidget* compose = gtk_button_new_from_icon_name("document-edit-symbolic");
    gtk_widget_set_tooltip_text(compose, _("New message"));
    gtk_accessible_update_property(GTK_ACCESSIBLE(compose), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   _("New message"), -1);
    tamsel::connect(compose, "clicked", [ui](GtkButton*) { open_new(ui); });
    GtkWidget* header = adw_header_bar_new();
    adw_header_bar_pack_end(ADW_HEADER_BAR(header), compose);

    GtkWidget* view = adw_toolbar_view_new();
    adw_toolbar_view_add_top_bar(ADW_TOOLBAR_VIEW(view), header);
    adw_toolbar_view_set_content(ADW_TOOLBAR_VIEW(view), stack);

    AdwNavigationPage* root = adw_navigation_page_new_with_tag(view, _("Messages"), "list");

    // Beside the list on a wide window while no conversation is open.
    GtkWidget* unchosen = adw_status_page_new();
    g_object_set(unchosen, "icon-name", "mail-send-symbolic", "title", _("No Conversation Selected"),
                 "description", _("Choose a conversation, or write a new message"), "vexpand", TRUE,
                 nullptr);
    GtkWidget* unchosen_view = adw_toolbar_view_new();
    GtkWidget* unchosen_header = adw_header_bar_new();
    adw_header_bar_set_show_title(ADW_HEADER_BAR(unchosen_header), FALSE);
    adw_toolbar_view_add_top_bar(ADW_TOOLBAR_VIEW(unchosen_view), unchosen_header);
    adw_toolbar_view_set_content(ADW_TOOLBAR_VIEW(unchosen_view), unchosen);
    // Ours, so it lives on while another page takes its place.
    auto placeholder = Ref<AdwNavigationPage>::adopt(ADW_NAVIGATION_PAGE(g_object_ref_sink(
        adw_navigation_page_new_with_tag(unchosen_view, _("Messages"), "unchosen"))));

    GtkWidget* split = adw_navigation_split_view_new();
    adw_navigation_split_view_set_sidebar(ADW_NAVIGATION_SPLIT_VIEW(split), root);
    adw_navigation_split_view_set_content(ADW_NAVIGATION_SPLIT_VIEW(split), placeholder.get());
    adw_navigation_split_view_set_sidebar_width_fraction(ADW_NAVIGATION_SPLIT_VIEW(split), 0.35);
    adw_navigation_split_view_set_min_sidebar_width(ADW_NAVIGATION_SPLIT_VIEW(split), 260);
    adw_navigation_split_view_set_max_sidebar_width(ADW_NAVIGATION_SPLIT_VIEW(split), 380);
    // Back to the list (back button, Escape, gesture, show_list): no thread
    // is on screen any more, and the placeholder takes the page's place. On
    // a narrow window that waits until the page has slid away.
    auto unshow = [weak, placeholder](AdwNavigationSplitView* split) {
        if (adw_navigation_split_view_get_show_content(split)) return;
        if (auto ui = weak.lock()) ui->open.reset();
        AdwNavigationPage* page = adw_navigation_split_view_get_content(split);
        if (page == placeholder.get()) return;
        if (!adw_navigation_split_view_get_collapsed(split) ||
            !gtk_widget_get_mapped(GTK_WIDGET(page))) {
            adw_navigation_split_view_set_content(split, placeholder.get());
            return;
        }
        auto handler = std::make_shared<gulong>(0);
        auto hidden = [weak, placeholder, handler](AdwNavigationPage* page) {
            // Once; what the handler holds is taken along first.
            auto idle = [weak, placeholder, page = Ref<AdwNavigationPage>::share(page)] {
                auto ui = weak.lock();
                if (!ui) return false;
                AdwNavigationSplitView* split = ui->split.get();
                if (adw_navigation_split_view_get_content(split) == page.get() &&
                    !adw_navigation_split_view_get_show_content(split))
                    adw_navigation_split_view_set_content(split, placeholder.get());
                return false;
            };
            g_signal_handler_disconnect(page, std::exchange(*handler, 0));
            // Not from inside the navigation view's own handling of the page.
            tamsel::add_idle(std::move(idle));
        };
        *handler = tamsel::connect(page, "hidden", std::move(hidden));
    };
    tamsel::connect(split, "notify::show-content",
                    [unshow](AdwNavigationSplitView* split, GParamSpec*) { unshow(split); });
    tamsel::connect(split, "notify::collapsed",
                    [unshow](AdwNavigationSplitView* split, GParamSpec*) { unshow(split); });
    // Screen readers offer the split view's "back" as an action of the view
    // itself, and of the navigation view it puts the pages in when narrow:
    // both say whose pages they hold. That navigation view is made anew at
    // each change.
    auto name_views = [](AdwNavigationSplitView* split, GParamSpec*) {
        gtk_accessible_update_property(GTK_ACCESSIBLE(split), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                       _("Messages"), -1);
        GtkWidget* inner = gtk_widget_get_first_child(GTK_WIDGET(split));
        if (inner && ADW_IS_NAVIGATION_VIEW(inner))
            gtk_accessible_update_property(GTK_ACCESSIBLE(inner), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                           _("Messages"), -1);
    };
    name_views(ADW_NAVIGATION_SPLIT_VIEW(split), nullptr);
    tamsel::connect(split, "notify::collapsed", name_views);

    GtkWidget* toasts = adw_toast_overlay_new();
    adw_toast_overlay_set_child(ADW_TOAST_OVERLAY(toasts), split);

    ui->split = Ref<AdwNavigationSplitView>::share(ADW_NAVIGATION_SPLIT_VIEW(split));
    ui->unchosen = Ref<GtkWidget>::share(unchosen);
    ui->list = Ref<GtkListView>::share(GTK_LIST_VIEW(list));
    ui->list_stack = Ref<GtkStack>::share(GTK_STACK(stack));
    ui->toasts = Ref<AdwToastOverlay>::share(ADW_TOAST_OVERLAY(toasts));

    GtkWidget* window = adw_application_window_new(GTK_APPLICATION(app));
    g_object_set(window, "title", _("Messages"), "default-width", 360, "default-height", 720,
                 "width-request", 360, "height-request", 294, nullptr);
    // Narrower than this the list and the page do not both fit: one at a
    // time, the page pushed over the list. The window starts at a phone's
    // width, so it starts that way, and a wide window puts them side by side;
    // a phone's first frame then moves no pages around.
    adw_navigation_split_view_set_collapsed(ADW_NAVIGATION_SPLIT_VIEW(split), TRUE);
    AdwBreakpoint* wide = adw_breakpoint_new(adw_breakpoint_condition_parse("min-width: 600sp"));
    adw_breakpoint_add_setters(wide, G_OBJECT(split), "collapsed", FALSE, nullptr);
    adw_application_window_add_breakpoint(ADW_APPLICATION_WINDOW(window), wide);
    add_action(window, "new-message", "<Control>n", [weak] {
        if (auto ui = weak.lock()) open_new(ui);
    });
    add_action(window, "close", "<Control>w", [window] { gtk_window_close(GTK_WINDOW(window)); });
    add_action(window, "quit", "<Control>q",
               [window] { g_application_quit(G_APPLICATION(gtk_window_get_application(GTK_WINDOW(window)))); });
    // The watch holds the state and the state holds the watch; a closed
    // window ends both.
    tamsel::connect(window, "destroy", [ui](GtkWidget*) {
        ui->monitor = {};
        if (ui->reload_source) g_source_remove(std::exchange(ui->reload_source, 0));
        ui->open.reset();
    });
    adw_application_window_set_content(ADW_APPLICATION_WINDOW(window), toasts);
    gtk_window_present(GTK_WINDOW(window));

    // A list view makes rows for two hundred items as soon as it has them,
    // which would cost the first frame of a full store dearly. The list
    // starts with what fills a screen and is given the rest once that frame
    // is on screen.
    attach_model(*ui, FIRST_ROWS);
    if (GdkFrameClock* clock = gtk_widget_get_frame_clock(window)) {
        auto handler = std::make_shared<gulong>(0);
        *handler = tamsel::connect(clock, "after-paint", [weak, handler](GdkFrameClock* clock) {
            if (auto ui = weak.lock()) attach_model(*ui, G_MAXUINT);
            g_signal_handler_disconnect(clock, std::exchange(*handler, 0));
        });
    } else {
        attach_model(*ui, G_MAXUINT);
    }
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

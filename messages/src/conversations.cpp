#include "app.hpp"
#include "compose.hpp"
#include "i18n.hpp"

#include <algorithm>
#include <unordered_map>

namespace ui {

using tamsel::Ref;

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

GtkListItem* list_item(GObject* object) {
    return GTK_LIST_ITEM(object);
}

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

} // namespace

GType item_type() {
    return messages_item_get_type();
}

guint position(gpointer item) {
    return MESSAGES_ITEM(item)->position;
}

void set_items(GListStore* store, const std::vector<guint>& positions) {
    std::vector<gpointer> items;
    items.reserve(positions.size());
    for (guint p : positions) items.push_back(new_item(p));
    g_list_store_splice(store, 0, g_list_model_get_n_items(G_LIST_MODEL(store)), items.data(),
                        items.size());
    for (gpointer item : items) g_object_unref(item);
}

void append_item(GListStore* store, guint position) {
    gpointer item = new_item(position);
    g_list_store_append(store, item);
    g_object_unref(item);
}

std::string short_time(const std::string& stamp) {
    size_t space = stamp.find(' ');
    if (space == std::string::npos) return stamp;
    std::string date = stamp.substr(0, space);
    tamsel::DateTime now(g_date_time_new_now_local());
    tamsel::GStr today(now ? g_date_time_format(now.get(), "%Y-%m-%d") : nullptr);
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
    for (size_t i = 0; i < count; ++i) last[number(i)] = i;
    std::vector<size_t> order;
    order.reserve(last.size());
    for (const auto& [key, i] : last) order.push_back(i);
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

Message Records::at(size_t i) const {
    return modem::messages::parse(line(i)).value_or(Message{});
}

std::vector<Message> Records::all() const {
    std::vector<Message> out;
    out.reserve(size());
    for (size_t i = 0; i < size(); ++i) out.push_back(at(i));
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

void raise_conversations(Ui& ui, const std::vector<guint>& added) {
    for (guint p : added) raise_conversation(ui, p);
    show_list_or_empty(ui);
}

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

AdwNavigationPage* list_page(const std::shared_ptr<Ui>& ui) {
    ui->conversations = Ref<GListStore>::adopt(g_list_store_new(messages_item_get_type()));
    GtkWidget* list = gtk_list_view_new(nullptr, conversation_factory(ui));
    gtk_widget_add_css_class(list, "navigation-sidebar");
    gtk_list_view_set_single_click_activate(GTK_LIST_VIEW(list), TRUE);
    gtk_accessible_update_property(GTK_ACCESSIBLE(list), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   _("Conversations"), -1);
    std::weak_ptr<Ui> weak = ui;
    tamsel::connect(list, "activate", [weak](GtkListView*, guint index) {
        auto shown = weak.lock();
        if (!shown) return;
        auto* item = g_list_model_get_item(G_LIST_MODEL(shown->conversations.get()), index);
        if (!item) return;
        std::string number(shown->messages.number(position(item)));
        g_object_unref(item);
        open_thread(shown, number);
    });

    GtkWidget* scroller = scrolled(list);

    GtkWidget* empty = adw_status_page_new();
    g_object_set(empty, "icon-name", "mail-unread-symbolic", "title", _("No Messages"),
                 "description", _("Messages you send and receive show up here"), "vexpand", TRUE,
                 nullptr);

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

    ui->list = Ref<GtkListView>::share(GTK_LIST_VIEW(list));
    ui->list_stack = Ref<GtkStack>::share(GTK_STACK(stack));
    return adw_navigation_page_new_with_tag(view, _("Messages"), "list");
}

} // namespace ui

#include "recents.hpp"
#include "i18n.hpp"

#include "calls.hpp"
#include "phone.hpp"

#include <adwaita.h>

#include <deque>

// One call of the Recents list, as an item of its model.
struct _PhoneRecentCall {
    GObject parent;
    phone::log::Entry* entry;
};

G_DECLARE_FINAL_TYPE(PhoneRecentCall, phone_recent_call, PHONE, RECENT_CALL, GObject)
G_DEFINE_FINAL_TYPE(PhoneRecentCall, phone_recent_call, G_TYPE_OBJECT)

static void phone_recent_call_finalize(GObject* object) {
    delete PHONE_RECENT_CALL(object)->entry;
    G_OBJECT_CLASS(phone_recent_call_parent_class)->finalize(object);
}

static void phone_recent_call_class_init(PhoneRecentCallClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = phone_recent_call_finalize;
}

static void phone_recent_call_init(PhoneRecentCall*) {}

namespace phone {

namespace {

gpointer new_item(log::Entry entry) {
    auto* item = PHONE_RECENT_CALL(g_object_new(phone_recent_call_get_type(), nullptr));
    item->entry = new log::Entry(std::move(entry));
    return item;
}

const char* icon_name(const log::Entry& e) {
    return !e.incoming  ? "call-outgoing-symbolic"
           : e.answered ? "call-incoming-symbolic"
                        : "call-missed-symbolic";
}

void label(GtkWidget* w, const std::string& text) {
    gtk_accessible_update_property(GTK_ACCESSIBLE(w), GTK_ACCESSIBLE_PROPERTY_LABEL, text.c_str(),
                                   -1);
}

// A row: the call's icon, its number over its time, and a button that puts
// the number on the dial pad.
void setup(GtkSignalListItemFactory*, GtkListItem* item, gpointer data) {
    auto* phone = static_cast<std::weak_ptr<Phone>*>(data);
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_widget_set_margin_start(row, 12);
    gtk_widget_set_margin_end(row, 6);
    gtk_widget_set_margin_top(row, 8);
    gtk_widget_set_margin_bottom(row, 8);
    GtkWidget* image = gtk_image_new();
    GtkWidget* text = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    gtk_widget_set_hexpand(text, TRUE);
    gtk_widget_set_valign(text, GTK_ALIGN_CENTER);
    GtkWidget* title = gtk_label_new(nullptr);
    GtkWidget* subtitle = gtk_label_new(nullptr);
    for (GtkWidget* l : {title, subtitle}) {
        gtk_label_set_xalign(GTK_LABEL(l), 0);
        // A long number without spaces must not widen the window.
        gtk_label_set_ellipsize(GTK_LABEL(l), PANGO_ELLIPSIZE_END);
        gtk_box_append(GTK_BOX(text), l);
    }
    gtk_widget_add_css_class(subtitle, "dim-label");
    gtk_widget_add_css_class(subtitle, "caption");
    GtkWidget* redial = gtk_button_new_from_icon_name("call-start-symbolic");
    gtk_widget_add_css_class(redial, "flat");
    gtk_widget_set_valign(redial, GTK_ALIGN_CENTER);
    tamsel::connect(redial, "clicked", [phone = *phone, item](GtkButton*) {
        auto p = phone.lock();
        gpointer call = gtk_list_item_get_item(item);
        if (p && call) gtk_label_set_text(p->digits, recent_entry(call).number.c_str());
    });
    gtk_box_append(GTK_BOX(row), image);
    gtk_box_append(GTK_BOX(row), text);
    gtk_box_append(GTK_BOX(row), redial);
    g_object_set_data(G_OBJECT(row), "image", image);
    g_object_set_data(G_OBJECT(row), "title", title);
    g_object_set_data(G_OBJECT(row), "subtitle", subtitle);
    g_object_set_data(G_OBJECT(row), "redial", redial);
    gtk_list_item_set_child(item, row);
    // The row itself does nothing; its button is the one Tab stop.
    gtk_list_item_set_activatable(item, FALSE);
    gtk_list_item_set_focusable(item, FALSE);
}

void bind(GtkSignalListItemFactory*, GtkListItem* item, gpointer) {
    GtkWidget* row = gtk_list_item_get_child(item);
    const log::Entry& e = recent_entry(gtk_list_item_get_item(item));
    auto part = [&](const char* name) {
        return GTK_WIDGET(g_object_get_data(G_OBJECT(row), name));
    };
    GtkWidget* image = part("image");
    gtk_image_set_from_icon_name(GTK_IMAGE(image), icon_name(e));
    label(image, call_kind(e));
    std::string number = calls::shown_number(e.number);
    gtk_label_set_text(GTK_LABEL(part("title")), number.c_str());
    gtk_label_set_text(GTK_LABEL(part("subtitle")), e.time.c_str());
    label(part("redial"), tamsel::fill(_("Call %s"), number));
    bool missed = e.incoming && !e.answered;
    for (GtkWidget* w : {row, image})
        if (missed)
            gtk_widget_add_css_class(w, "error");
        else
            gtk_widget_remove_css_class(w, "error");
    gtk_list_item_set_accessible_label(
        item, (std::string(call_kind(e)) + ", " + number + ", " + e.time).c_str());
}

} // namespace

const log::Entry& recent_entry(gpointer item) {
    return *PHONE_RECENT_CALL(item)->entry;
}

const char* call_kind(const log::Entry& e) {
    return !e.incoming ? _("Outgoing call") : e.answered ? _("Incoming call") : _("Missed call");
}

GtkWidget* recents_page(const std::shared_ptr<Phone>& phone) {
    Phone& p = *phone;
    p.recent_calls.model =
        tamsel::Ref<GListStore>::adopt(g_list_store_new(phone_recent_call_get_type()));

    GtkListItemFactory* factory = gtk_signal_list_item_factory_new();
    // The rows hold the phone weakly: the phone holds the view.
    using Weak = tamsel::Heap<std::weak_ptr<Phone>>;
    g_signal_connect_data(
        factory, "setup", G_CALLBACK(setup), Weak::data(phone),
        [](gpointer d, GClosure*) { Weak::drop(d); }, GConnectFlags(0));
    g_signal_connect(factory, "bind", G_CALLBACK(bind), nullptr);
    p.recents = GTK_LIST_VIEW(gtk_list_view_new(nullptr, factory));
    // The view gets its model once it is first on screen: a view given a
    // model before it has a size makes a row for every item.
    tamsel::connect(p.recents, "map", [model = p.recent_calls.model](GtkWidget* view) {
        if (gtk_list_view_get_model(GTK_LIST_VIEW(view))) return;
        auto* selection = gtk_no_selection_new(G_LIST_MODEL(g_object_ref(model.get())));
        gtk_list_view_set_model(GTK_LIST_VIEW(view), GTK_SELECTION_MODEL(selection));
        g_object_unref(selection);
    });
    gtk_list_view_set_show_separators(p.recents, TRUE);
    gtk_widget_add_css_class(GTK_WIDGET(p.recents), "card");
    gtk_widget_set_margin_top(GTK_WIDGET(p.recents), 12);
    gtk_widget_set_margin_bottom(GTK_WIDGET(p.recents), 12);
    gtk_widget_set_margin_start(GTK_WIDGET(p.recents), 12);
    gtk_widget_set_margin_end(GTK_WIDGET(p.recents), 12);
    gtk_widget_set_valign(GTK_WIDGET(p.recents), GTK_ALIGN_START);
    gtk_accessible_update_property(GTK_ACCESSIBLE(p.recents), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   _("Recent calls"), -1);

    // Wide windows keep the list at a readable width. The clamp scrolls the
    // list itself, so the view still makes only the rows in sight.
    GtkWidget* clamp = adw_clamp_scrollable_new();
    adw_clamp_scrollable_set_maximum_size(ADW_CLAMP_SCROLLABLE(clamp), 600);
    adw_clamp_scrollable_set_child(ADW_CLAMP_SCROLLABLE(clamp), GTK_WIDGET(p.recents));
    GtkWidget* scroller = gtk_scrolled_window_new();
    gtk_widget_set_vexpand(scroller, TRUE);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER,
                                   GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), clamp);

    GtkWidget* empty = adw_status_page_new();
    adw_status_page_set_icon_name(ADW_STATUS_PAGE(empty), "document-open-recent-symbolic");
    adw_status_page_set_title(ADW_STATUS_PAGE(empty), _("No recent calls"));

    p.recent_calls.pages = GTK_STACK(gtk_stack_new());
    gtk_stack_add_named(p.recent_calls.pages, scroller, "list");
    gtk_stack_add_named(p.recent_calls.pages, empty, "empty");
    gtk_stack_set_visible_child_name(p.recent_calls.pages, "empty");
    return GTK_WIDGET(p.recent_calls.pages);
}

void fill_recents(const std::shared_ptr<Phone>& phone) {
    Recents& r = phone->recent_calls;
    GListStore* model = r.model.get();
    // Only the newest rows of what was appended can be shown.
    std::deque<log::Entry> fresh;
    std::optional<std::string> outgoing;
    modem::records::Follower::Change change;
    if (!r.started) {
        // A long log is read from its end, as far back as the rows shown
        // and the last number called.
        r.started = true;
        change = r.follower.read_back([&](std::string_view line) {
            auto e = log::parse_line(line);
            if (!e) return modem::records::Follower::Taken{false, true};
            if (!e->incoming && !outgoing) outgoing = e->number;
            if (fresh.size() < RECENTS_ROWS) fresh.push_front(std::move(*e));
            return modem::records::Follower::Taken{true, fresh.size() < RECENTS_ROWS || !outgoing};
        });
    } else {
        change = r.follower.read([&](std::string_view line) {
            auto e = log::parse_line(line);
            if (!e) return false;
            if (!e->incoming) outgoing = e->number;
            fresh.push_back(std::move(*e));
            if (fresh.size() > RECENTS_ROWS) fresh.pop_front();
            return true;
        });
    }
    if (change.reset) {
        g_list_store_remove_all(model);
        r.last_outgoing.reset();
    } else if (change.dropped && g_list_model_get_n_items(G_LIST_MODEL(model)) > 0) {
        g_list_store_remove(model, 0);
    }
    if (outgoing) r.last_outgoing = std::move(outgoing);
    if (!fresh.empty()) {
        std::vector<gpointer> items;
        items.reserve(fresh.size());
        for (auto it = fresh.rbegin(); it != fresh.rend(); ++it)
            items.push_back(new_item(std::move(*it)));
        g_list_store_splice(model, 0, 0, items.data(), items.size());
        for (gpointer i : items) g_object_unref(i);
        guint n = g_list_model_get_n_items(G_LIST_MODEL(model));
        if (n > RECENTS_ROWS)
            g_list_store_splice(model, RECENTS_ROWS, n - RECENTS_ROWS, nullptr, 0);
    }
    bool any = g_list_model_get_n_items(G_LIST_MODEL(model)) > 0;
    gtk_stack_set_visible_child_name(r.pages, any ? "list" : "empty");
}

} // namespace phone

// The messages window in-process under Xvfb: the list and the thread pages
// against a store on disk, sending against the mock modem.
#include "app.hpp"
#include "compose.hpp"
#include "mm_mock.hpp"
#include "today.hpp"
#include "widgets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <unistd.h>

using messages_test::today;
using modem::messages::Message;
using tamsel::Ref;
using tamsel::test::find_widget;
using tamsel::test::iterate_until;

namespace {

std::vector<GtkWidget*> children(GtkWidget* w) {
    std::vector<GtkWidget*> out;
    for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c))
        out.push_back(c);
    return out;
}

GtkWidget* find_named(GtkWidget* root, const char* name) {
    return find_widget(
        root, [name](GtkWidget* w) { return std::string_view(gtk_widget_get_name(w)) == name; });
}

std::string str(const char* s) {
    return s ? s : "";
}

void write_store(const std::string& contents) {
    std::string path = modem::messages::path();
    tamsel::GStr dir(g_path_get_dirname(path.c_str()));
    g_mkdir_with_parents(dir.get(), 0700);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

// The shown widgets of class `cls` under `root`, in widget order (which a
// list view keeps in the order of its items).
std::vector<GtkWidget*> shown(GtkWidget* root, const char* cls) {
    std::vector<GtkWidget*> out;
    if (!gtk_widget_get_mapped(root)) return out;
    if (gtk_widget_has_css_class(root, cls)) out.push_back(root);
    for (GtkWidget* c : children(root)) std::ranges::copy(shown(c, cls), std::back_inserter(out));
    return out;
}

struct Bubble {
    std::string text, side, tooltip;
    GtkAlign halign;
    bool operator==(const Bubble&) const = default;
};

std::vector<Bubble> bubbles(GtkListView* view) {
    std::vector<Bubble> out;
    for (GtkWidget* w : shown(GTK_WIDGET(view), "bubble")) {
        std::string side = gtk_widget_has_css_class(w, "in")    ? "in"
                           : gtk_widget_has_css_class(w, "out") ? "out"
                                                                : "?";
        out.push_back({gtk_label_get_text(GTK_LABEL(w)), side, str(gtk_widget_get_tooltip_text(w)),
                       gtk_widget_get_halign(w)});
    }
    return out;
}

struct Row {
    std::string title, subtitle, stamp;
    bool operator==(const Row&) const = default;
};

class App : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        app_ = ui::application().release();
        ASSERT_TRUE(g_application_register(G_APPLICATION(app_), nullptr, nullptr));
        g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
    }
    void SetUp() override { ::unlink(modem::messages::path().c_str()); }
    void TearDown() override {
        if (ui) {
            GtkWidget* window =
                gtk_widget_get_ancestor(GTK_WIDGET(ui->split.get()), GTK_TYPE_WINDOW);
            if (window) gtk_window_destroy(GTK_WINDOW(window));
        }
        iterate_until([] { return !g_main_context_pending(nullptr); });
    }
    void open() { ui = ui::build(ADW_APPLICATION(app_)); }

    // The conversation rows on screen, top to bottom.
    std::vector<Row> rows() {
        std::vector<Row> out;
        for (GtkWidget* row : shown(GTK_WIDGET(ui->list.get()), "conversation")) {
            GtkWidget* text = gtk_widget_get_first_child(row);
            GtkWidget* title = gtk_widget_get_first_child(text);
            GtkWidget* stamp = gtk_widget_get_next_sibling(text);
            EXPECT_TRUE(gtk_widget_has_css_class(stamp, "dim-label"));
            auto shown_text = [](GtkWidget* w) {
                return str(gtk_inscription_get_text(GTK_INSCRIPTION(w)));
            };
            out.push_back({shown_text(title), shown_text(gtk_widget_get_next_sibling(title)),
                           shown_text(stamp)});
        }
        return out;
    }
    // The conversations in the list's order, seen or not.
    std::vector<std::string> numbers() {
        std::vector<std::string> out;
        GListModel* model = G_LIST_MODEL(ui->conversations.get());
        for (guint i = 0; i < g_list_model_get_n_items(model); ++i) {
            gpointer item = g_list_model_get_item(model, i);
            out.emplace_back(ui->messages.number(ui::position(item)));
            g_object_unref(item);
        }
        return out;
    }
    std::vector<Bubble> thread() {
        return ui->open ? bubbles(ui->open->view.get()) : std::vector<Bubble>{};
    }
    std::string empty_state() {
        return str(gtk_stack_get_visible_child_name(ui->list_stack.get()));
    }
    AdwNavigationPage* top() { return ui::current_page(*ui); }
    // The tag of the page beside (or behind) the list.
    std::string content_tag() {
        return str(
            adw_navigation_page_get_tag(adw_navigation_split_view_get_content(ui->split.get())));
    }
    GtkEntry* top_entry() {
        return GTK_ENTRY(find_widget(adw_navigation_page_get_child(top()), GTK_TYPE_ENTRY));
    }

    static inline AdwApplication* app_ = nullptr;
    std::shared_ptr<ui::Ui> ui;
};

} // namespace

TEST_F(App, EmptyStoreShowsOnlyTheStatusPage) {
    open();
    EXPECT_EQ(empty_state(), "empty");
    GtkWidget* page = gtk_stack_get_visible_child(ui->list_stack.get());
    ASSERT_TRUE(ADW_IS_STATUS_PAGE(page));
    EXPECT_EQ(str(adw_status_page_get_title(ADW_STATUS_PAGE(page))), "No Messages");
    EXPECT_EQ(str(adw_status_page_get_description(ADW_STATUS_PAGE(page))),
              "Messages you send and receive show up here");
    EXPECT_EQ(str(adw_status_page_get_icon_name(ADW_STATUS_PAGE(page))), "mail-unread-symbolic");
    EXPECT_EQ(g_list_model_get_n_items(G_LIST_MODEL(ui->conversations.get())), 0u);
}

TEST_F(App, RowsNewestConversationFirst) {
    write_store("2023-12-31 14:05\tin\tAT&T\tfirst\n"
                "2023-12-30 08:00\tin\t555\t<b>not bold</b>\n"
                "2024-01-02 10:00\tout\tAT&T\tline one\\nline two\n");
    open();
    EXPECT_EQ(empty_state(), "list");
    ASSERT_TRUE(iterate_until([&] { return rows().size() == 2; }));
    EXPECT_EQ(rows(), (std::vector<Row>{{"AT&T", "line one line two", "02/01"},
                                        {"555", "<b>not bold</b>", "30/12"}}));

    // Activating a row opens that conversation.
    g_signal_emit_by_name(ui->list.get(), "activate", 1u);
    ASSERT_TRUE(ui->open);
    EXPECT_EQ(ui->open->number, "555");
    EXPECT_EQ(str(adw_navigation_page_get_title(top())), "555");
    ASSERT_TRUE(iterate_until([&] { return thread().size() == 1; }));
    EXPECT_EQ(thread()[0].text, "<b>not bold</b>");
}

TEST_F(App, ThreadShowsBubblesOfOneNumber) {
    write_store("2023-12-31 14:05\tin\t555\tHi\\nthere\n"
                "2023-12-31 14:06\tin\t556\tother\n"
                "" +
                today() + " 09:30\tout\t555\tback\n");
    open();
    ui::open_thread(ui, "555");
    ASSERT_TRUE(ui->open);
    ASSERT_TRUE(iterate_until([&] { return thread().size() == 2; }));
    EXPECT_EQ(thread(), (std::vector<Bubble>{{"Hi\nthere", "in", "31/12", GTK_ALIGN_START},
                                             {"back", "out", "09:30", GTK_ALIGN_END}}));
    GtkEntry* entry = top_entry();
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(str(gtk_entry_get_placeholder_text(entry)), "Message");
    EXPECT_TRUE(iterate_until([&] {
        GtkWidget* focus = gtk_root_get_focus(gtk_widget_get_root(GTK_WIDGET(entry)));
        return focus && gtk_widget_is_ancestor(focus, GTK_WIDGET(entry));
    }));
    // Bubbles are read out with their side, and Tab does not stop at each.
    for (GtkWidget* w : shown(GTK_WIDGET(ui->open->view.get()), "bubble"))
        EXPECT_FALSE(gtk_widget_get_focusable(w));
    EXPECT_EQ(ui::bubble_label({"2023-12-31 14:05", "555", "Hi", true}), "Received 31/12: Hi");
    EXPECT_EQ(ui::bubble_label({"", "555", "back", false}), "Sent: back");
}

TEST_F(App, StoreChangesReachTheOpenThreadAndTheList) {
    write_store("t\tin\tA\tfrom A\n"
                "t\tin\tB\tfrom B\n");
    open();
    ui::open_thread(ui, "A");
    modem::messages::DateTime now(g_date_time_new_now_local());
    ASSERT_TRUE(modem::messages::add(now.get(), true, "A", "new for A"));
    ASSERT_TRUE(
        iterate_until([&] { return thread().size() == 2 && thread()[1].text == "new for A"; }));
    EXPECT_EQ(numbers(), (std::vector<std::string>{"A", "B"}));

    // After going back only the list follows the store, and the thread's
    // page is let go once it is off screen.
    ui::show_list(ui);
    ASSERT_TRUE(iterate_until([&] { return !ui->open; }));
    ASSERT_TRUE(iterate_until([&] { return content_tag() == "unchosen"; }));
    ASSERT_TRUE(modem::messages::add(now.get(), true, "B", "new for B"));
    ASSERT_TRUE(iterate_until([&] {
        auto r = rows();
        return r.size() == 2 && r[0].title == "B" && r[0].subtitle == "new for B";
    }));
}

TEST_F(App, ARewrittenStoreIsReadAgainWhole) {
    write_store("t\tin\tA\tfrom A\n"
                "t\tin\tB\tfrom B\n");
    open();
    ui::open_thread(ui, "A");
    ASSERT_TRUE(iterate_until([&] { return thread().size() == 1; }));
    // Replaced by a store of the same length: the contents decide, not the size.
    write_store("t\tin\tC\tfrom C\n"
                "t\tin\tA\tfrom X\n");
    ui::reload(ui);
    ASSERT_TRUE(
        iterate_until([&] { return thread().size() == 1 && thread()[0].text == "from X"; }));
    EXPECT_EQ(numbers(), (std::vector<std::string>{"A", "C"}));
    ::unlink(modem::messages::path().c_str());
    ui::reload(ui);
    EXPECT_EQ(empty_state(), "empty");
}

TEST_F(App, NewConversationCleansTheNumber) {
    write_store("t\tin\t5551234\tknown\n");
    open();
    ui::open_new(ui);
    EXPECT_EQ(str(adw_navigation_page_get_title(top())), "New Message");
    GtkEntry* entry = top_entry();
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(str(gtk_entry_get_placeholder_text(entry)), "Phone number");
    EXPECT_EQ(gtk_entry_get_input_purpose(entry), GTK_INPUT_PURPOSE_PHONE);

    // Nothing but white space: the page stays.
    gtk_editable_set_text(GTK_EDITABLE(entry), " \t ");
    g_signal_emit_by_name(entry, "activate");
    EXPECT_EQ(str(adw_navigation_page_get_title(top())), "New Message");

    gtk_editable_set_text(GTK_EDITABLE(entry), " 555 12\t34 ");
    g_signal_emit_by_name(entry, "activate");
    ASSERT_TRUE(ui->open);
    EXPECT_EQ(ui->open->number, "5551234");
    EXPECT_EQ(str(adw_navigation_page_get_title(top())), "5551234");
    EXPECT_TRUE(iterate_until([&] { return thread().size() == 1; }));
    // The compose page made way for the thread: back leads to the list.
    ui::show_list(ui);
    EXPECT_EQ(str(adw_navigation_page_get_tag(top())), "list");
}

TEST_F(App, FailedSendKeepsTheText) {
    open();
    ui::open_thread(ui, "555");
    GtkEntry* entry = top_entry();

    // Empty and blank messages are not sent.
    for (const char* text : {"", "   "}) {
        gtk_editable_set_text(GTK_EDITABLE(entry), text);
        g_signal_emit_by_name(entry, "activate");
        EXPECT_TRUE(gtk_widget_get_sensitive(GTK_WIDGET(entry)));
    }

    // No modem answers on this system bus.
    gtk_editable_set_text(GTK_EDITABLE(entry), " hello ");
    g_signal_emit_by_name(entry, "activate");
    EXPECT_FALSE(gtk_widget_get_sensitive(GTK_WIDGET(entry)));
    ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_sensitive(GTK_WIDGET(entry)); }));
    EXPECT_EQ(str(gtk_editable_get_text(GTK_EDITABLE(entry))), " hello ");
    std::string placeholder = str(gtk_entry_get_placeholder_text(entry));
    EXPECT_TRUE(placeholder.starts_with("Not sent: ") && placeholder.size() > 10) << placeholder;
    EXPECT_TRUE(modem::messages::all().empty());
    // The failure shows at once, while the text stays in the entry.
    GtkWidget* status = find_named(adw_navigation_page_get_child(top()), "send-status");
    ASSERT_NE(status, nullptr);
    EXPECT_TRUE(gtk_widget_get_visible(status));
    std::string said = gtk_label_get_text(GTK_LABEL(status));
    EXPECT_TRUE(said.starts_with("Not sent: ") && said.size() > 10) << said;
    EXPECT_EQ(said.find("GDBus.Error"), std::string::npos) << said;
}

TEST_F(App, RefusedSendKeepsTheTextAndASentOneJoinsThreadAndList) {
    tamsel::test::MockModem mm;
    write_store("t\tin\tA\tfrom A\n"
                "t\tin\tB\tfrom B\n");
    open();
    ui::open_thread(ui, "A");
    GtkEntry* entry = top_entry();
    // A send gives the focus back only to an entry on screen.
    ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(entry)); }));
    auto send = [&](const char* text) {
        gtk_editable_set_text(GTK_EDITABLE(entry), text);
        g_signal_emit_by_name(entry, "activate");
        return iterate_until([&] { return gtk_widget_get_sensitive(GTK_WIDGET(entry)); });
    };
    auto typing_goes_to_entry = [&] {
        GtkWidget* focus = gtk_root_get_focus(gtk_widget_get_root(GTK_WIDGET(entry)));
        return focus && gtk_widget_is_ancestor(focus, GTK_WIDGET(entry));
    };

    mm.fail_send("out of credit");
    ASSERT_TRUE(send("hi"));
    EXPECT_EQ(str(gtk_editable_get_text(GTK_EDITABLE(entry))), "hi");
    std::string placeholder = str(gtk_entry_get_placeholder_text(entry));
    EXPECT_TRUE(placeholder.starts_with("Not sent: ") &&
                placeholder.find("out of credit") != std::string::npos)
        << placeholder;

    mm.fail_send("");
    ASSERT_TRUE(send(" hi "));
    EXPECT_EQ(str(gtk_editable_get_text(GTK_EDITABLE(entry))), "");
    EXPECT_EQ(str(gtk_entry_get_placeholder_text(entry)), "Message");
    EXPECT_TRUE(typing_goes_to_entry());
    ASSERT_TRUE(iterate_until([&] { return thread().size() == 2; }));
    EXPECT_EQ(thread()[1].text, " hi ");
    EXPECT_EQ(thread()[1].side, "out");
    EXPECT_FALSE(
        gtk_widget_get_visible(find_named(adw_navigation_page_get_child(top()), "send-status")));
    EXPECT_EQ(numbers(), (std::vector<std::string>{"A", "B"}));
    ui::show_list(ui);
    ASSERT_TRUE(iterate_until([&] { return !rows().empty() && rows()[0].subtitle == " hi "; }));
    EXPECT_EQ(rows()[0].title, "A");
}

TEST_F(App, WideWindowShowsTheListBesideTheThread) {
    const std::string long_text = "Great! I'll bring the tickets and some snacks for the way there";
    write_store("t\tin\t555\t" + long_text +
                "\n"
                "t\tin\t556\tother\n");
    open();
    GtkWindow* window =
        GTK_WINDOW(gtk_widget_get_ancestor(GTK_WIDGET(ui->split.get()), GTK_TYPE_WINDOW));
    gtk_window_set_default_size(window, 1024, 768);
    ASSERT_TRUE(iterate_until([&] {
        return gtk_widget_get_mapped(GTK_WIDGET(window)) &&
               gtk_widget_get_width(GTK_WIDGET(window)) > 600 &&
               !adw_navigation_split_view_get_collapsed(ui->split.get());
    })) << gtk_widget_get_width(GTK_WIDGET(window));
    ui::open_thread(ui, "555");
    ASSERT_TRUE(iterate_until([&] { return thread().size() == 1; }));
    // Both on screen: the list of two, and the thread.
    EXPECT_TRUE(iterate_until([&] { return rows().size() == 2; }));
    // A long text wraps at its bubble's width, not at the window's.
    GtkWidget* bubble = shown(GTK_WIDGET(ui->open->view.get()), "bubble").at(0);
    ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_width(bubble) > 0; }));
    int natural = 0;
    gtk_widget_measure(bubble, GTK_ORIENTATION_HORIZONTAL, -1, nullptr, &natural, nullptr, nullptr);
    EXPECT_LE(gtk_widget_get_width(bubble) + gtk_widget_get_margin_start(bubble) +
                  gtk_widget_get_margin_end(bubble),
              natural);
    PangoLayout* layout = gtk_label_get_layout(GTK_LABEL(bubble));
    EXPECT_GT(pango_layout_get_line_count(layout), 1);

    // Its row chosen again, the thread keeps what is being written.
    AdwNavigationPage* page = top();
    gtk_editable_set_text(GTK_EDITABLE(top_entry()), "half a message");
    g_signal_emit_by_name(ui->list.get(), "activate", 1u);
    EXPECT_EQ(top(), page);
    EXPECT_EQ(str(gtk_editable_get_text(GTK_EDITABLE(top_entry()))), "half a message");
    // Another row: its thread takes the place.
    g_signal_emit_by_name(ui->list.get(), "activate", 0u);
    ASSERT_TRUE(ui->open);
    EXPECT_EQ(ui->open->number, "556");
    EXPECT_EQ(str(adw_navigation_page_get_title(top())), "556");

    // Back to the list: the thread is closed, the page beside the list says so.
    ui::show_list(ui);
    EXPECT_FALSE(ui->open);
    EXPECT_EQ(content_tag(), "unchosen");
}

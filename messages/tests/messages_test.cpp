#include "compose.hpp"
#include "mm_mock.hpp"
#include "ui.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

using modem::messages::Message;
using tamsel::Ref;

namespace {

std::string today() {
    modem::messages::DateTime now(g_date_time_new_now_local());
    tamsel::GStr s(g_date_time_format(now.get(), "%Y-%m-%d"));
    return s.str();
}

// Runs the main loop until `done` holds; false after a generous while.
template <typename F>
bool until(F done) {
    gint64 deadline = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
    while (!done()) {
        if (g_get_monotonic_time() > deadline) return false;
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
    return true;
}

std::vector<GtkWidget*> children(GtkWidget* w) {
    std::vector<GtkWidget*> out;
    for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c))
        out.push_back(c);
    return out;
}

GtkWidget* find(GtkWidget* root, GType type) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(root, type)) return root;
    for (GtkWidget* c : children(root))
        if (GtkWidget* found = find(c, type)) return found;
    return nullptr;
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

struct Bubble {
    std::string text, side, tooltip;
    GtkAlign halign;
    bool operator==(const Bubble&) const = default;
};

std::vector<Bubble> bubbles(GtkBox* box) {
    std::vector<Bubble> out;
    for (GtkWidget* w : children(GTK_WIDGET(box))) {
        EXPECT_TRUE(gtk_widget_has_css_class(w, "bubble"));
        std::string side = gtk_widget_has_css_class(w, "in")    ? "in"
                           : gtk_widget_has_css_class(w, "out") ? "out"
                                                                : "?";
        out.push_back({gtk_label_get_text(GTK_LABEL(w)), side, str(gtk_widget_get_tooltip_text(w)),
                       gtk_widget_get_halign(w)});
    }
    return out;
}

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
            GtkWidget* window = gtk_widget_get_ancestor(GTK_WIDGET(ui->nav.get()), GTK_TYPE_WINDOW);
            if (window) gtk_window_destroy(GTK_WINDOW(window));
        }
        until([] { return !g_main_context_pending(nullptr); });
    }
    void open() { ui = ui::build(ADW_APPLICATION(app_)); }

    std::vector<GtkListBoxRow*> rows() {
        std::vector<GtkListBoxRow*> out;
        for (int i = 0; auto* row = gtk_list_box_get_row_at_index(ui->list.get(), i); ++i)
            out.push_back(row);
        return out;
    }
    AdwNavigationPage* top() { return adw_navigation_view_get_visible_page(ui->nav.get()); }
    GtkEntry* top_entry() {
        return GTK_ENTRY(find(adw_navigation_page_get_child(top()), GTK_TYPE_ENTRY));
    }

    static inline AdwApplication* app_ = nullptr;
    std::shared_ptr<ui::Ui> ui;
};

} // namespace

TEST(ShortTime, Forms) {
    struct Case {
        std::string stamp, want;
    } cases[] = {
        {today() + " 14:05", "14:05"},
        {"2023-12-31 14:05", "31/12"},
        {"2024-03-05 09:00", "05/03"},
        {"2023/12/31 14:05", "2023/12/31"},
        {"2023-12-31-1 14:05", "2023-12-31-1"},
        {"2023-12-31", "2023-12-31"},
        {"", ""},
        {" 14:05", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ui::short_time(c.stamp), c.want) << c.stamp;
}

TEST(Conversations, LastMessageOrdersThem) {
    std::vector<Message> m = {{"", "A", "1", true},
                              {"", "B", "2", true},
                              {"", "A", "3", false},
                              {"", "+49A", "4", true},
                              {"", "B", "5", true}};
    EXPECT_EQ(ui::conversations(m), (std::vector<size_t>{4, 3, 2}));
    EXPECT_TRUE(ui::conversations({}).empty());
}

TEST(Compose, WhiteSpace) {
    EXPECT_EQ(ui::strip_white_space(" 55\t5 \n1\u00a02\u20033\u30004\u0085 "), "5551234");
    EXPECT_EQ(ui::strip_white_space("+49 (0) 30-1"), "+49(0)30-1");
    EXPECT_TRUE(ui::only_white_space(" \t\u00a0\n"));
    EXPECT_FALSE(ui::only_white_space(" x "));
}

TEST_F(App, EmptyStoreShowsOnlyTheStatusPage) {
    open();
    auto r = rows();
    ASSERT_EQ(r.size(), 1u);
    GtkWidget* page = gtk_list_box_row_get_child(r[0]);
    ASSERT_TRUE(ADW_IS_STATUS_PAGE(page));
    EXPECT_EQ(str(adw_status_page_get_title(ADW_STATUS_PAGE(page))), "No Messages");
    EXPECT_EQ(str(adw_status_page_get_description(ADW_STATUS_PAGE(page))),
              "Messages you send and receive show up here");
    EXPECT_EQ(str(adw_status_page_get_icon_name(ADW_STATUS_PAGE(page))), "mail-unread-symbolic");
}

TEST_F(App, RowsNewestConversationFirst) {
    write_store("2023-12-31 14:05\tin\tAT&T\tfirst\n"
                "2023-12-30 08:00\tin\t555\t<b>not bold</b>\n"
                "2024-01-02 10:00\tout\tAT&T\tline one\\nline two\n");
    open();
    auto r = rows();
    ASSERT_EQ(r.size(), 2u);
    struct Row {
        std::string title, subtitle, stamp;
        bool operator==(const Row&) const = default;
    };
    std::vector<Row> got;
    for (auto* row : r) {
        ASSERT_TRUE(ADW_IS_ACTION_ROW(row));
        GtkWidget* stamp = nullptr;
        // The suffix is the only label carrying the "stamp" class.
        std::vector<GtkWidget*> stack{GTK_WIDGET(row)};
        while (!stack.empty()) {
            GtkWidget* w = stack.back();
            stack.pop_back();
            if (GTK_IS_LABEL(w) && gtk_widget_has_css_class(w, "stamp")) stamp = w;
            for (GtkWidget* c : children(w))
                stack.push_back(c);
        }
        ASSERT_NE(stamp, nullptr);
        EXPECT_TRUE(gtk_widget_has_css_class(stamp, "dim-label"));
        got.push_back({str(adw_preferences_row_get_title(ADW_PREFERENCES_ROW(row))),
                       str(adw_action_row_get_subtitle(ADW_ACTION_ROW(row))),
                       gtk_label_get_text(GTK_LABEL(stamp))});
        EXPECT_EQ(adw_action_row_get_subtitle_lines(ADW_ACTION_ROW(row)), 2);
        EXPECT_FALSE(adw_preferences_row_get_use_markup(ADW_PREFERENCES_ROW(row)));
    }
    EXPECT_EQ(got, (std::vector<Row>{{"AT&T", "line one line two", "02/01"},
                                     {"555", "<b>not bold</b>", "30/12"}}));

    // Activating a row opens that conversation, no bubble text selected on
    // the way.
    gtk_widget_grab_focus(GTK_WIDGET(r[1]));
    g_signal_emit_by_name(r[1], "activated");
    ASSERT_TRUE(ui->open);
    EXPECT_EQ(ui->open->number, "555");
    EXPECT_EQ(str(adw_navigation_page_get_title(top())), "555");
    for (GtkWidget* bubble : children(GTK_WIDGET(ui->open->box.get())))
        EXPECT_FALSE(gtk_label_get_selection_bounds(GTK_LABEL(bubble), nullptr, nullptr));
}

TEST_F(App, ThreadShowsBubblesOfOneNumber) {
    write_store("2023-12-31 14:05\tin\t555\tHi\\nthere\n"
                "2023-12-31 14:06\tin\t556\tother\n"
                "" +
                today() + " 09:30\tout\t555\tback\n");
    open();
    ui::open_thread(ui, "555");
    ASSERT_TRUE(ui->open);
    EXPECT_EQ(bubbles(ui->open->box.get()),
              (std::vector<Bubble>{{"Hi\nthere", "in", "31/12", GTK_ALIGN_START},
                                   {"back", "out", "09:30", GTK_ALIGN_END}}));
    GtkEntry* entry = top_entry();
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(str(gtk_entry_get_placeholder_text(entry)), "Message");
    EXPECT_TRUE(until([&] {
        GtkWidget* focus = gtk_root_get_focus(gtk_widget_get_root(GTK_WIDGET(entry)));
        return focus && gtk_widget_is_ancestor(focus, GTK_WIDGET(entry));
    }));
}

TEST_F(App, StoreChangesReachTheOpenThreadAndTheList) {
    write_store("t\tin\tA\tfrom A\n"
                "t\tin\tB\tfrom B\n");
    open();
    ui::open_thread(ui, "A");
    modem::messages::DateTime now(g_date_time_new_now_local());
    ASSERT_TRUE(modem::messages::add(now.get(), true, "A", "new for A"));
    ASSERT_TRUE(until([&] { return bubbles(ui->open->box.get()).size() == 2; }));
    EXPECT_EQ(bubbles(ui->open->box.get())[1].text, "new for A");
    EXPECT_EQ(str(adw_preferences_row_get_title(ADW_PREFERENCES_ROW(rows()[0]))), "A");

    // After going back only the list follows the store.
    adw_navigation_view_pop(ui->nav.get());
    ASSERT_TRUE(until([&] { return !ui->open; }));
    ASSERT_TRUE(modem::messages::add(now.get(), true, "B", "new for B"));
    ASSERT_TRUE(until(
        [&] { return str(adw_preferences_row_get_title(ADW_PREFERENCES_ROW(rows()[0]))) == "B"; }));
    EXPECT_EQ(str(adw_action_row_get_subtitle(ADW_ACTION_ROW(rows()[0]))), "new for B");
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
    EXPECT_EQ(bubbles(ui->open->box.get()).size(), 1u);
    // The compose page made way for the thread: back leads to the list.
    adw_navigation_view_pop(ui->nav.get());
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
    ASSERT_TRUE(until([&] { return gtk_widget_get_sensitive(GTK_WIDGET(entry)); }));
    EXPECT_EQ(str(gtk_editable_get_text(GTK_EDITABLE(entry))), " hello ");
    std::string placeholder = str(gtk_entry_get_placeholder_text(entry));
    EXPECT_TRUE(placeholder.starts_with("Not sent: ") && placeholder.size() > 10) << placeholder;
    EXPECT_TRUE(modem::messages::all().empty());
}

TEST_F(App, SendThroughTheModem) {
    tamsel::test::MockModem mm;
    write_store("t\tin\tA\tfrom A\n"
                "t\tin\tB\tfrom B\n");
    open();
    ui::open_thread(ui, "A");
    GtkEntry* entry = top_entry();
    // A send gives the focus back only to an entry on screen.
    ASSERT_TRUE(until([&] { return gtk_widget_get_mapped(GTK_WIDGET(entry)); }));
    auto send = [&](const char* text) {
        gtk_editable_set_text(GTK_EDITABLE(entry), text);
        g_signal_emit_by_name(entry, "activate");
        return until([&] { return gtk_widget_get_sensitive(GTK_WIDGET(entry)); });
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
    auto shown = bubbles(ui->open->box.get());
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].text, " hi ");
    EXPECT_EQ(shown[1].side, "out");
    EXPECT_EQ(str(adw_preferences_row_get_title(ADW_PREFERENCES_ROW(rows()[0]))), "A");
    EXPECT_EQ(str(adw_action_row_get_subtitle(ADW_ACTION_ROW(rows()[0]))), " hi ");
}

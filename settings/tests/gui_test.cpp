// The settings widgets in-process under Xvfb, with fake nmcli, bluetoothctl
// and rfkill answering from fixtures.
#include "airplane.hpp"
#include "bluetooth.hpp"
#include "gobj.hpp"
#include "list.hpp"
#include "mobile.hpp"
#include "settings_tools.hpp"
#include "shell.hpp"
#include "wifi.hpp"
// The tests' widget finder and main-loop waits (tests/support).
#include "widgets.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <signal.h>

using namespace settings;
namespace t = settings::test;
using tamsel::connect;
using Args = std::vector<std::string>;

namespace {

const Args scan = {"-t", "-f", "IN-USE,SSID,SIGNAL,SECURITY", "dev", "wifi", "list"};
const Args saved = {"-t", "-f", "NAME", "connection", "show"};
const Args active = {"-t", "-f", "NAME,TYPE", "connection", "show", "--active"};
const Args active_names = {"-t", "-f", "NAME", "connection", "show", "--active"};
const Args device_types = {"-t", "-f", "TYPE", "device"};

// Runs the main loop until `done` holds or `seconds` pass; says which.
bool spin_until(const std::function<bool()>& done, double seconds = 20) {
    return tamsel::test::iterate_until(done, int(seconds * 1000));
}

void spin_for(double seconds) {
    spin_until([] { return false; }, seconds);
}

void walk(GtkWidget* w, const std::function<void(GtkWidget*)>& f) {
    f(w);
    for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c))
        walk(c, f);
}

template <typename Pred>
GtkWidget* find(GtkWidget* root, Pred pred) {
    return tamsel::test::find_widget(root, pred);
}

GtkWidget* row(GtkWidget* root, const std::string& title) {
    return find(root, [&](GtkWidget* w) {
        return ADW_IS_PREFERENCES_ROW(w) &&
               title == adw_preferences_row_get_title(ADW_PREFERENCES_ROW(w));
    });
}

std::vector<std::string> row_titles(GtkWidget* root) {
    std::vector<std::string> out;
    walk(root, [&](GtkWidget* w) {
        if (ADW_IS_ACTION_ROW(w))
            out.push_back(adw_preferences_row_get_title(ADW_PREFERENCES_ROW(w)));
    });
    return out;
}

std::string subtitle(GtkWidget* r) {
    const char* s = adw_action_row_get_subtitle(ADW_ACTION_ROW(r));
    return s ? s : "";
}

// The dimmed status label at the end of a main-list row.
std::string status(GtkWidget* r) {
    GtkWidget* label = find(r, [](GtkWidget* w) {
        return GTK_IS_LABEL(w) && gtk_widget_has_css_class(w, "dim-label");
    });
    return label ? gtk_label_get_text(GTK_LABEL(label)) : "(none)";
}

GtkSwitch* toggle(GtkWidget* r) {
    return GTK_SWITCH(find(r, [](GtkWidget* w) { return GTK_IS_SWITCH(w); }));
}

// Argument vectors of the tool calls that are not one of `reads`.
std::vector<Args> changes(const std::string& tool, const std::vector<Args>& reads) {
    std::vector<Args> out;
    for (auto& c : t::tool_calls(tool))
        if (std::find(reads.begin(), reads.end(), c) == reads.end()) out.push_back(c);
    return out;
}

// A window holding a widget, destroyed with the fixture.
struct Window {
    GtkWidget* window = adw_window_new();
    explicit Window(GtkWidget* content) {
        gtk_window_set_default_size(GTK_WINDOW(window), 360, 720);
        // Failures are told in toasts, as in the app's window.
        GtkWidget* toasts = adw_toast_overlay_new();
        adw_toast_overlay_set_child(ADW_TOAST_OVERLAY(toasts), content);
        adw_window_set_content(ADW_WINDOW(window), toasts);
        gtk_window_present(GTK_WINDOW(window));
        spin_until([&] { return gtk_widget_get_mapped(window); });
    }
    ~Window() { gtk_window_destroy(GTK_WINDOW(window)); }
};

class Settings : public ::testing::Test {
  protected:
    void SetUp() override {
        for (auto name : {"nmcli", "bluetoothctl", "rfkill"}) t::fixture_tool(name);
        t::answer("nmcli", list::airplane_args, "enabled:enabled\n");
        t::answer("nmcli", {"radio", "wifi"}, "enabled\n");
        t::answer("nmcli", active, "Home:802-11-wireless\n");
        t::answer("bluetoothctl", {"show"}, "Controller 00:11\n\tPowered: yes\n");
        for (auto& a : std::vector<Args>{{"radio", "all", "on"},
                                         {"radio", "all", "off"},
                                         {"radio", "wifi", "on"},
                                         {"radio", "wifi", "off"}})
            t::answer("nmcli", a, "");
        t::clear_tool_log();
    }
};

// The main list in a navigation view, as the app's window holds it.
struct MainList {
    GtkWidget* nav = adw_navigation_view_new();
    GtkWidget* header = adw_header_bar_new();
    GtkWidget* content;
    std::unique_ptr<Window> window;
    explicit MainList(Paths paths = {}) {
        GtkWidget* root = adw_toolbar_view_new();
        adw_toolbar_view_add_top_bar(ADW_TOOLBAR_VIEW(root), header);
        content = list::page_content(ADW_NAVIGATION_VIEW(nav), ADW_HEADER_BAR(header), paths);
        adw_toolbar_view_set_content(ADW_TOOLBAR_VIEW(root), content);
        adw_navigation_view_add(ADW_NAVIGATION_VIEW(nav),
                                adw_navigation_page_new(root, "Settings"));
        window = std::make_unique<Window>(nav);
    }
    GtkWidget* row(const std::string& title) const { return ::row(content, title); }
};

const std::vector<Args> list_reads = {list::airplane_args, {"radio", "wifi"}, active, device_types};

} // namespace

TEST_F(Settings, MainListRowsGroupsAndStatusTexts) {
    struct Case {
        std::string devices;
        bool mobile;
    } cases[] = {{"wifi\ngsm\nloopback\n", true}, {"wifi\ngsm-modem\n", false}};
    for (auto& c : cases) {
        t::answer("nmcli", device_types, c.devices);
        MainList main;
        // The status reads answer after the hardware test, so by then the
        // list has its final rows.
        EXPECT_TRUE(spin_until([&] { return status(main.row("Bluetooth")) == "On"; }));
        EXPECT_EQ(status(main.row("Wi-Fi")), "Home");
        std::vector<std::string> want = {
            "Airplane Mode", "Wi-Fi", "Bluetooth", "Display & Brightness",
            "Wallpaper",     "Sound", "General"};
        if (c.mobile) want.insert(want.begin() + 3, "Mobile Service");
        auto titles = row_titles(main.content);
        ASSERT_FALSE(titles.empty());
        titles.erase(titles.begin()); // the user card
        EXPECT_EQ(titles, want) << c.devices;

        // Three groups: radios, screen and sound, the rest.
        GtkWidget* radios = gtk_widget_get_parent(main.row("Wi-Fi"));
        EXPECT_EQ(gtk_widget_get_parent(main.row("Airplane Mode")), radios);
        EXPECT_EQ(gtk_widget_get_parent(main.row("Bluetooth")), radios);
        GtkWidget* screen = gtk_widget_get_parent(main.row("Sound"));
        EXPECT_NE(screen, radios);
        EXPECT_EQ(gtk_widget_get_parent(main.row("Wallpaper")), screen);
        EXPECT_NE(gtk_widget_get_parent(main.row("General")), screen);

        EXPECT_FALSE(gtk_switch_get_active(toggle(main.row("Airplane Mode"))));
        EXPECT_EQ(adw_preferences_row_get_use_markup(
                      ADW_PREFERENCES_ROW(main.row("Display & Brightness"))),
                  false);
    }
}

TEST_F(Settings, UserCardShowsThePasswordName) {
    auto dir = t::temp_dir("passwd");
    t::write_file(dir / "passwd", "tester:x:1000:1000:Example Owner,Room 1,,:/home/t:/bin/sh\n");
    g_setenv("USER", "tester", true);
    Paths paths;
    paths.passwd = (dir / "passwd").string();
    MainList main(paths);
    EXPECT_NE(main.row("Example Owner"), nullptr);
    EXPECT_EQ(subtitle(main.row("Example Owner")), "Device, software and more");
}

TEST_F(Settings, SearchFiltersRowsAndGroups) {
    MainList main;
    GtkWidget* search = find(main.content, [](GtkWidget* w) { return GTK_IS_SEARCH_ENTRY(w); });
    GtkWidget* title = find(main.content, [](GtkWidget* w) {
        return GTK_IS_LABEL(w) && gtk_widget_has_css_class(w, "large-title");
    });
    GtkWidget* card = gtk_widget_get_parent(
        find(main.content, [](GtkWidget* w) { return gtk_widget_has_css_class(w, "user"); }));
    GtkWidget* radios = gtk_widget_get_parent(main.row("Wi-Fi"));
    GtkWidget* screen = gtk_widget_get_parent(main.row("Sound"));
    GtkWidget* general = gtk_widget_get_parent(main.row("General"));
    auto type = [&](const char* text) {
        gtk_editable_set_text(GTK_EDITABLE(search), text);
        g_signal_emit_by_name(search, "search-changed");
    };
    auto visible = [](GtkWidget* w) { return bool(gtk_widget_get_visible(w)); };

    type("BLUE");
    EXPECT_FALSE(visible(title));
    EXPECT_FALSE(visible(card));
    EXPECT_TRUE(visible(radios));
    EXPECT_FALSE(visible(screen));
    EXPECT_FALSE(visible(general));
    EXPECT_TRUE(visible(main.row("Bluetooth")));
    EXPECT_FALSE(visible(main.row("Wi-Fi")));

    type("device");
    EXPECT_TRUE(visible(radios));
    EXPECT_TRUE(visible(general));
    EXPECT_FALSE(visible(screen));

    auto no_results = [&] {
        return find(main.content, [](GtkWidget* w) {
            return ADW_IS_STATUS_PAGE(w) &&
                   std::string(adw_status_page_get_title(ADW_STATUS_PAGE(w))) == "No Results";
        });
    };
    // Made the first time nothing matches, not before.
    EXPECT_EQ(no_results(), nullptr);
    type("wifi");
    for (GtkWidget* w : {title, card, radios, screen, general}) EXPECT_FALSE(visible(w));
    GtkWidget* none = no_results();
    ASSERT_NE(none, nullptr);
    EXPECT_TRUE(visible(none));

    type("  ");
    for (GtkWidget* w : {title, card, radios, screen, general}) EXPECT_TRUE(visible(w));
    for (auto& name : {"Wi-Fi", "Bluetooth", "Sound", "General"})
        EXPECT_TRUE(visible(main.row(name)));
    EXPECT_FALSE(visible(none));

    // Enter opens the first row found.
    type("volume");
    g_signal_emit_by_name(search, "activate");
    AdwNavigationPage* top = adw_navigation_view_get_visible_page(ADW_NAVIGATION_VIEW(main.nav));
    EXPECT_STREQ(adw_navigation_page_get_title(top), "Sound");
}

TEST_F(Settings, TheFirstFrameComesBeforeAnyCommand) {
    GtkWidget* nav = adw_navigation_view_new();
    GtkWidget* header = adw_header_bar_new();
    GtkWidget* root = adw_toolbar_view_new();
    adw_toolbar_view_add_top_bar(ADW_TOOLBAR_VIEW(root), header);
    GtkWidget* content = list::page_content(ADW_NAVIGATION_VIEW(nav), ADW_HEADER_BAR(header), {});
    adw_toolbar_view_set_content(ADW_TOOLBAR_VIEW(root), content);
    adw_navigation_view_add(ADW_NAVIGATION_VIEW(nav), adw_navigation_page_new(root, "Settings"));
    GtkWidget* window = adw_window_new();
    adw_window_set_content(ADW_WINDOW(window), nav);
    std::optional<std::size_t> calls_at_first_frame;
    connect(window, "realize", [&](GtkWidget* w) {
        connect(gtk_widget_get_frame_clock(w), "after-paint", [&](GdkFrameClock*) {
            if (!calls_at_first_frame) calls_at_first_frame = t::tool_calls().size();
        });
    });
    gtk_window_present(GTK_WINDOW(window));
    GtkWidget* bt = row(content, "Bluetooth");
    EXPECT_TRUE(spin_until([&] { return status(bt) == "On"; }));
    EXPECT_EQ(calls_at_first_frame, std::optional<std::size_t>(0));
    gtk_window_destroy(GTK_WINDOW(window));
}

TEST_F(Settings, AToolThatNeverAnswersShowsItsFallback) {
    // bluetoothctl waits for ever where bluetoothd is not running.
    t::tool_script("bluetoothctl", "exec sleep 1000");
    MainList main;
    GtkWidget* bt = main.row("Bluetooth");
    EXPECT_TRUE(spin_until([&] { return status(bt) == "Unavailable"; }, 60)) << status(bt);
}

TEST_F(Settings, HeaderTitleShowsOnlyPastFortyPixels) {
    MainList main;
    GtkWidget* scrolled =
        find(main.content, [](GtkWidget* w) { return GTK_IS_SCROLLED_WINDOW(w); });
    GtkAdjustment* adj = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scrolled));
    EXPECT_FALSE(adw_header_bar_get_show_title(ADW_HEADER_BAR(main.header)));
    gtk_adjustment_set_upper(adj, 2000);
    gtk_adjustment_set_page_size(adj, 100);
    gtk_adjustment_set_value(adj, 40.0);
    EXPECT_FALSE(adw_header_bar_get_show_title(ADW_HEADER_BAR(main.header)));
    gtk_adjustment_set_value(adj, 40.5);
    EXPECT_TRUE(adw_header_bar_get_show_title(ADW_HEADER_BAR(main.header)));
    gtk_adjustment_set_value(adj, 0);
    EXPECT_FALSE(adw_header_bar_get_show_title(ADW_HEADER_BAR(main.header)));
}

TEST_F(Settings, StatusTextsRefreshWhileShownOnly) {
    MainList main;
    GtkWidget* bt = main.row("Bluetooth");
    t::answer("bluetoothctl", {"show"}, "\tPowered: no\n");
    EXPECT_TRUE(spin_until([&] { return status(bt) == "Off"; })) << status(bt);

    // Under a page the list is unmapped and the ticks read nothing.
    g_signal_emit_by_name(main.row("Sound"), "activated");
    ASSERT_TRUE(spin_until([&] { return !gtk_widget_get_mapped(bt); }));
    t::answer("bluetoothctl", {"show"}, "\tPowered: yes\n");
    t::clear_tool_log();
    spin_for(7);
    // Two ticks passed; only a read already under way may have answered.
    auto reads = t::tool_calls("bluetoothctl").size();
    EXPECT_LE(reads, 1u);
    if (reads == 0) {
        EXPECT_EQ(status(bt), "Off");
    }

    // Coming back refreshes.
    t::answer("bluetoothctl", {"show"}, "\tPowered: no\n");
    adw_navigation_view_pop(ADW_NAVIGATION_VIEW(main.nav));
    EXPECT_TRUE(spin_until([&] { return status(bt) == "Off"; })) << status(bt);
}

TEST_F(Settings, RowsPushTheirPageAndPoppedPagesAreDropped) {
    t::answer("nmcli", scan, ":Cafe:60:\n");
    MainList main;
    g_signal_emit_by_name(main.row("Wi-Fi"), "activated");
    AdwNavigationPage* top = adw_navigation_view_get_visible_page(ADW_NAVIGATION_VIEW(main.nav));
    EXPECT_STREQ(adw_navigation_page_get_title(top), "Wi-Fi");
    GtkWidget* body =
        find(GTK_WIDGET(top), [](GtkWidget* w) { return ADW_IS_PREFERENCES_PAGE(w); });
    ASSERT_TRUE(spin_until([&] { return row(body, "Cafe") != nullptr; }));
    // Dropping the page destroys its body, which ends its refill timer.
    g_object_add_weak_pointer(G_OBJECT(body), reinterpret_cast<gpointer*>(&body));
    adw_navigation_view_pop(ADW_NAVIGATION_VIEW(main.nav));
    EXPECT_TRUE(spin_until([&] { return body == nullptr; }));
}

TEST_F(Settings, AirplaneToggleRunsItsTwoCommandsInOrder) {
    MainList main;
    GtkSwitch* sw = toggle(main.row("Airplane Mode"));
    struct Case {
        bool on;
        std::vector<Args> nmcli;
        Args rfkill;
    } cases[] = {
        {true, {{"radio", "all", "off"}}, {"block", "bluetooth"}},
        {false, {{"radio", "all", "on"}}, {"unblock", "bluetooth"}},
    };
    for (auto& c : cases) {
        t::clear_tool_log();
        gtk_switch_set_active(sw, c.on);
        auto writes = [] {
            std::vector<Args> out;
            for (auto& call : t::tool_calls())
                if (call[0] == "rfkill" || (call[0] == "nmcli" && call.size() == 4))
                    out.push_back(call);
            return out;
        };
        Args first = {"nmcli"}, second = {"rfkill"};
        first.insert(first.end(), c.nmcli[0].begin(), c.nmcli[0].end());
        second.insert(second.end(), c.rfkill.begin(), c.rfkill.end());
        EXPECT_TRUE(spin_until([&] { return writes().size() >= 2; }));
        EXPECT_EQ(writes(), (std::vector<Args>{first, second}));
    }
}

TEST_F(Settings, AirplaneStaysOnThroughARefresh) {
    MainList main;
    GtkSwitch* sw = toggle(main.row("Airplane Mode"));
    // What a real NetworkManager answers once every radio is off.
    t::answer("nmcli", {"radio", "all"},
              "WIFI-HW  WIFI      WWAN-HW  WWAN     \n"
              "enabled  disabled  missing  disabled \n");
    t::answer("nmcli", list::airplane_args, "disabled:disabled\n");
    gtk_switch_set_active(sw, true);
    t::clear_tool_log();
    auto reads = [] {
        auto calls = t::tool_calls("nmcli");
        return std::count(calls.begin(), calls.end(), list::airplane_args);
    };
    // Two refreshes later the first one has surely been applied.
    ASSERT_TRUE(spin_until([&] { return reads() >= 2; }));
    EXPECT_TRUE(gtk_switch_get_active(sw));
}

TEST_F(Settings, AirplaneChangedElsewhereMovesOnlyTheSwitch) {
    MainList main;
    GtkSwitch* sw = toggle(main.row("Airplane Mode"));
    ASSERT_FALSE(gtk_switch_get_active(sw));
    t::answer("nmcli", list::airplane_args, "disabled:disabled\n");
    EXPECT_TRUE(spin_until([&] { return bool(gtk_switch_get_active(sw)); }));
    // Nothing re-applied to the radios.
    EXPECT_TRUE(changes("nmcli", list_reads).empty());
    EXPECT_TRUE(t::tool_calls("rfkill").empty());
    // The user's own change still runs the setter.
    gtk_switch_set_active(sw, false);
    EXPECT_TRUE(spin_until([] { return !t::tool_calls("rfkill").empty(); }));
    EXPECT_EQ(t::tool_calls("rfkill"), (std::vector<Args>{{"unblock", "bluetooth"}}));
}

namespace {

GtkWidget* dialog_button(GtkWidget* root, const std::string& label) {
    return find(root, [&](GtkWidget* w) {
        return GTK_IS_BUTTON(w) && gtk_button_get_label(GTK_BUTTON(w)) &&
               label == gtk_button_get_label(GTK_BUTTON(w));
    });
}

const std::vector<Args> wifi_reads = {{"radio", "wifi"}, scan, saved};

} // namespace

// Whether some label under `root` shows exactly `text`, as a toast does.
bool shows_text(GtkWidget* root, const std::string& text) {
    return find(root, [&](GtkWidget* w) {
               return GTK_IS_LABEL(w) && gtk_widget_get_mapped(w) &&
                      text == gtk_label_get_text(GTK_LABEL(w));
           }) != nullptr;
}

bool has_spinner(GtkWidget* r) {
    return find(r, [](GtkWidget* w) { return ADW_IS_SPINNER(w); }) != nullptr;
}

TEST_F(Settings, WifiPageListsNetworks) {
    t::answer("nmcli", scan,
              "*:Home:80:WPA2\n:Cafe:60:\n:Tom & <b>Jerry</b>:30:--\n:Home:90:WPA2\n");
    Window w(wifi::page());
    ASSERT_TRUE(spin_until([&] { return row(w.window, "Tom & <b>Jerry</b>") != nullptr; }));
    EXPECT_EQ(row_titles(w.window),
              (std::vector<std::string>{"Wi-Fi", "Home", "Cafe", "Tom & <b>Jerry</b>"}));
    GtkWidget* home = row(w.window, "Home");
    EXPECT_EQ(subtitle(home), "Connected");
    EXPECT_FALSE(gtk_list_box_row_get_activatable(GTK_LIST_BOX_ROW(home)));
    EXPECT_TRUE(gtk_list_box_row_get_activatable(GTK_LIST_BOX_ROW(row(w.window, "Cafe"))));
    EXPECT_FALSE(adw_preferences_row_get_use_markup(ADW_PREFERENCES_ROW(row(w.window, "Cafe"))));
    auto has_image = [](GtkWidget* r, const char* icon) {
        return find(r, [&](GtkWidget* x) {
                   return GTK_IS_IMAGE(x) && gtk_image_get_icon_name(GTK_IMAGE(x)) &&
                          std::string(gtk_image_get_icon_name(GTK_IMAGE(x))) == icon;
               }) != nullptr;
    };
    EXPECT_TRUE(has_image(home, "system-lock-screen-symbolic"));
    EXPECT_TRUE(has_image(home, "network-wireless-signal-excellent-symbolic"));
    EXPECT_FALSE(has_image(row(w.window, "Cafe"), "system-lock-screen-symbolic"));

    // The radio's state was read before the scan.
    GtkWidget* sw = row(w.window, "Wi-Fi");
    ASSERT_TRUE(ADW_IS_SWITCH_ROW(sw));
    EXPECT_TRUE(adw_switch_row_get_active(ADW_SWITCH_ROW(sw)));
    EXPECT_TRUE(gtk_widget_get_sensitive(sw));

    // Switching the radio off runs the radio command and refills the list.
    t::answer("nmcli", scan, "");
    t::clear_tool_log();
    adw_switch_row_set_active(ADW_SWITCH_ROW(sw), false);
    EXPECT_TRUE(spin_until([&] { return row(w.window, "Home") == nullptr; }));
    EXPECT_EQ(t::tool_calls("nmcli"), (std::vector<Args>{{"radio", "wifi", "off"}, scan}));
    GtkWidget* off = find(w.window, [](GtkWidget* x) {
        return ADW_IS_STATUS_PAGE(x) &&
               std::string(adw_status_page_get_title(ADW_STATUS_PAGE(x))) == "Wi-Fi Is Off";
    });
    ASSERT_NE(off, nullptr);
    EXPECT_TRUE(gtk_widget_is_visible(off));
}

TEST_F(Settings, WifiJoinCommandsAndNoPasswordInAnyArgv) {
    t::answer("nmcli", scan, ":Office:70:WPA2\n:Cafe:60:\n:Secret:40:WPA1 WPA2\n:Library:50:\n");
    t::answer("nmcli", saved, "Office\nLibrary\n");
    for (auto& ssid : {"Office", "Cafe", "Secret", "Library"}) {
        t::answer("nmcli", {"connection", "up", "id", ssid}, "");
        t::answer("nmcli", {"device", "wifi", "connect", ssid}, "");
        t::answer("nmcli", {"--ask", "device", "wifi", "connect", ssid}, "");
    }
    Window w(wifi::page());
    ASSERT_TRUE(spin_until([&] { return row(w.window, "Library") != nullptr; }));
    struct Case {
        std::string ssid;
        Args want;
    } cases[] = {
        {"Office", {"connection", "up", "id", "Office"}},   // secured, saved
        {"Library", {"connection", "up", "id", "Library"}}, // open, saved
        {"Cafe", {"device", "wifi", "connect", "Cafe"}},    // open, new
    };
    for (auto& c : cases) {
        t::clear_tool_log();
        g_signal_emit_by_name(row(w.window, c.ssid), "activated");
        // Done once the list was scanned again after the join.
        EXPECT_TRUE(spin_until([] { return t::tool_calls("nmcli").size() >= 3; }));
        EXPECT_EQ(t::tool_calls("nmcli"), (std::vector<Args>{saved, c.want, scan})) << c.ssid;
        EXPECT_EQ(dialog_button(w.window, "Join"), nullptr);
    }

    // A new secured network asks for its password; Cancel runs nothing.
    t::clear_tool_log();
    g_signal_emit_by_name(row(w.window, "Secret"), "activated");
    ASSERT_TRUE(spin_until([&] { return dialog_button(w.window, "Join") != nullptr; }));
    g_signal_emit_by_name(dialog_button(w.window, "Cancel"), "clicked");
    ASSERT_TRUE(spin_until([&] { return dialog_button(w.window, "Join") == nullptr; }));
    spin_for(0.5);
    EXPECT_TRUE(changes("nmcli", wifi_reads).empty());

    // Join waits for a password, then hands it to nmcli's prompt, off the
    // argument vector.
    const std::string password = "correct horse:battery";
    g_signal_emit_by_name(row(w.window, "Secret"), "activated");
    ASSERT_TRUE(spin_until([&] { return dialog_button(w.window, "Join") != nullptr; }));
    GtkWidget* dialog = find(w.window, [](GtkWidget* x) { return ADW_IS_ALERT_DIALOG(x); });
    GtkWidget* entry = find(w.window, [](GtkWidget* x) { return GTK_IS_PASSWORD_ENTRY(x); });
    ASSERT_TRUE(dialog && entry);
    EXPECT_FALSE(adw_alert_dialog_get_response_enabled(ADW_ALERT_DIALOG(dialog), "join"));
    gtk_editable_set_text(GTK_EDITABLE(entry), password.c_str());
    EXPECT_TRUE(adw_alert_dialog_get_response_enabled(ADW_ALERT_DIALOG(dialog), "join"));
    g_signal_emit_by_name(dialog_button(w.window, "Join"), "clicked");
    ASSERT_TRUE(spin_until([] { return !changes("nmcli", wifi_reads).empty(); }));
    EXPECT_EQ(changes("nmcli", wifi_reads),
              (std::vector<Args>{{"--ask", "device", "wifi", "connect", "Secret"}}));
    EXPECT_TRUE(spin_until([&] { return t::tool_stdin("nmcli") == password + "\n"; }))
        << t::tool_stdin("nmcli");
    for (auto& call : t::tool_calls())
        for (auto& arg : call) EXPECT_EQ(arg.find("horse"), std::string::npos) << arg;
}

// nmcli acting out `cases` (shell case branches on its whole argument
// list); any other call answers from the fixtures.
void nmcli_acting(const std::string& cases) {
    t::tool_script("nmcli", "case \"$*\" in\n" + cases +
                                "\nesac\n"
                                "key=$(printf '%s_' \"$@\")\n"
                                "f=\"$TAMSEL_TOOLS/nmcli.d/$key\"\n"
                                "[ -f \"$f\" ] || exit 1\n"
                                "cat \"$f\"");
}

TEST_F(Settings, WifiJoinFailuresAreToldWithTheToolsError) {
    t::answer("nmcli", scan, ":Cafe:60:\n:Secret:40:WPA2\n");
    t::answer("nmcli", saved, "");
    // nmcli's own words for a refused open network and a wrong password.
    nmcli_acting("  'device wifi connect Cafe') echo 'Error: No network with SSID Cafe found.' "
                 ">&2; exit 10 ;;\n"
                 "  '--ask device wifi connect Secret') cat >/dev/null\n"
                 "    echo 'Error: Connection activation failed: Secrets were required, but not "
                 "provided.' >&2\n"
                 "    exit 4 ;;");
    Window w(wifi::page());
    ASSERT_TRUE(spin_until([&] { return row(w.window, "Secret") != nullptr; }));
    g_signal_emit_by_name(row(w.window, "Cafe"), "activated");
    EXPECT_TRUE(spin_until([&] {
        return shows_text(w.window,
                          "Could not connect to Cafe: Error: No network with SSID Cafe found.");
    }));

    g_signal_emit_by_name(row(w.window, "Secret"), "activated");
    ASSERT_TRUE(spin_until([&] { return dialog_button(w.window, "Join") != nullptr; }));
    GtkWidget* entry = find(w.window, [](GtkWidget* x) { return GTK_IS_PASSWORD_ENTRY(x); });
    gtk_editable_set_text(GTK_EDITABLE(entry), "wrong");
    g_signal_emit_by_name(dialog_button(w.window, "Join"), "clicked");
    EXPECT_TRUE(spin_until([&] {
        return shows_text(w.window,
                          "Could not connect to Secret: Error: Connection activation failed: "
                          "Secrets were required, but not provided.");
    }));
    EXPECT_TRUE(spin_until([&] {
        GtkWidget* r = row(w.window, "Secret");
        return r && !has_spinner(r);
    }));
}

// Real nmcli --ask prompts for the key each time NetworkManager asks for it:
// once to join, and again when the access point turned the key down, and then
// it would offer the same key until its own limit of 90 s.
TEST_F(Settings, WifiKeyTurnedDownEndsTheJoinAtOnce) {
    auto dir = t::temp_dir("key-prompts");
    std::filesystem::remove(t::tools_dir() + "/nmcli.stdin");
    t::answer("nmcli", scan, ":Secret:40:WPA2\n");
    t::answer("nmcli", saved, "");
    t::answer("nmcli", {"connection", "delete", "id", "Secret"}, "");
    nmcli_acting("  '--ask device wifi connect Secret') echo $$ >" + t::sh_quote(dir / "pid") +
                 "\n"
                 "    ask() { printf \"Passwords or encryption keys are required to access the "
                 "wireless network "
                 "'Secret'.\\nPassword (802-11-wireless-security.psk): \"; }\n"
                 "    ask; read key; echo \"$key\" >>\"$TAMSEL_TOOLS/nmcli.stdin\"; echo '••••••'\n"
                 "    [ -e " +
                 t::sh_quote(dir / "turn-down") +
                 " ] || exit 0\n"
                 "    ask; exec sleep 600 ;;");
    const std::string password = "not the password";
    const std::string refused = "Could not connect to Secret: the password was not accepted";
    Window w(wifi::page());
    ASSERT_TRUE(spin_until([&] { return row(w.window, "Secret") != nullptr; }));
    for (bool turned_down : {false, true}) {
        if (turned_down) t::write_file(dir / "turn-down", "");
        t::clear_tool_log();
        std::filesystem::remove(dir / "pid");
        g_signal_emit_by_name(row(w.window, "Secret"), "activated");
        ASSERT_TRUE(spin_until([&] { return dialog_button(w.window, "Join") != nullptr; }));
        GtkWidget* entry = find(w.window, [](GtkWidget* x) { return GTK_IS_PASSWORD_ENTRY(x); });
        gtk_editable_set_text(GTK_EDITABLE(entry), password.c_str());
        g_signal_emit_by_name(dialog_button(w.window, "Join"), "clicked");
        // Done once the list was scanned again after the join.
        ASSERT_TRUE(spin_until([] {
            return t::tool_calls("nmcli").size() >= 3 && t::tool_calls("nmcli").back() == scan;
        })) << turned_down;
        std::vector<Args> want = {{"--ask", "device", "wifi", "connect", "Secret"}};
        if (turned_down) want.push_back({"connection", "delete", "id", "Secret"});
        EXPECT_EQ(changes("nmcli", wifi_reads), want) << turned_down;
        EXPECT_EQ(shows_text(w.window, refused), turned_down);
        EXPECT_TRUE(spin_until([&] {
            GtkWidget* r = row(w.window, "Secret");
            return r && !has_spinner(r);
        }));
        // The nmcli that would have gone on asking is gone.
        pid_t pid = std::stoi(t::read_file(dir / "pid"));
        EXPECT_TRUE(spin_until([&] { return kill(pid, 0) != 0; })) << turned_down;
    }
    EXPECT_EQ(t::tool_stdin("nmcli"), password + "\n" + password + "\n");
}

TEST_F(Settings, TheWindowStaysResponsiveWhileJoining) {
    auto release = t::temp_dir("slow-join") / "release";
    t::answer("nmcli", scan, ":Slow:60:\n");
    t::answer("nmcli", saved, "");
    nmcli_acting("  'device wifi connect Slow') while [ ! -e " + t::sh_quote(release.string()) +
                 " ]; do sleep 0.05; done; exit 0 ;;");
    MainList main;
    g_signal_emit_by_name(main.row("Wi-Fi"), "activated");
    auto visible_body = [&] {
        AdwNavigationPage* top =
            adw_navigation_view_get_visible_page(ADW_NAVIGATION_VIEW(main.nav));
        return find(GTK_WIDGET(top), [](GtkWidget* w) { return ADW_IS_PREFERENCES_PAGE(w); });
    };
    GtkWidget* body = visible_body();
    ASSERT_TRUE(spin_until([&] { return row(body, "Slow") != nullptr; }));
    g_signal_emit_by_name(row(body, "Slow"), "activated");
    ASSERT_TRUE(spin_until([] {
        auto calls = t::tool_calls("nmcli");
        return std::find(calls.begin(), calls.end(), Args{"device", "wifi", "connect", "Slow"}) !=
               calls.end();
    }));
    GtkWidget* slow = row(body, "Slow");
    EXPECT_EQ(subtitle(slow), "Connecting...");
    EXPECT_TRUE(has_spinner(slow));
    // While nmcli still works, Back takes the user to the main list.
    adw_navigation_view_pop(ADW_NAVIGATION_VIEW(main.nav));
    EXPECT_TRUE(spin_until([&] { return bool(gtk_widget_get_mapped(main.row("Bluetooth"))); }));
    EXPECT_FALSE(std::filesystem::exists(release));
    t::write_file(release, "");
}

TEST_F(Settings, WifiPageRefillsEveryTenSecondsUntilDestroyed) {
    t::answer("nmcli", scan, ":Cafe:60:\n");
    auto w = std::make_unique<Window>(wifi::page());
    t::answer("nmcli", scan, ":Cafe:60:\n:Later:50:\n");
    EXPECT_TRUE(spin_until([&] { return row(w->window, "Later") != nullptr; }, 30));
    w.reset();
    t::clear_tool_log();
    spin_for(12);
    EXPECT_TRUE(t::tool_calls("nmcli").empty());
}

TEST_F(Settings, BluetoothPageSwitchAndDevices) {
    t::answer("bluetoothctl", {"devices", "Paired"},
              "Device AA:BB:CC:DD:EE:FF My Headset\nDevice 11:22:33:44:55:66 Speaker\n");
    t::answer("bluetoothctl", {"info", "AA:BB:CC:DD:EE:FF"},
              "\tName: My Headset\n\tConnected: yes\n");
    t::answer("bluetoothctl", {"info", "11:22:33:44:55:66"}, "\tName: Speaker\n\tConnected: no\n");
    for (auto& a : std::vector<Args>{{"power", "on"},
                                     {"power", "off"},
                                     {"connect", "11:22:33:44:55:66"},
                                     {"disconnect", "AA:BB:CC:DD:EE:FF"}})
        t::answer("bluetoothctl", a, "");
    Window w(bluetooth::page());
    ASSERT_TRUE(spin_until([&] { return row(w.window, "Speaker") != nullptr; }));
    GtkWidget* headset = row(w.window, "My Headset");
    GtkWidget* speaker = row(w.window, "Speaker");
    ASSERT_TRUE(headset && speaker);
    EXPECT_EQ(subtitle(headset), "Connected");
    EXPECT_EQ(subtitle(speaker), "Not Connected");
    GtkWidget* devices = gtk_widget_get_ancestor(headset, ADW_TYPE_PREFERENCES_GROUP);
    EXPECT_STREQ(adw_preferences_group_get_title(ADW_PREFERENCES_GROUP(devices)), "My Devices");
    EXPECT_TRUE(gtk_widget_get_visible(devices));

    // The subtitle follows a fresh reading, not the command.
    t::clear_tool_log();
    g_signal_emit_by_name(headset, "activated");
    EXPECT_EQ(subtitle(headset), "Disconnecting...");
    EXPECT_TRUE(spin_until([&] { return !has_spinner(headset); }));
    // Reads of the page (the power state's "show" may still be on its way
    // from the first fill) are not changes.
    EXPECT_EQ(changes("bluetoothctl", {{"info", "AA:BB:CC:DD:EE:FF"}, {"show"}}),
              (std::vector<Args>{{"disconnect", "AA:BB:CC:DD:EE:FF"}}));
    EXPECT_EQ(subtitle(headset), "Connected");
    t::answer("bluetoothctl", {"info", "11:22:33:44:55:66"}, "\tConnected: yes\n");
    g_signal_emit_by_name(speaker, "activated");
    EXPECT_TRUE(spin_until([&] { return subtitle(speaker) == "Connected"; }));
    EXPECT_EQ(changes("bluetoothctl",
                      {{"info", "AA:BB:CC:DD:EE:FF"}, {"info", "11:22:33:44:55:66"}, {"show"}})
                  .back(),
              (Args{"disconnect", "11:22:33:44:55:66"}));

    GtkWidget* sw = row(w.window, "Bluetooth");
    t::clear_tool_log();
    adw_switch_row_set_active(ADW_SWITCH_ROW(sw), false);
    EXPECT_FALSE(gtk_widget_get_visible(devices));
    adw_switch_row_set_active(ADW_SWITCH_ROW(sw), true);
    EXPECT_TRUE(gtk_widget_get_visible(devices));
    EXPECT_TRUE(spin_until([] { return t::tool_calls("bluetoothctl").size() >= 2; }));
    EXPECT_EQ(t::tool_calls("bluetoothctl"),
              (std::vector<Args>{{"power", "off"}, {"power", "on"}}));
}

TEST_F(Settings, BluetoothFailuresAreToldAndTheSwitchGoesBack) {
    t::answer("bluetoothctl", {"show"}, "\tPowered: no\n");
    t::answer("bluetoothctl", {"devices", "Paired"}, "Device AA:BB My Headset\n");
    t::answer("bluetoothctl", {"info", "AA:BB"}, "\tConnected: no\n");
    // bluetoothctl tells its failures on standard output, as these do.
    t::tool_script(
        "bluetoothctl",
        "case \"$*\" in\n"
        "  'power on') echo 'Failed to set power on: org.bluez.Error.Blocked'; exit 1 ;;\n"
        "  'connect AA:BB') echo 'Attempting to connect to AA:BB'\n"
        "    echo 'Failed to connect: org.bluez.Error.Failed'; exit 1 ;;\n"
        "esac\n"
        "key=$(printf '%s_' \"$@\")\n"
        "f=\"$TAMSEL_TOOLS/bluetoothctl.d/$key\"\n"
        "[ -f \"$f\" ] || exit 1\n"
        "cat \"$f\"");
    Window w(bluetooth::page());
    GtkWidget* sw = row(w.window, "Bluetooth");
    ASSERT_TRUE(spin_until([&] { return bool(gtk_widget_get_sensitive(sw)); }));
    EXPECT_FALSE(adw_switch_row_get_active(ADW_SWITCH_ROW(sw)));
    adw_switch_row_set_active(ADW_SWITCH_ROW(sw), true);
    EXPECT_TRUE(spin_until([&] {
        return shows_text(
            w.window,
            "Could not switch Bluetooth on: Failed to set power on: org.bluez.Error.Blocked");
    }));
    EXPECT_FALSE(adw_switch_row_get_active(ADW_SWITCH_ROW(sw)));

    GtkWidget* headset = row(w.window, "My Headset");
    ASSERT_NE(headset, nullptr);
    g_signal_emit_by_name(headset, "activated");
    EXPECT_TRUE(spin_until([&] {
        return shows_text(
            w.window, "Could not connect My Headset: Failed to connect: org.bluez.Error.Failed");
    }));
    EXPECT_EQ(subtitle(headset), "Not Connected");
}

TEST_F(Settings, BluetoothPageWithoutAdapter) {
    t::fail("bluetoothctl", {"show"});
    Window w(bluetooth::page());
    GtkWidget* sw = row(w.window, "Bluetooth");
    EXPECT_TRUE(spin_until([&] { return subtitle(sw) == "No Bluetooth adapter"; }));
    EXPECT_FALSE(gtk_widget_get_sensitive(sw));
    EXPECT_FALSE(adw_switch_row_get_active(ADW_SWITCH_ROW(sw)));
    EXPECT_EQ(subtitle(sw), "No Bluetooth adapter");
    GtkWidget* devices = find(w.window, [](GtkWidget* x) {
        return ADW_IS_PREFERENCES_GROUP(x) &&
               adw_preferences_group_get_title(ADW_PREFERENCES_GROUP(x)) ==
                   std::string("My Devices");
    });
    ASSERT_NE(devices, nullptr);
    EXPECT_FALSE(gtk_widget_get_visible(devices));
    EXPECT_EQ(bluetooth::summary(), "Unavailable");
}

TEST_F(Settings, MobileDataSwitch) {
    struct Case {
        std::string names;
        bool on;
    } cases[] = {{"Home\nMobile data\n", true}, {"Mobile Data\n", false}};
    for (auto& c : cases) {
        t::answer("nmcli", active_names, c.names);
        Window w(mobile::page());
        GtkWidget* sw = row(w.window, "Mobile Data");
        ASSERT_TRUE(spin_until([&] { return bool(gtk_widget_get_sensitive(sw)); }));
        EXPECT_EQ(adw_switch_row_get_active(ADW_SWITCH_ROW(sw)), c.on) << c.names;
        t::clear_tool_log();
        adw_switch_row_set_active(ADW_SWITCH_ROW(sw), !c.on);
        Args want = {"connection", c.on ? "down" : "up", "id", "Mobile data"};
        EXPECT_TRUE(spin_until([&] { return t::tool_calls("nmcli") == std::vector<Args>{want}; }));
    }
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    adw_init();
    return RUN_ALL_TESTS();
}

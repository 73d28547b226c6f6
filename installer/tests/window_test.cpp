// The installer window in this process, on Xvfb, with a fake "sudo" on PATH
// that plays an install script's output.
#include "gui_support.hpp"
#include "sysfs_fixture.hpp"
#include "window.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using installer::test::Sysfs;
namespace fake = tamsel::test;
namespace fs = std::filesystem;
using installer::test::find_button;
using installer::test::iterate_until;

namespace {

AdwApplication* app;

std::string page(const installer::Window& w) {
    const char* name = gtk_stack_get_visible_child_name(w.stack);
    return name ? name : "";
}

void click(GtkWidget* button) {
    ASSERT_TRUE(gtk_widget_is_sensitive(button));
    g_signal_emit_by_name(button, "clicked");
}

// A machine started from the live stick (sdc1) with two target disks.
struct Machine {
    Sysfs sys{"machine"};
    Machine(bool live = true) {
        sys.disk("sda", 976773168, "Samsung SSD 870");
        sys.disk("sdb", 121110528, "SanDisk Extreme", "1\n");
        sys.disk("sdc", 60063744, "Tamsel Stick", "1\n");
        sys.partition("sdc", "sdc1");
        if (live) sys.live_label("sdc1");
    }
};

// A gate file the fake script waits for, so the test sees each step.
std::string gate(const std::string& name) {
    fs::path p = fs::path(getenv("TAMSEL_TEST_TMP")) / name;
    fs::remove(p);
    return "while [ ! -e " + fake::sh_quote(p) + " ]; do sleep 0.02; done";
}
void open_gate(const std::string& name) {
    fake::write_file(fs::path(getenv("TAMSEL_TEST_TMP")) / name, "");
}

struct Installer : ::testing::Test {
    void SetUp() override { fake::clear_tool_log(); }
    void TearDown() override {
        for (auto* w : windows) gtk_window_destroy(GTK_WINDOW(w));
        iterate_until([] { return !g_main_context_pending(nullptr); }, 2000);
    }
    installer::Window open(const installer::Sources& src) {
        auto w = installer::build(app, src);
        windows.push_back(w.window);
        return w;
    }
    // Chooses row `index`, waits for Install and confirms with `response`.
    void choose_and_answer(const installer::Window& w, size_t index, const std::string& response) {
        gtk_check_button_set_active(w.checks.at(index), TRUE);
        ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_sensitive(GTK_WIDGET(w.install)); }));
        click(GTK_WIDGET(w.install));
        AdwDialog* dialog = nullptr;
        ASSERT_TRUE(iterate_until([&] {
            return (dialog = adw_application_window_get_visible_dialog(w.window)) != nullptr;
        }));
        GtkWidget* button = find_button(GTK_WIDGET(dialog), response);
        ASSERT_NE(button, nullptr) << response;
        click(button);
        ASSERT_TRUE(iterate_until(
            [&] { return adw_application_window_get_visible_dialog(w.window) == nullptr; }));
    }
    std::vector<AdwApplicationWindow*> windows;
};

TEST_F(Installer, ChoosePageListsDisksAsOneRadioGroup) {
    Machine m;
    auto w = open(m.sys.sources());
    EXPECT_EQ(page(w), "choose");
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(w.window)), "Install Tamsel");
    EXPECT_TRUE(gtk_widget_get_sensitive(GTK_WIDGET(w.disk_list)));
    ASSERT_EQ(w.rows.size(), 2u);
    EXPECT_STREQ(adw_preferences_row_get_title(ADW_PREFERENCES_ROW(w.rows[0])), "Samsung SSD 870");
    EXPECT_STREQ(adw_action_row_get_subtitle(w.rows[0]), "/dev/sda · 500 GB");
    EXPECT_STREQ(adw_action_row_get_subtitle(w.rows[1]), "/dev/sdb · 62 GB · removable");
    for (auto* c : w.checks) EXPECT_FALSE(gtk_check_button_get_active(c));
    EXPECT_FALSE(gtk_widget_get_sensitive(GTK_WIDGET(w.install)));

    gtk_widget_activate(GTK_WIDGET(w.rows[1])); // a tap on the row
    EXPECT_TRUE(gtk_check_button_get_active(w.checks[1]));
    EXPECT_TRUE(iterate_until([&] { return gtk_widget_get_sensitive(GTK_WIDGET(w.install)); }));
    gtk_check_button_set_active(w.checks[0], TRUE);
    EXPECT_FALSE(gtk_check_button_get_active(w.checks[1]));
}

TEST_F(Installer, NoDiskSaysSo) {
    Sysfs sys("empty");
    sys.disk("mmcblk0", 15237120);
    sys.live_label("mmcblk0");
    auto w = open(sys.sources());
    EXPECT_TRUE(w.rows.empty());
    EXPECT_STREQ(adw_preferences_group_get_description(w.disk_list),
                 "No disk of 8 GB or more was found.");
    EXPECT_STREQ(adw_preferences_group_get_description(w.intro),
                 "Tamsel is copied to the disk you choose. Everything on that disk is erased: "
                 "back it up first. The USB stick you started from is not listed.");
}

TEST_F(Installer, NotLiveDisablesTheDiskList) {
    Machine m(false);
    auto w = open(m.sys.sources());
    EXPECT_STREQ(adw_preferences_group_get_description(w.intro),
                 "This is not the live USB: Tamsel is installed already. Start the PC from the "
                 "Tamsel USB stick to install it on another disk.");
    EXPECT_FALSE(gtk_widget_is_sensitive(GTK_WIDGET(w.checks[0])));
    // Several periodic updates later Install is still off.
    bool waited = false;
    tamsel::add_timeout(700, [&] { return waited = true, false; });
    iterate_until([&] { return waited; });
    EXPECT_FALSE(gtk_widget_get_sensitive(GTK_WIDGET(w.install)));
}

TEST_F(Installer, CancelLeavesTheChoosePage) {
    fake::tool("sudo", "done\n");
    Machine m;
    auto w = open(m.sys.sources());
    gtk_check_button_set_active(w.checks[0], TRUE);
    ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_sensitive(GTK_WIDGET(w.install)); }));
    click(GTK_WIDGET(w.install));
    AdwDialog* dialog = nullptr;
    ASSERT_TRUE(iterate_until(
        [&] { return (dialog = adw_application_window_get_visible_dialog(w.window)) != nullptr; }));
    auto* alert = ADW_ALERT_DIALOG(dialog);
    EXPECT_STREQ(adw_alert_dialog_get_heading(alert), "Erase this disk?");
    EXPECT_STREQ(adw_alert_dialog_get_body(alert),
                 "Everything on /dev/sda is erased and Tamsel is installed on it. This cannot be "
                 "undone.");
    EXPECT_STREQ(adw_alert_dialog_get_default_response(alert), "cancel");
    EXPECT_EQ(adw_alert_dialog_get_response_appearance(alert, "erase"), ADW_RESPONSE_DESTRUCTIVE);
    click(find_button(GTK_WIDGET(dialog), "Cancel"));
    ASSERT_TRUE(iterate_until(
        [&] { return adw_application_window_get_visible_dialog(w.window) == nullptr; }));
    EXPECT_EQ(page(w), "choose");
    EXPECT_TRUE(gtk_widget_get_sensitive(GTK_WIDGET(w.install)));
    EXPECT_TRUE(fake::tool_calls("sudo").empty());
}

TEST_F(Installer, FollowsTheScriptUntilDoneThenRestarts) {
    fake::tool_script("sudo", "echo 'progress 42 Copying files'\n" + gate("g1") +
                                  "\necho 'progress 50'\necho 'not a command'\n" + gate("g2") +
                                  "\necho done\nexit 3");
    Machine m;
    auto w = open(m.sys.sources());
    choose_and_answer(w, 1, "Erase and Install");
    EXPECT_EQ(page(w), "installing");
    ASSERT_TRUE(iterate_until(
        [&] { return std::string(gtk_label_get_label(w.status)) == "Copying files"; }));
    EXPECT_DOUBLE_EQ(gtk_progress_bar_get_fraction(w.bar), 0.42);
    EXPECT_EQ(fake::tool_calls("sudo"), (std::vector<std::vector<std::string>>{
                                            {"-n", "/usr/sbin/tamsel-install", "/dev/sdb"}}));
    open_gate("g1");
    ASSERT_TRUE(iterate_until([&] { return gtk_progress_bar_get_fraction(w.bar) == 0.5; }));
    EXPECT_STREQ(gtk_label_get_label(w.status), "");
    EXPECT_EQ(page(w), "installing");
    open_gate("g2");
    ASSERT_TRUE(iterate_until([&] { return page(w) == "done"; }));

    fake::tool("sudo");
    fake::clear_tool_log();
    click(GTK_WIDGET(w.restart));
    ASSERT_TRUE(iterate_until([] { return !fake::tool_calls("sudo").empty(); }));
    EXPECT_EQ(fake::tool_calls("sudo"),
              (std::vector<std::vector<std::string>>{{"-n", "/usr/bin/svc", "reboot"}}));
    EXPECT_EQ(page(w), "done");
}

TEST_F(Installer, EndsOnTheFailOrDonePage) {
    struct Case {
        const char* name;
        std::string script;
        const char* page;
        const char* description;
        const char* label = nullptr; // the status text last shown, when checked
    };
    const Case cases[] = {
        {"error then exit", "echo 'progress 5 Checking'\necho 'error Disk too small'\nexit 1",
         "fail", "Disk too small"},
        {"no output", "exit 0", "fail", "The installer stopped."},
        {"message with markup characters", "echo 'error Disk <sdb> & more'\nexit 1", "fail",
         "Disk <sdb> & more"},
        {"empty last error", "echo 'error Bad'\necho 'error '\nexit 1", "fail",
         "The installer stopped."},
        {"password needed", "echo 'sudo: a password is required' >&2\nexit 1", "fail",
         "The installer stopped."},
        // A stray byte from a tool on the error stream does not end the reading.
        {"invalid UTF-8",
         "printf 'progress 60 Fin\\377ished\\n'\nprintf 'cp: \\377\\376: no such file\\n' >&2\n"
         "echo done",
         "done", "", "Fin\uFFFDished"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::tool_script("sudo", c.script);
        Machine m;
        auto w = open(m.sys.sources());
        choose_and_answer(w, 0, "Erase and Install");
        ASSERT_TRUE(iterate_until([&] { return page(w) == "fail" || page(w) == "done"; }));
        EXPECT_EQ(page(w), c.page);
        if (page(w) == "fail") {
            EXPECT_EQ(installer::test::description_text(w.fail), c.description);
        }
        if (c.label) {
            EXPECT_STREQ(gtk_label_get_label(w.status), c.label);
        }
    }
}

TEST_F(Installer, ScriptThatCannotStartShowsTheError) {
    std::string path = g_getenv("PATH");
    g_setenv("PATH", (fs::path(getenv("TAMSEL_TEST_TMP")) / "empty").c_str(), TRUE);
    Machine m;
    auto w = open(m.sys.sources());
    choose_and_answer(w, 0, "Erase and Install");
    g_setenv("PATH", path.c_str(), TRUE);
    EXPECT_EQ(page(w), "fail");
    std::string text = installer::test::description_text(w.fail);
    EXPECT_NE(text.find("sudo"), std::string::npos) << text;
}

// After a failure the user chooses again from the list as it was left, and
// can install on the next disk; or quits.
TEST_F(Installer, FailPageLeadsBackToTheDiskListOrQuits) {
    fake::tool_script("sudo",
                      "echo 'progress 30 Copying files'\necho 'error Disk too small'\nexit 1");
    Machine m;
    auto w = open(m.sys.sources());
    choose_and_answer(w, 1, "Erase and Install");
    ASSERT_TRUE(iterate_until([&] { return page(w) == "fail"; }));
    EXPECT_EQ(installer::test::description_text(w.fail), "Disk too small");
    click(GTK_WIDGET(w.choose_another));
    EXPECT_EQ(page(w), "choose");
    EXPECT_TRUE(gtk_check_button_get_active(w.checks[1])) << "the choice is kept";
    EXPECT_TRUE(gtk_widget_get_sensitive(GTK_WIDGET(w.install)));
    EXPECT_EQ(gtk_progress_bar_get_fraction(w.bar), 0);
    EXPECT_STREQ(gtk_label_get_label(w.status), "Starting");

    fake::tool_script("sudo", "echo done");
    fake::clear_tool_log();
    choose_and_answer(w, 0, "Erase and Install");
    ASSERT_TRUE(iterate_until([&] { return page(w) == "done"; }));
    EXPECT_EQ(fake::tool_calls("sudo"), (std::vector<std::vector<std::string>>{
                                            {"-n", "/usr/sbin/tamsel-install", "/dev/sda"}}));

    fake::tool_script("sudo", "exit 1");
    auto other = installer::build(app, m.sys.sources());
    GtkWidget* window = GTK_WIDGET(other.window);
    g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&window));
    choose_and_answer(other, 0, "Erase and Install");
    ASSERT_TRUE(iterate_until([&] { return page(other) == "fail"; }));
    click(GTK_WIDGET(other.quit));
    EXPECT_TRUE(iterate_until([&] { return window == nullptr; })) << "Quit closes the window";
}

TEST_F(Installer, ConfirmationNamesTheDiskAndTabGoesFromButtonToButton) {
    Machine m;
    auto w = open(m.sys.sources());
    gtk_check_button_set_active(w.checks.at(1), TRUE);
    ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_sensitive(GTK_WIDGET(w.install)); }));
    click(GTK_WIDGET(w.install));
    AdwDialog* dialog = nullptr;
    ASSERT_TRUE(iterate_until(
        [&] { return (dialog = adw_application_window_get_visible_dialog(w.window)) != nullptr; }));
    GtkWidget* which = adw_alert_dialog_get_extra_child(ADW_ALERT_DIALOG(dialog));
    ASSERT_TRUE(which && GTK_IS_LABEL(which));
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(which)),
                 "SanDisk Extreme\n/dev/sdb · 62 GB · removable");

    auto focused = [&] {
        GtkWidget* f = gtk_root_get_focus(GTK_ROOT(w.window));
        return f && GTK_IS_BUTTON(f) && gtk_widget_get_mapped(f) &&
                       gtk_button_get_label(GTK_BUTTON(f))
                   ? std::string(gtk_button_get_label(GTK_BUTTON(f)))
                   : std::string("(no visible button)");
    };
    ASSERT_TRUE(iterate_until([&] { return focused() == "Cancel"; }));
    std::vector<std::string> stops;
    for (int i = 0; i < 3; ++i) {
        g_signal_emit_by_name(w.window, "move-focus", GTK_DIR_TAB_FORWARD);
        stops.push_back(focused());
    }
    EXPECT_EQ(stops,
              (std::vector<std::string>{"Erase and Install", "Cancel", "Erase and Install"}));
    click(find_button(GTK_WIDGET(dialog), "Cancel"));
}

// The centred progress page keeps its height whatever the status says.
TEST_F(Installer, ProgressPageDoesNotJumpWithTheStatusText) {
    Machine m;
    auto w = open(m.sys.sources());
    GtkWidget* box = gtk_widget_get_parent(GTK_WIDGET(w.status));
    auto height = [&](const char* text) {
        gtk_label_set_label(w.status, text);
        int minimum = 0, natural = 0;
        gtk_widget_measure(box, GTK_ORIENTATION_VERTICAL, 400, &minimum, &natural, nullptr,
                           nullptr);
        return natural;
    };
    int one_line = height("Starting");
    EXPECT_EQ(height(""), one_line);
    EXPECT_EQ(height("Copying files to /dev/sda: 1234 of 56789 files, 12.3 GB of 40.1 GB, about "
                     "three minutes left"),
              one_line);
    EXPECT_EQ(height(std::string(300, 'x').c_str()), one_line);
}

TEST_F(Installer, ControlWClosesAndControlQQuits) {
    installer::add_shortcuts(app);
    auto actions = [](const char* accel) {
        std::vector<std::string> out;
        char** names = gtk_application_get_actions_for_accel(GTK_APPLICATION(app), accel);
        for (char** n = names; n && *n; ++n) out.push_back(*n);
        g_strfreev(names);
        return out;
    };
    EXPECT_EQ(actions("<Control>w"), std::vector<std::string>{"window.close"});
    EXPECT_EQ(actions("<Control>q"), std::vector<std::string>{"app.quit"});

    Machine m;
    GtkWidget* first = GTK_WIDGET(installer::build(app, m.sys.sources()).window);
    GtkWidget* second = GTK_WIDGET(installer::build(app, m.sys.sources()).window);
    for (GtkWidget** w : {&first, &second})
        g_object_add_weak_pointer(G_OBJECT(*w), reinterpret_cast<gpointer*>(w));
    gtk_widget_activate_action(first, "window.close", nullptr);
    ASSERT_TRUE(iterate_until([&] { return first == nullptr; }));
    EXPECT_NE(second, nullptr);
    g_action_group_activate_action(G_ACTION_GROUP(app), "quit", nullptr);
    ASSERT_TRUE(iterate_until([&] { return second == nullptr; })) << "Ctrl+Q closes every window";
    g_action_map_remove_action(G_ACTION_MAP(app), "quit");
}

// Closing the window mid-install leaves the app running until the script has
// written its last line; else it would die of a broken pipe mid-copy.
TEST(InstallerApp, ClosingTheWindowLetsTheInstallFinish) {
    fs::path finished = fs::path(getenv("TAMSEL_TEST_TMP")) / "finished";
    // More output than a pipe holds, after the window is gone.
    fake::tool_script("sudo", "echo 'progress 1 Copying'\n" + gate("close") +
                                  "\nyes 'progress 50 Copying files' | head -c 1000000\n"
                                  "touch " +
                                  fake::sh_quote(finished) + "\necho done");
    Machine m;
    auto second = tamsel::Ref<AdwApplication>::adopt(
        adw_application_new("org.tamsel.Installer", G_APPLICATION_NON_UNIQUE));
    bool activated = false;
    tamsel::connect(second.get(), "activate", [&](GApplication* a) {
        activated = true;
        auto w = installer::build(ADW_APPLICATION(a), m.sys.sources());
        gtk_check_button_set_active(w.checks[0], TRUE);
        ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_sensitive(GTK_WIDGET(w.install)); }));
        click(GTK_WIDGET(w.install));
        AdwDialog* dialog = nullptr;
        ASSERT_TRUE(iterate_until([&] {
            return (dialog = adw_application_window_get_visible_dialog(w.window)) != nullptr;
        }));
        click(find_button(GTK_WIDGET(dialog), "Erase and Install"));
        ASSERT_TRUE(
            iterate_until([&] { return std::string(gtk_label_get_label(w.status)) == "Copying"; }));
        gtk_window_destroy(GTK_WINDOW(w.window));
        open_gate("close");
    });
    g_application_run(G_APPLICATION(second.get()), 0, nullptr);
    EXPECT_TRUE(activated);
    EXPECT_TRUE(fs::exists(finished));
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    app = adw_application_new("org.tamsel.InstallerTest", G_APPLICATION_NON_UNIQUE);
    tamsel::Error error;
    if (!g_application_register(G_APPLICATION(app), nullptr, error.out())) {
        g_printerr("cannot register: %s\n", error.message().c_str());
        return 1;
    }
    int status = RUN_ALL_TESTS();
    g_object_unref(app);
    return status;
}

// The phone window in-process under Xvfb: `update` driven with call lists,
// the dial pad against the mock modem, the watching phone against the mock
// modem coming, going and changing fast, fake pw-play, kill, wpctl and
// voice-call program on the test PATH.
#include "fake_tools.hpp"
#include "keypad.hpp"
#include "log.hpp"
#include "mm_mock.hpp"
#include "notify_listener.hpp"
#include "phone.hpp"
#include "widgets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <utility>

using namespace phone;
using namespace tamsel::test;
using modem::Call;

namespace {

GtkApplication* app() {
    static GtkApplication* instance = [] {
        auto* a =
            GTK_APPLICATION(adw_application_new("org.tamsel.PhoneTest", G_APPLICATION_NON_UNIQUE));
        g_application_register(G_APPLICATION(a), nullptr, nullptr);
        load_style();
        return a;
    }();
    return instance;
}

std::string tmp(const std::string& name) {
    return std::string(g_getenv("TAMSEL_TEST_TMP")) + "/" + name;
}

bool gone(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

std::vector<pid_t> pids(const std::string& file) {
    std::vector<pid_t> out;
    std::ifstream f(file);
    pid_t p;
    while (f >> p) out.push_back(p);
    return out;
}

// The /proc entry of a thread of this process, other than the main one, that
// has child processes; empty if there is none.
std::string thread_with_children() {
    for (auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        if (task.path().filename() == std::to_string(::getpid())) continue;
        if (!read_file(task.path() / "children").empty()) return task.path().string();
    }
    return "";
}

std::string page(const Shared& p) {
    return gtk_stack_get_visible_child_name(p->stack);
}
std::string text(GtkLabel* label) {
    return gtk_label_get_text(label);
}
bool shown(GtkWidget* w) {
    return gtk_widget_get_visible(w);
}

void click(GtkWidget* button) {
    g_signal_emit_by_name(button, "clicked");
}

// The calls the Recents list holds, newest first.
std::vector<log::Entry> listed(const Shared& p) {
    std::vector<log::Entry> out;
    GListModel* model = G_LIST_MODEL(p->recent_calls.model.get());
    for (guint i = 0; i < g_list_model_get_n_items(model); ++i) {
        tamsel::Ref<GObject> item =
            tamsel::Ref<GObject>::adopt(G_OBJECT(g_list_model_get_item(model, i)));
        out.push_back(recent_entry(item.get()));
    }
    return out;
}

void collect_rows(GtkWidget* root, std::vector<GtkWidget*>& out) {
    for (GtkWidget* c = gtk_widget_get_first_child(root); c; c = gtk_widget_get_next_sibling(c)) {
        if (g_object_get_data(G_OBJECT(c), "title"))
            out.push_back(c);
        else
            collect_rows(c, out);
    }
}

std::string title(GtkWidget* row) {
    return gtk_label_get_text(GTK_LABEL(g_object_get_data(G_OBJECT(row), "title")));
}

// The row drawn for the call numbered `number`, once the Recents page shows.
GtkWidget* row(const Shared& p, const std::string& number) {
    gtk_window_present(p->window);
    adw_view_stack_set_visible_child_name(ADW_VIEW_STACK(p->views), "recents");
    GtkWidget* found = nullptr;
    iterate_until([&] {
        std::vector<GtkWidget*> all;
        collect_rows(GTK_WIDGET(p->recents), all);
        for (GtkWidget* r : all)
            if (gtk_widget_get_mapped(r) && title(r) == number) found = r;
        return found != nullptr;
    });
    return found;
}

std::string icon(GtkWidget* row) {
    GtkWidget* image = find_widget(row, GTK_TYPE_IMAGE);
    return image && gtk_image_get_icon_name(GTK_IMAGE(image))
               ? gtk_image_get_icon_name(GTK_IMAGE(image))
               : "";
}

Call ringing(const std::string& number, const std::string& state = "incoming") {
    return Call{"/org/freedesktop/ModemManager1/Call/1", state, number, true};
}
Call outgoing(const std::string& state, const std::string& number = "555") {
    return Call{"/org/freedesktop/ModemManager1/Call/2", state, number, false};
}

class PhoneGui : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::remove(log::path());
        clear_tool_log();
        std::filesystem::remove(tmp("pw-play.pids"));
        tool_script("pw-play", "echo $$ >> " + sh_quote(tmp("pw-play.pids")) + "\nexec sleep 30");
        // The shell's own kill does the work, so the program really stops.
        tool_script("kill", "kill \"$@\"");
        tool("wpctl");
        voice_program("exec sleep 60");
        phone = build(app(), Paths{.ringtone = "/test/ring.ogg", .voicecall = tmp("voicecall")});
    }
    void TearDown() override {
        update(phone, {});
        gtk_window_destroy(phone->window);
    }

    void voice_program(const std::string& body) {
        write_file(tmp("voicecall"), "#!/bin/sh\n" + body + "\n");
        ::chmod(tmp("voicecall").c_str(), 0755);
    }

    Shared phone;
};

} // namespace

TEST_F(PhoneGui, IncomingCallRingsIsAnsweredAndLogged) {
    NotifyListener notifications;
    update(phone, {ringing("555")});
    EXPECT_EQ(page(phone), "call");
    EXPECT_EQ(text(phone->who), "555");
    EXPECT_EQ(text(phone->status), "Incoming call");
    EXPECT_TRUE(shown(phone->incoming_buttons));
    EXPECT_FALSE(shown(phone->call_buttons));
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(phone->window)))
        << "an incoming call presents the window";
    ASSERT_TRUE(phone->ringer);
    ASSERT_TRUE(phone->voice);
    pid_t voice = phone->voice->pid();
    ASSERT_TRUE(iterate_until([] { return !tool_calls("pw-play").empty(); }));
    EXPECT_EQ(tool_calls("pw-play")[0], std::vector<std::string>{"/test/ring.ogg"});

    update(phone, {ringing("555", "active")});
    EXPECT_FALSE(phone->ringer);
    ASSERT_TRUE(phone->voice);
    EXPECT_EQ(phone->voice->pid(), voice)
        << "the voice path keeps running from ringing into the call";
    EXPECT_FALSE(shown(phone->incoming_buttons));
    EXPECT_TRUE(shown(phone->call_buttons));
    EXPECT_EQ(text(phone->status), "Incoming call") << "the timer, not the update, shows the time";
    ASSERT_TRUE(phone->started);
    ASSERT_TRUE(iterate_until([] {
        auto all = pids(tmp("pw-play.pids"));
        return !all.empty() && std::all_of(all.begin(), all.end(), gone);
    })) << "the player is killed once the call is answered";

    *phone->started -= 75 * G_USEC_PER_SEC;
    tick(*phone);
    EXPECT_EQ(text(phone->status), "1:15");

    update(phone, {});
    EXPECT_EQ(page(phone), "main");
    EXPECT_FALSE(phone->voice);
    EXPECT_FALSE(phone->started);
    EXPECT_TRUE(gone(voice));
    EXPECT_EQ(tool_calls("kill"),
              (std::vector<std::vector<std::string>>{{"-TERM", std::to_string(voice)}}));
    auto logged = read_file(log::path());
    EXPECT_NE(logged.find("\tin\t1\t75\t555\n"), std::string::npos) << logged;
    iterate_until([] { return false; }, 300);
    EXPECT_TRUE(notifications.notes.empty()) << "an answered call is no missed call";
}

TEST_F(PhoneGui, MissedCallFromUnknownIsLoggedAndAnnounced) {
    NotifyListener notifications;
    update(phone, {ringing("")});
    EXPECT_EQ(text(phone->who), "Unknown");
    update(phone, {});
    EXPECT_EQ(read_file(log::path()).substr(16), "\tin\t0\t0\t\n");
    ASSERT_TRUE(iterate_until([&] { return notifications.notes.size() == 1; }));
    EXPECT_EQ(notifications.text(0), "('Phone', 0, '', 'Missed call', 'Unknown', [], "
                                     "{'desktop-entry': <'org.tamsel.Phone'>}, -1)");
    ASSERT_EQ(listed(phone).size(), 1u);
    EXPECT_EQ(listed(phone)[0].number, "");
    GtkWidget* r = row(phone, "Unknown");
    ASSERT_TRUE(r) << "an unknown caller reads as on the call page";
    EXPECT_EQ(icon(r), "call-missed-symbolic");
    EXPECT_TRUE(gtk_widget_has_css_class(r, "error"));
    EXPECT_TRUE(gtk_widget_has_css_class(find_widget(r, GTK_TYPE_IMAGE), "error"));
}

TEST_F(PhoneGui, StatusFollowsTheCallState) {
    struct Step {
        const char* state;
        const char* status;
    } steps[] = {
        {"dialing", "Calling…"}, {"alerting", "Ringing…"}, {"unknown", ""}, {"held", "On hold"}};
    for (auto& s : steps) {
        update(phone, {outgoing(s.state)});
        EXPECT_EQ(text(phone->status), s.status) << s.state;
        EXPECT_TRUE(shown(phone->call_buttons)) << s.state;
        EXPECT_FALSE(phone->ringer) << s.state;
        EXPECT_FALSE(phone->started) << s.state;
    }
    EXPECT_TRUE(tool_calls("pw-play").empty()) << "outgoing calls never ring here";

    update(phone, {outgoing("active")});
    ASSERT_TRUE(phone->started);
    gint64 first_active = *phone->started;
    update(phone, {outgoing("held")});
    EXPECT_EQ(text(phone->status), "On hold");
    tick(*phone);
    EXPECT_EQ(text(phone->status), "0:00") << "the next tick shows the elapsed time again";
    update(phone, {outgoing("active")});
    EXPECT_EQ(*phone->started, first_active);

    update(phone, {});
    EXPECT_NE(read_file(log::path()).find("\tout\t1\t"), std::string::npos);
}

TEST_F(PhoneGui, WaitingCallDuringActiveCallDoesNotRing) {
    update(phone, {outgoing("active", "111"), ringing("222", "waiting")});
    EXPECT_EQ(text(phone->who), "111");
    EXPECT_TRUE(shown(phone->call_buttons));
    EXPECT_FALSE(shown(phone->incoming_buttons));
    EXPECT_FALSE(phone->ringer);
    ASSERT_TRUE(phone->current);
    EXPECT_EQ(phone->current->number, "111");
    // The waiting call listed first changes nothing.
    update(phone, {ringing("222", "waiting"), outgoing("active", "111")});
    EXPECT_EQ(text(phone->who), "111");
    EXPECT_FALSE(phone->ringer);
}

// The keypad reached from a call is that call's: it shows the call, hangs it
// up, goes back to it, and places no second call.
TEST_F(PhoneGui, KeypadDuringACallStaysWithTheCall) {
    MockModem mm;
    std::string path = mm.add_call("777", 4, 2);
    adw_view_stack_set_visible_child_name(ADW_VIEW_STACK(phone->views), "recents");
    update(phone, {Call{path, "active", "777", false}});
    click(phone->show_keypad);
    EXPECT_STREQ(adw_view_stack_get_visible_child_name(ADW_VIEW_STACK(phone->views)), "keypad");
    EXPECT_EQ(page(phone), "main");
    EXPECT_TRUE(shown(phone->call_banner));
    EXPECT_EQ(text(GTK_LABEL(find_widget(phone->call_banner, GTK_TYPE_LABEL))), "777");
    EXPECT_TRUE(shown(phone->keypad_hang_up));
    EXPECT_FALSE(shown(phone->call)) << "no call button while a call is on";
    EXPECT_FALSE(adw_view_switcher_bar_get_reveal(ADW_VIEW_SWITCHER_BAR(phone->switcher)));
    *phone->started -= 7 * G_USEC_PER_SEC;
    tick(*phone);
    EXPECT_EQ(text(GTK_LABEL(
                  gtk_widget_get_next_sibling(find_widget(phone->call_banner, GTK_TYPE_LABEL)))),
              "0:07");

    // Neither the keys nor Enter place another call; the tone that follows
    // shows the phone has sent everything it was going to.
    keypad::press(phone, "9");
    keypad::dial(phone);
    EXPECT_TRUE(keypad::key(phone, GDK_KEY_Return, GdkModifierType(0)));
    EXPECT_TRUE(keypad::key(phone, GDK_KEY_5, GdkModifierType(0)));
    ASSERT_TRUE(iterate_until([&] { return mm.method_calls(path, "SendDtmf").size() == 2; }));
    EXPECT_TRUE(mm.method_calls(MockModem::MODEM, "CreateCall").empty());
    EXPECT_EQ(text(phone->digits), "95");

    click(phone->hide_keypad);
    EXPECT_EQ(page(phone), "call");
    click(phone->show_keypad);
    EXPECT_TRUE(keypad::key(phone, GDK_KEY_Escape, GdkModifierType(0)));
    EXPECT_EQ(page(phone), "call");
    click(phone->show_keypad);
    click(phone->keypad_hang_up);
    ASSERT_TRUE(iterate_until([&] { return !mm.method_calls(path, "Hangup").empty(); }));

    update(phone, {});
    EXPECT_FALSE(shown(phone->call_banner));
    EXPECT_TRUE(shown(phone->call));
    EXPECT_FALSE(shown(phone->keypad_hang_up));
    EXPECT_STREQ(adw_view_stack_get_visible_child_name(ADW_VIEW_STACK(phone->views)), "recents")
        << "back where the call found the user";
}

TEST_F(PhoneGui, KeypadDuringACallIsKeptUntilTheNextCall) {
    update(phone, {outgoing("active")});
    EXPECT_EQ(page(phone), "call");
    click(phone->show_keypad);
    EXPECT_EQ(page(phone), "main");
    update(phone, {outgoing("active")});
    EXPECT_EQ(page(phone), "main");
    update(phone, {outgoing("held")});
    EXPECT_EQ(page(phone), "main");
    update(phone, {});
    update(phone, {outgoing("dialing")});
    EXPECT_EQ(page(phone), "call") << "a call from idle always shows the call page";
}

TEST_F(PhoneGui, IdleClearsDigitsAndShowsTheNewestHundredCalls) {
    EXPECT_TRUE(listed(phone).empty());
    EXPECT_STREQ(gtk_stack_get_visible_child_name(phone->recent_calls.pages), "empty");

    std::string lines;
    for (int i = 0; i < 150; ++i)
        lines += log::line(nullptr, std::to_string(1000 + i), i % 3 != 0, i % 3 == 1, 5);
    write_file(log::path(), lines + "only\tfour\tfields\there\n");
    gtk_label_set_text(phone->digits, "12");
    update(phone, {});
    EXPECT_EQ(text(phone->digits), "");
    EXPECT_STREQ(gtk_stack_get_visible_child_name(phone->recent_calls.pages), "list");
    auto calls = listed(phone);
    ASSERT_EQ(calls.size(), 100u);
    EXPECT_EQ(calls[0].number, "1149");
    EXPECT_EQ(calls[99].number, "1050");

    // 1149 (i = 149) was missed, 1148 answered, 1147 outgoing.
    struct Row {
        const char* number;
        const char* icon;
        bool error;
    } rows[] = {{"1149", "call-missed-symbolic", true},
                {"1148", "call-incoming-symbolic", false},
                {"1147", "call-outgoing-symbolic", false}};
    for (auto& want : rows) {
        GtkWidget* r = row(phone, want.number);
        ASSERT_TRUE(r) << want.number;
        EXPECT_EQ(icon(r), want.icon) << want.number;
        EXPECT_EQ(gtk_widget_has_css_class(r, "error"), want.error) << want.number;
    }

    click(find_widget(row(phone, "1148"), GTK_TYPE_BUTTON));
    EXPECT_EQ(text(phone->digits), "1148");
    EXPECT_STREQ(adw_view_stack_get_visible_child_name(ADW_VIEW_STACK(phone->views)), "recents");
    EXPECT_TRUE(tool_calls("pw-play").empty()) << "the row's button places no call";

    // A call that ends goes on top and the oldest shown makes room.
    log::add("2000", false, true, 3);
    update(phone, {});
    calls = listed(phone);
    ASSERT_EQ(calls.size(), 100u);
    EXPECT_EQ(calls[0].number, "2000");
    EXPECT_EQ(calls[99].number, "1051");
    ASSERT_TRUE(row(phone, "2000"));
}

TEST_F(PhoneGui, RecentsFollowTheLogAsItIsWrittenAndReplaced) {
    struct Step {
        const char* what;
        std::string contents;
        std::vector<std::string> numbers; // newest first
    } steps[] = {
        {"a last line still being written",
         log::line(nullptr, "1", true, true, 1) + "t\tin\t1\t2\t2",
         {"2", "1"}},
        {"the same line finished",
         log::line(nullptr, "1", true, true, 1) + "t\tin\t1\t2\t23\n",
         {"23", "1"}},
        {"appended",
         log::line(nullptr, "1", true, true, 1) + "t\tin\t1\t2\t23\n" +
             log::line(nullptr, "4", false, true, 1),
         {"4", "23", "1"}},
        {"rewritten shorter", log::line(nullptr, "9", true, true, 1), {"9"}},
        {"rewritten as long, other text",
         log::line(nullptr, "8", true, true, 1) + log::line(nullptr, "7", true, true, 1) +
             log::line(nullptr, "6", true, true, 1) + log::line(nullptr, "5", true, true, 1),
         {"5", "6", "7", "8"}},
    };
    for (auto& s : steps) {
        write_file(log::path(), s.contents);
        fill_recents(phone);
        std::vector<std::string> got;
        for (auto& e : listed(phone)) got.push_back(e.number);
        EXPECT_EQ(got, s.numbers) << s.what;
    }
    std::filesystem::remove(log::path());
    fill_recents(phone);
    EXPECT_TRUE(listed(phone).empty()) << "removed";
    EXPECT_STREQ(gtk_stack_get_visible_child_name(phone->recent_calls.pages), "empty");
}

// A number without spaces, however long, fits the phone's 360 px on every
// page it shows on.
TEST_F(PhoneGui, LongNumbersNeverWidenTheWindow) {
    std::string number(200, '7');
    write_file(log::path(), log::line(nullptr, number, true, false, 0));
    fill_recents(phone);
    auto minimum = [&] {
        int min = 0, nat = 0;
        gtk_widget_measure(GTK_WIDGET(phone->window), GTK_ORIENTATION_HORIZONTAL, -1, &min, &nat,
                           nullptr, nullptr);
        return min;
    };
    ASSERT_TRUE(row(phone, number)) << "the row is drawn";
    EXPECT_LE(minimum(), 360) << "Recents";
    update(phone, {ringing(number)});
    EXPECT_LE(minimum(), 360) << "ringing";
    update(phone, {ringing(number, "active")});
    click(phone->show_keypad);
    gtk_label_set_text(phone->digits, number.c_str());
    EXPECT_LE(minimum(), 360) << "the keypad of the call";
}

TEST_F(PhoneGui, NumbersAreShownAsTextNotMarkup) {
    write_file(log::path(), log::line(nullptr, "<b>&amp", true, true, 1));
    update(phone, {});
    GtkWidget* r = row(phone, "<b>&amp");
    ASSERT_TRUE(r);
    EXPECT_FALSE(gtk_label_get_use_markup(GTK_LABEL(g_object_get_data(G_OBJECT(r), "title"))));
}

TEST_F(PhoneGui, RingtoneRepeatsUntilTheRingStops) {
    tool_script("pw-play", "echo $$ >> " + sh_quote(tmp("pw-play.pids")) + "\nexec sleep 0.2");
    update(phone, {ringing("555")});
    ASSERT_TRUE(iterate_until([] { return tool_calls("pw-play").size() >= 3; }));
    // The players are children of the ringing thread: once it has ended, no
    // player is left and none can start, however slow the machine.
    std::string ringing_thread;
    ASSERT_TRUE(iterate_until([&] { return !(ringing_thread = thread_with_children()).empty(); }));
    update(phone, {});
    EXPECT_TRUE(iterate_until([&] { return !std::filesystem::exists(ringing_thread); }))
        << "the ringing thread ends once the ring stopped";
    auto after = tool_calls("pw-play").size();
    for (pid_t p : pids(tmp("pw-play.pids"))) EXPECT_TRUE(gone(p)) << "player " << p;
    EXPECT_EQ(tool_calls("pw-play").size(), after);
}

TEST_F(PhoneGui, CallsWorkWithoutTheVoiceProgram) {
    phone->paths.voicecall = tmp("no-such-voicecall");
    update(phone, {ringing("555")});
    EXPECT_FALSE(phone->voice);
    EXPECT_EQ(page(phone), "call");
    update(phone, {ringing("555", "active")});
    EXPECT_FALSE(phone->voice);
    EXPECT_TRUE(shown(phone->call_buttons));
    update(phone, {});
    EXPECT_TRUE(tool_calls("kill").empty());
}

TEST_F(PhoneGui, HungVoiceProgramIsKilledAfterTheGraceTime) {
    std::filesystem::remove(tmp("voicecall.ready"));
    voice_program("trap '' TERM\ntouch " + sh_quote(tmp("voicecall.ready")) + "\nexec sleep 60");
    update(phone, {ringing("555")});
    ASSERT_TRUE(phone->voice);
    pid_t pid = phone->voice->pid();
    ASSERT_TRUE(iterate_until([] { return std::filesystem::exists(tmp("voicecall.ready")); }));
    update(phone, {});
    EXPECT_TRUE(gone(pid));
    EXPECT_EQ(tool_calls("kill").size(), 1u);
}

TEST_F(PhoneGui, MuteRunsWpctlInOrderAndEndsWithTheCall) {
    auto icon_of = [&] { return std::string(gtk_button_get_icon_name(GTK_BUTTON(phone->mute))); };
    EXPECT_EQ(icon_of(), "audio-input-microphone-symbolic");
    update(phone, {outgoing("active")});
    for (gboolean on : std::initializer_list<gboolean>{TRUE, FALSE, TRUE})
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(phone->mute), on);
    EXPECT_EQ(icon_of(), "microphone-sensitivity-muted-symbolic");
    update(phone, {});
    EXPECT_FALSE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(phone->mute)))
        << "the next call does not start muted";
    EXPECT_EQ(icon_of(), "audio-input-microphone-symbolic");
    auto mute = [](const char* on) {
        return std::vector<std::string>{"set-mute", "@DEFAULT_AUDIO_SOURCE@", on};
    };
    std::vector<std::vector<std::string>> want{mute("1"), mute("0"), mute("1"), mute("0")};
    EXPECT_TRUE(iterate_until([&] { return tool_calls("wpctl") == want; }))
        << tool_calls("wpctl").size();
}

// The dial pad's actions, against the mock modem.

namespace {

std::string arg0(const tamsel::Variant& args) {
    auto boxed = tamsel::Variant::adopt(g_variant_get_child_value(args.get(), 0));
    auto value = tamsel::Variant::adopt(g_variant_get_variant(boxed.get()));
    return tamsel::GStr(g_variant_print(value.get(), FALSE)).str();
}

} // namespace

TEST_F(PhoneGui, KeysSendTonesOnlyToAnActiveCall) {
    MockModem mm;
    for (auto* key : {"1", "2", "3"}) keypad::press(phone, key);
    EXPECT_EQ(text(phone->digits), "123");

    std::string held = mm.add_call("555", 5, 2);
    std::string active = mm.add_call("777", 4, 1);
    phone->calls = {Call{held, "held", "555", false}};
    keypad::press(phone, "4");
    phone->calls = {Call{held, "held", "555", false}, Call{active, "active", "777", true}};
    keypad::press(phone, "5");
    EXPECT_EQ(text(phone->digits), "12345");
    ASSERT_TRUE(iterate_until([&] { return !mm.method_calls(active, "SendDtmf").empty(); }));
    EXPECT_EQ(arg0(mm.method_calls(active, "SendDtmf")[0]), "'5'");
    EXPECT_TRUE(mm.method_calls(held, "SendDtmf").empty());
    click(phone->hang_up);
    ASSERT_TRUE(iterate_until([&] { return !mm.method_calls(active, "Hangup").empty(); }));
    ASSERT_TRUE(iterate_until([&] { return !mm.method_calls(held, "Hangup").empty(); }));
}

TEST_F(PhoneGui, DialShowsTheCallPageAndPlacesTheCall) {
    MockModem mm;
    gtk_label_set_text(phone->digits, "555");
    keypad::dial(phone);
    EXPECT_EQ(page(phone), "call");
    EXPECT_EQ(text(phone->who), "555");
    EXPECT_EQ(text(phone->status), "Calling…");
    EXPECT_TRUE(shown(phone->call_buttons));
    EXPECT_FALSE(shown(phone->incoming_buttons));
    std::string call = "/org/freedesktop/ModemManager1/Call/1";
    ASSERT_TRUE(iterate_until([&] {
        return !mm.method_calls(MockModem::MODEM, "CreateCall").empty() &&
               !mm.method_calls(call, "Start").empty();
    }));
    EXPECT_EQ(text(phone->status), "Calling…");
    EXPECT_EQ(text(phone->digits), "555");
}

TEST_F(PhoneGui, FailedDialSaysSoAndLeadsBackToTheDialPad) {
    MockModem mm(false);
    gtk_label_set_text(phone->digits, "555");
    keypad::dial(phone);
    ASSERT_TRUE(iterate_until([&] { return text(phone->status) != "Calling…"; }));
    EXPECT_EQ(text(phone->status), "Call failed: no modem");
    EXPECT_EQ(page(phone), "call") << "the failure is shown where the call was";
    EXPECT_TRUE(shown(phone->hang_up));
    click(phone->hang_up);
    EXPECT_EQ(page(phone), "main");
    EXPECT_EQ(text(phone->digits), "555") << "the number is kept to try again";
    EXPECT_TRUE(shown(phone->call));
    EXPECT_FALSE(shown(phone->call_banner));
    EXPECT_TRUE(adw_view_switcher_bar_get_reveal(ADW_VIEW_SWITCHER_BAR(phone->switcher)));

    // Escape leaves a failed call page as well.
    keypad::dial(phone);
    ASSERT_TRUE(iterate_until([&] { return text(phone->status) == "Call failed: no modem"; }));
    EXPECT_TRUE(keypad::key(phone, GDK_KEY_Escape, GdkModifierType(0)));
    EXPECT_EQ(page(phone), "main");
}

TEST_F(PhoneGui, DialWithNothingTypedFillsInTheLastNumberCalled) {
    keypad::dial(phone);
    EXPECT_EQ(text(phone->digits), "");
    EXPECT_EQ(page(phone), "main");
    write_file(log::path(), log::line(nullptr, "333", false, true, 1) +
                                log::line(nullptr, "555", false, false, 0) +
                                log::line(nullptr, "777", true, true, 4));
    keypad::dial(phone);
    EXPECT_EQ(text(phone->digits), "555");
    EXPECT_EQ(page(phone), "main") << "redial only fills in the number";
    keypad::erase(phone);
    EXPECT_EQ(text(phone->digits), "55");
}

namespace {

// Hands a key press to the window as the keyboard does.
bool type_key(const Shared& p, guint keyval, GdkModifierType state = GdkModifierType(0)) {
    tamsel::Ref<GListModel> controllers =
        tamsel::Ref<GListModel>::adopt(gtk_widget_observe_controllers(GTK_WIDGET(p->window)));
    for (guint i = 0; i < g_list_model_get_n_items(controllers.get()); ++i) {
        auto c = tamsel::Ref<GObject>::adopt(G_OBJECT(g_list_model_get_item(controllers.get(), i)));
        if (!GTK_IS_EVENT_CONTROLLER_KEY(c.get())) continue;
        gboolean taken = FALSE;
        g_signal_emit_by_name(c.get(), "key-pressed", keyval, 0u, state, &taken);
        if (taken) return true;
    }
    return false;
}

} // namespace

TEST_F(PhoneGui, DialPadTakesTheKeyboard) {
    MockModem mm;
    for (guint k : {GDK_KEY_1, GDK_KEY_KP_2, GDK_KEY_asterisk, GDK_KEY_numbersign, GDK_KEY_plus,
                    GDK_KEY_0, GDK_KEY_KP_Multiply})
        EXPECT_TRUE(type_key(phone, k)) << k;
    EXPECT_EQ(text(phone->digits), "12*#+0*");
    EXPECT_TRUE(type_key(phone, GDK_KEY_BackSpace));
    EXPECT_EQ(text(phone->digits), "12*#+0");
    EXPECT_FALSE(type_key(phone, GDK_KEY_a));
    EXPECT_FALSE(type_key(phone, GDK_KEY_3, GDK_CONTROL_MASK)) << "shortcuts are not digits";
    EXPECT_EQ(text(phone->digits), "12*#+0");

    // Typing is for the dial pad only, not for Recents behind it.
    adw_view_stack_set_visible_child_name(ADW_VIEW_STACK(phone->views), "recents");
    EXPECT_FALSE(type_key(phone, GDK_KEY_4));
    adw_view_stack_set_visible_child_name(ADW_VIEW_STACK(phone->views), "keypad");

    // Enter on a focused key dials, as anywhere on the pad; on Erase it erases.
    gtk_window_present(phone->window);
    gtk_widget_grab_focus(phone->erase);
    EXPECT_FALSE(type_key(phone, GDK_KEY_Return)) << "Enter is the focused button's";
    GtkWidget* pad = gtk_widget_get_parent(GTK_WIDGET(phone->digits));
    gtk_widget_grab_focus(find_widget(find_widget(pad, GTK_TYPE_GRID), GTK_TYPE_BUTTON));
    EXPECT_TRUE(type_key(phone, GDK_KEY_Return));
    EXPECT_EQ(page(phone), "call");
    ASSERT_TRUE(
        iterate_until([&] { return !mm.method_calls(MockModem::MODEM, "CreateCall").empty(); }));
    EXPECT_NE(tamsel::GStr(
                  g_variant_print(mm.method_calls(MockModem::MODEM, "CreateCall")[0].get(), FALSE))
                  .str()
                  .find("'12*#+0'"),
              std::string::npos);
}

TEST_F(PhoneGui, ControlWClosesAndControlQQuits) {
    add_shortcuts(app(), phone, true);
    auto actions = [](const char* accel) {
        std::vector<std::string> out;
        char** names = gtk_application_get_actions_for_accel(app(), accel);
        for (char** n = names; n && *n; ++n) out.push_back(*n);
        g_strfreev(names);
        return out;
    };
    EXPECT_EQ(actions("<Control>w"), std::vector<std::string>{"window.close"});
    EXPECT_EQ(actions("<Control>q"), std::vector<std::string>{"app.quit"});

    gtk_window_present(phone->window);
    ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(phone->window)); }));
    gtk_widget_activate_action(GTK_WIDGET(phone->window), "window.close", nullptr);
    ASSERT_TRUE(iterate_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(phone->window)); }));
    // A service quits by hiding: it must stay to see the next call.
    gtk_window_present(phone->window);
    ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(phone->window)); }));
    g_action_group_activate_action(G_ACTION_GROUP(app()), "quit", nullptr);
    ASSERT_TRUE(iterate_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(phone->window)); }));
    g_action_map_remove_action(G_ACTION_MAP(app()), "quit");
}

TEST_F(PhoneGui, AnswerAcceptsOnlyTheRingingCall) {
    MockModem mm;
    std::string active = mm.add_call("111", 4, 2);
    std::string waiting = mm.add_call("222", 6, 1);
    update(phone, {Call{active, "active", "111", false}, Call{waiting, "waiting", "222", true}});
    click(phone->answer);
    ASSERT_TRUE(iterate_until([&] { return !mm.method_calls(waiting, "Accept").empty(); }));
    EXPECT_TRUE(mm.method_calls(active, "Accept").empty());
}

TEST_F(PhoneGui, DeclineHangsUpEveryCall) {
    MockModem mm;
    std::string active = mm.add_call("111", 4, 2);
    std::string waiting = mm.add_call("222", 6, 1);
    update(phone, {Call{active, "active", "111", false}, Call{waiting, "waiting", "222", true}});
    click(phone->decline);
    ASSERT_TRUE(iterate_until([&] {
        return !mm.method_calls(active, "Hangup").empty() &&
               !mm.method_calls(waiting, "Hangup").empty();
    }));
}

// The phone watching the mock modem. Its subscriptions last for the life of
// the process, so each of these runs in a process of its own.

namespace {

class PhoneWatch : public PhoneGui {};

std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    std::istringstream in(read_file(log::path()));
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find('\t')));
    return out;
}

std::string missed_call(const std::string& body) {
    return "('Phone', 0, '', 'Missed call', '" + body +
           "', [], {'desktop-entry': <'org.tamsel.Phone'>}, -1)";
}

} // namespace

TEST_F(PhoneWatch, ModemManagerGoingAwayEndsTheCallAndANewOneIsListed) {
    NotifyListener notifications;
    auto mm = std::make_unique<MockModem>();
    watch(phone);
    mm->add_call("555");
    ASSERT_TRUE(iterate_until([&] { return phone->ringer && page(phone) == "call"; }));
    ASSERT_TRUE(iterate_until([] { return !pids(tmp("pw-play.pids")).empty(); }));

    // Gone with the call still ringing: it ended like any other.
    mm.reset();
    ASSERT_TRUE(iterate_until([&] {
        return !phone->ringer && !phone->current && page(phone) == "main" &&
               notifications.notes.size() == 1;
    }));
    EXPECT_EQ(log_lines(), std::vector<std::string>{"\tin\t0\t0\t555"});
    EXPECT_EQ(notifications.text(0), missed_call("555"));
    ASSERT_TRUE(iterate_until([] {
        auto all = pids(tmp("pw-play.pids"));
        return std::all_of(all.begin(), all.end(), gone);
    })) << "the ringtone stops";

    // A new owner is listed at once, and its calls are followed.
    mm = std::make_unique<MockModem>();
    ASSERT_TRUE(
        iterate_until([&] { return !mm->method_calls(MockModem::MODEM, "ListCalls").empty(); }));
    auto path = mm->add_call("777");
    ASSERT_TRUE(iterate_until([&] { return phone->current && phone->current->number == "777"; }));
    mm->remove_call(path);
    ASSERT_TRUE(iterate_until([&] { return !phone->current && notifications.notes.size() == 2; }));
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"\tin\t0\t0\t555", "\tin\t0\t0\t777"}));
    EXPECT_EQ(notifications.text(1), missed_call("777"));
}

// Calls come and go while listings are still under way: the next call comes
// the moment the phone shows one, and that one goes at once.
TEST_F(PhoneWatch, CallsComingAndGoingFastAreEachLoggedAndAnnouncedOnce) {
    constexpr int CALLS = 30;
    NotifyListener notifications;
    MockModem mm;
    watch(phone);
    std::atomic<int> shown = 0; // the number on the call page, 0 for none
    std::atomic<bool> stop = false, failed = false;
    // The network side, on a thread of its own so that it acts while the
    // phone's listings run.
    std::thread network([&] {
        try {
            std::string path = mm.add_call("1");
            for (int i = 1; i <= CALLS; ++i) {
                while (shown != i)
                    if (stop)
                        return;
                    else
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                std::string next = i < CALLS ? mm.add_call(std::to_string(i + 1)) : "";
                mm.remove_call(std::exchange(path, next));
            }
        } catch (const std::exception&) {
            failed = true;
        }
    });
    bool done = iterate_until(
        [&] {
            shown = phone->current ? std::atoi(phone->current->number.c_str()) : 0;
            return notifications.notes.size() >= CALLS && !phone->current;
        },
        60000);
    stop = true;
    network.join();
    ASSERT_FALSE(failed);
    ASSERT_TRUE(done) << notifications.notes.size() << " calls announced, showing " << shown;

    // No listing still under way brings a call back or announces one again.
    iterate_until([] { return false; }, 500);
    std::vector<std::string> records, announced;
    for (int i = 1; i <= CALLS; ++i) {
        records.push_back("\tin\t0\t0\t" + std::to_string(i));
        announced.push_back(missed_call(std::to_string(i)));
    }
    EXPECT_EQ(log_lines(), records);
    std::vector<std::string> got;
    for (size_t i = 0; i < notifications.notes.size(); ++i) got.push_back(notifications.text(i));
    EXPECT_EQ(got, announced);
    EXPECT_FALSE(phone->current);
    EXPECT_FALSE(phone->ringer);
    EXPECT_EQ(page(phone), "main");

    // Many calls at once, which go from the last one listed: listings of many
    // calls, started early, end after the listings of few. The first call
    // listed is shown all along, and once it goes the phone is idle.
    std::vector<std::string> many;
    for (int i = 0; i < CALLS; ++i) many.push_back(mm.add_call(std::to_string(100 + i)));
    ASSERT_TRUE(iterate_until([&] { return phone->current && phone->current->number == "100"; }));
    std::atomic<bool> removed = false;
    std::thread going([&] {
        try {
            for (auto it = many.rbegin(); it != many.rend(); ++it) mm.remove_call(*it);
        } catch (const std::exception&) {
            failed = true;
        }
        removed = true;
    });
    done = iterate_until([&] { return removed && notifications.notes.size() > CALLS; }, 60000);
    going.join();
    ASSERT_FALSE(failed);
    ASSERT_TRUE(done);
    iterate_until([] { return false; }, 500);
    records.push_back("\tin\t0\t0\t100");
    EXPECT_EQ(log_lines(), records);
    EXPECT_EQ(notifications.notes.size(), CALLS + 1u);
    EXPECT_FALSE(phone->current);
    EXPECT_FALSE(phone->ringer);
    EXPECT_EQ(page(phone), "main");
}

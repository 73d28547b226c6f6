#include "phone.hpp"

#include "keypad.hpp"
#include "log.hpp"
#include "notify.hpp"

#include "gobj.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace phone {

namespace {

constexpr const char* STYLE = R"(
.digits { font-size: 34px; font-weight: 300; }
.key { padding: 0; border-radius: 999px; font-size: 30px; font-weight: 300; }
.key-letters { font-size: 10px; letter-spacing: 2px; }
.green { background: #34c759; color: white; }
.red { background: #ff3b30; color: white; }
.round { min-width: 72px; min-height: 72px; border-radius: 999px; }
.who { font-size: 30px; font-weight: 400; }
)";

// An icon alone says nothing to a screen reader: each round button is named.
GtkWidget* round_button(const char* icon, const char* name, std::initializer_list<const char*> classes) {
    GtkWidget* b = gtk_button_new_from_icon_name(icon);
    gtk_accessible_update_property(GTK_ACCESSIBLE(b), GTK_ACCESSIBLE_PROPERTY_LABEL, name, -1);
    gtk_widget_add_css_class(b, "round");
    for (auto* c : classes)
        gtk_widget_add_css_class(b, c);
    return b;
}

std::string shown_number(const std::string& number) {
    return number.empty() ? "Unknown" : number;
}

// Whole seconds since `started`, 0 when it lies ahead.
gint64 elapsed(gint64 started) {
    gint64 us = g_get_monotonic_time() - started;
    return us > 0 ? us / G_USEC_PER_SEC : 0;
}

} // namespace

void set_buttons(Phone& p, bool ringing) {
    gtk_widget_set_visible(p.incoming_buttons, ringing);
    gtk_widget_set_visible(p.call_buttons, !ringing);
}

void load_style() {
    auto css = tamsel::Ref<GtkCssProvider>::adopt(gtk_css_provider_new());
    gtk_css_provider_load_from_string(css.get(), STYLE);
    gtk_style_context_add_provider_for_display(gdk_display_get_default(),
                                               GTK_STYLE_PROVIDER(css.get()),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

std::string duration_text(gint64 seconds) {
    if (seconds < 0) seconds = 0;
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
    return text;
}

Shared build(GtkApplication* app, Paths paths) {
    auto phone = std::make_shared<Phone>();
    Phone& p = *phone;
    p.paths = std::move(paths);

    p.window = GTK_WINDOW(adw_application_window_new(app));
    gtk_window_set_title(p.window, "Phone");
    gtk_window_set_default_size(p.window, 360, 720);
    gtk_window_set_hide_on_close(p.window, TRUE);

    p.stack = GTK_STACK(gtk_stack_new());
    gtk_stack_set_transition_type(p.stack, GTK_STACK_TRANSITION_TYPE_CROSSFADE);
    adw_application_window_set_content(ADW_APPLICATION_WINDOW(p.window), GTK_WIDGET(p.stack));

    // Main page: the keypad and Recents behind a view switcher.
    GtkWidget* main = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    p.views = adw_view_stack_new();
    gtk_widget_set_vexpand(p.views, TRUE);
    GtkWidget* switcher = adw_view_switcher_bar_new();
    adw_view_switcher_bar_set_stack(ADW_VIEW_SWITCHER_BAR(switcher), ADW_VIEW_STACK(p.views));
    adw_view_switcher_bar_set_reveal(ADW_VIEW_SWITCHER_BAR(switcher), TRUE);
    gtk_box_append(GTK_BOX(main), p.views);
    gtk_box_append(GTK_BOX(main), switcher);

    p.recents = GTK_LIST_BOX(gtk_list_box_new());
    gtk_widget_add_css_class(GTK_WIDGET(p.recents), "boxed-list");
    gtk_list_box_set_selection_mode(p.recents, GTK_SELECTION_NONE);
    gtk_widget_set_margin_top(GTK_WIDGET(p.recents), 12);
    gtk_widget_set_margin_start(GTK_WIDGET(p.recents), 12);
    gtk_widget_set_margin_end(GTK_WIDGET(p.recents), 12);
    gtk_widget_set_valign(GTK_WIDGET(p.recents), GTK_ALIGN_START);
    GtkWidget* scroller = gtk_scrolled_window_new();
    gtk_widget_set_vexpand(scroller, TRUE);
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), GTK_WIDGET(p.recents));

    adw_view_stack_add_titled_with_icon(ADW_VIEW_STACK(p.views), keypad::page(phone), "keypad",
                                        "Keypad", "input-dialpad-symbolic");
    adw_view_stack_add_titled_with_icon(ADW_VIEW_STACK(p.views), scroller, "recents", "Recents",
                                        "document-open-recent-symbolic");
    gtk_stack_add_named(p.stack, main, "main");

    // Call page.
    GtkWidget* call = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_margin_top(call, 96);
    gtk_widget_set_margin_bottom(call, 64);
    p.who = GTK_LABEL(gtk_label_new(""));
    gtk_widget_add_css_class(GTK_WIDGET(p.who), "who");
    gtk_label_set_wrap(p.who, TRUE);
    p.status = GTK_LABEL(gtk_label_new(""));
    gtk_widget_add_css_class(GTK_WIDGET(p.status), "dim-label");
    GtkWidget* spacer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_vexpand(spacer, TRUE);

    p.incoming_buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 96);
    gtk_widget_set_halign(p.incoming_buttons, GTK_ALIGN_CENTER);
    p.decline = round_button("call-stop-symbolic", "Decline", {"red"});
    p.answer = round_button("call-start-symbolic", "Answer", {"green"});
    gtk_box_append(GTK_BOX(p.incoming_buttons), p.decline);
    gtk_box_append(GTK_BOX(p.incoming_buttons), p.answer);

    p.call_buttons = gtk_box_new(GTK_ORIENTATION_VERTICAL, 32);
    gtk_widget_set_halign(p.call_buttons, GTK_ALIGN_CENTER);
    GtkWidget* controls = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 48);
    p.mute = gtk_toggle_button_new();
    gtk_button_set_icon_name(GTK_BUTTON(p.mute), "microphone-sensitivity-muted-symbolic");
    gtk_accessible_update_property(GTK_ACCESSIBLE(p.mute), GTK_ACCESSIBLE_PROPERTY_LABEL, "Mute", -1);
    gtk_widget_add_css_class(p.mute, "round");
    p.show_keypad = round_button("input-dialpad-symbolic", "Dial pad", {});
    gtk_box_append(GTK_BOX(controls), p.mute);
    gtk_box_append(GTK_BOX(controls), p.show_keypad);
    p.hang_up = round_button("call-stop-symbolic", "Hang up", {"red"});
    gtk_widget_set_halign(p.hang_up, GTK_ALIGN_CENTER);
    gtk_box_append(GTK_BOX(p.call_buttons), controls);
    gtk_box_append(GTK_BOX(p.call_buttons), p.hang_up);

    gtk_box_append(GTK_BOX(call), GTK_WIDGET(p.who));
    gtk_box_append(GTK_BOX(call), GTK_WIDGET(p.status));
    gtk_box_append(GTK_BOX(call), spacer);
    gtk_box_append(GTK_BOX(call), p.incoming_buttons);
    gtk_box_append(GTK_BOX(call), p.call_buttons);
    gtk_stack_add_named(p.stack, call, "call");
    gtk_stack_set_visible_child_name(p.stack, "main");

    tamsel::connect(p.decline, "clicked", [phone](GtkButton*) { keypad::hangup_all(phone); });
    tamsel::connect(p.hang_up, "clicked", [phone](GtkButton*) { keypad::hangup_all(phone); });
    tamsel::connect(p.answer, "clicked", [phone](GtkButton*) { keypad::answer(phone); });
    tamsel::connect(p.show_keypad, "clicked", [phone](GtkButton*) {
        gtk_stack_set_visible_child_name(phone->stack, "main");
    });
    tamsel::connect(p.mute, "toggled", [](GtkToggleButton* toggle) {
        // Blocks briefly; wpctl returns at once.
        run({"wpctl", "set-mute", "@DEFAULT_AUDIO_SOURCE@",
             gtk_toggle_button_get_active(toggle) ? "1" : "0"});
    });

    fill_recents(phone);
    return phone;
}

void tick(Phone& p) {
    if (p.started) gtk_label_set_text(p.status, duration_text(elapsed(*p.started)).c_str());
}

namespace {

bool listed(const std::vector<modem::Call>& calls, const std::string& path) {
    return std::any_of(calls.begin(), calls.end(), [&](const modem::Call& c) { return c.path == path; });
}

// Logs a call that has ended and announces it when it was missed.
void finish(const modem::Call& call, std::optional<gint64> started) {
    bool answered = started.has_value();
    std::uint64_t duration = started ? elapsed(*started) : 0;
    log::add(call.number, call.incoming, answered, duration);
    if (call.incoming && !answered)
        modem::notify::post("org.tamsel.Phone", "Phone", "Missed call", shown_number(call.number));
}

// Logs every call that was shown and is no longer listed; tells whether any was.
bool finish_ended(Phone& p, const std::vector<modem::Call>& calls) {
    bool any = false;
    std::erase_if(p.earlier, [&](const Shown& s) {
        if (listed(calls, s.call.path)) return false;
        finish(s.call, s.started);
        return any = true;
    });
    if (p.current && !listed(calls, p.current->path)) {
        finish(*p.current, p.started);
        p.current.reset();
        p.started.reset();
        any = true;
    }
    return any;
}

// `call` becomes the call the page is about. The one it replaces, still
// listed, waits in `earlier` with its start time until it ends.
void make_current(Phone& p, const modem::Call& call) {
    if (p.current && p.current->path != call.path) {
        p.earlier.push_back(Shown{std::move(*p.current), std::exchange(p.started, std::nullopt)});
        auto back = std::find_if(p.earlier.begin(), p.earlier.end(),
                                 [&](const Shown& s) { return s.call.path == call.path; });
        if (back != p.earlier.end()) {
            p.started = back->started;
            p.earlier.erase(back);
        }
    }
    p.current = call;
}

// ModemManager has no owner on the bus: whatever it listed is gone with it.
void modem_gone(const Shared& phone) {
    ++phone->listing;
    update(phone, {});
}

} // namespace

void watch(const Shared& phone) {
    modem::watch_calls([phone] { refresh(phone); });
    // The name watch lists at once when ModemManager is there; without a
    // bus the one listing fails as every later one would.
    if (!modem::watch_service([phone](bool present) {
            if (present)
                refresh(phone);
            else
                modem_gone(phone);
        }))
        refresh(phone);
    tamsel::add_timeout_seconds(1, [phone] {
        tick(*phone);
        return true;
    });
}

void refresh(const Shared& phone) {
    std::uint64_t listing = ++phone->listing;
    modem::spawn(modem::calls(), [phone, listing](modem::Result<std::vector<modem::Call>> listed) {
        // Listings overlap and finish in any order; the newest tells how
        // things stand. A failed listing leaves the window as it is.
        if (listing == phone->listing && listed) update(phone, std::move(*listed));
    });
}

void update(const Shared& phone, std::vector<modem::Call> calls) {
    Phone& p = *phone;
    bool logged = finish_ended(p, calls);
    std::optional<modem::Call> ringing, active;
    for (auto& c : calls) {
        bool rings = c.state == "waiting" || c.state == "incoming";
        if (rings && !ringing) ringing = c;
        if (!rings && !active) active = c;
    }
    p.calls = std::move(calls);

    if (active) {
        bool from_idle = !p.current;
        make_current(p, *active);
        p.ringer.reset();
        if (!p.voice) p.voice = VoicePath::start(p.paths.voicecall);
        gtk_label_set_text(p.who, shown_number(active->number).c_str());
        set_buttons(p, false);
        if (active->state == "held")
            gtk_label_set_text(p.status, "On hold");
        else if (active->state == "dialing")
            gtk_label_set_text(p.status, "Calling…");
        else if (active->state == "alerting")
            gtk_label_set_text(p.status, "Ringing…");
        else if (active->state == "active") {
            if (!p.started) p.started = g_get_monotonic_time();
        } else
            gtk_label_set_text(p.status, "");
        // Someone who left the call page for the keypad stays there.
        const char* page = gtk_stack_get_visible_child_name(p.stack);
        if (from_idle || !page || std::string_view(page) != "main")
            gtk_stack_set_visible_child_name(p.stack, "call");
        if (logged) fill_recents(phone);
    } else if (ringing) {
        make_current(p, *ringing);
        gtk_label_set_text(p.who, shown_number(ringing->number).c_str());
        gtk_label_set_text(p.status, "Incoming call");
        set_buttons(p, true);
        gtk_stack_set_visible_child_name(p.stack, "call");
        if (!p.ringer) p.ringer = Ringer::start(p.paths.ringtone);
        if (!p.voice) p.voice = VoicePath::start(p.paths.voicecall);
        if (logged) fill_recents(phone);
        gtk_window_present(p.window);
    } else {
        p.started.reset();
        p.ringer.reset();
        p.voice.reset();
        gtk_label_set_text(p.digits, "");
        gtk_stack_set_visible_child_name(p.stack, "main");
        fill_recents(phone);
    }
}

} // namespace phone

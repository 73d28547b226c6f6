#include "phone.hpp"
#include "i18n.hpp"
#include "shortcuts.hpp"

#include "calls.hpp"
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

GtkWidget* round_button(const char* icon, std::initializer_list<const char*> classes) {
    GtkWidget* b = gtk_button_new_from_icon_name(icon);
    gtk_widget_add_css_class(b, "round");
    for (auto* c : classes) gtk_widget_add_css_class(b, c);
    return b;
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

namespace {

void name(GtkWidget* w, const char* text) {
    gtk_accessible_update_property(GTK_ACCESSIBLE(w), GTK_ACCESSIBLE_PROPERTY_LABEL, text, -1);
    gtk_widget_set_tooltip_text(w, text);
}

// The mute toggle shows what it does to the microphone now.
void show_mute(GtkWidget* mute) {
    bool muted = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(mute));
    gtk_button_set_icon_name(GTK_BUTTON(mute), muted ? "microphone-sensitivity-muted-symbolic"
                                                     : "audio-input-microphone-symbolic");
}

// Runs wpctl for each toggle of the mute button in turn, off the main loop's
// back: the window stays live while WirePlumber answers, and the microphone
// ends up as the toggle was left.
void run_mutes(const Shared& phone) {
    Phone& p = *phone;
    if (p.muting || p.mutes.empty()) return;
    bool muted = p.mutes.front();
    p.mutes.pop_front();
    const char* argv[] = {"wpctl", "set-mute", "@DEFAULT_AUDIO_SOURCE@", muted ? "1" : "0",
                          nullptr};
    auto proc =
        tamsel::Ref<GSubprocess>::adopt(g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_NONE, nullptr));
    // A wpctl that cannot start is ignored, as is its exit status.
    if (!proc) return run_mutes(phone);
    p.muting = true;
    g_subprocess_wait_async(
        proc.get(), nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            (void)g_subprocess_wait_finish(G_SUBPROCESS(source), res, nullptr);
            Shared held_phone = std::move(*tamsel::Heap<Shared>::take(data));
            held_phone->muting = false;
            run_mutes(held_phone);
        },
        tamsel::Heap<Shared>::data(phone));
}

// The banner of the keypad during a call: who, how long, and the way back.
GtkWidget* call_banner(const Shared& phone) {
    Phone& p = *phone;
    GtkWidget* banner = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_widget_add_css_class(banner, "card");
    gtk_widget_set_margin_top(banner, 6);
    gtk_widget_set_margin_start(banner, 12);
    gtk_widget_set_margin_end(banner, 12);
    GtkWidget* text = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    gtk_widget_set_hexpand(text, TRUE);
    gtk_widget_set_margin_start(text, 12);
    gtk_widget_set_margin_top(text, 6);
    gtk_widget_set_margin_bottom(text, 6);
    GtkWidget* who = gtk_label_new(nullptr);
    GtkWidget* status = gtk_label_new(nullptr);
    for (GtkWidget* l : {who, status}) {
        gtk_label_set_xalign(GTK_LABEL(l), 0);
        gtk_label_set_ellipsize(GTK_LABEL(l), PANGO_ELLIPSIZE_START);
        gtk_box_append(GTK_BOX(text), l);
    }
    gtk_widget_add_css_class(who, "heading");
    gtk_widget_add_css_class(status, "dim-label");
    // The banner tells what the call page tells.
    g_object_bind_property(p.who, "label", who, "label", G_BINDING_SYNC_CREATE);
    g_object_bind_property(p.status, "label", status, "label", G_BINDING_SYNC_CREATE);
    p.hide_keypad = gtk_button_new_with_label(_("Hide keypad"));
    gtk_widget_add_css_class(p.hide_keypad, "pill");
    gtk_widget_set_valign(p.hide_keypad, GTK_ALIGN_CENTER);
    gtk_widget_set_margin_end(p.hide_keypad, 6);
    tamsel::connect(p.hide_keypad, "clicked", [phone](GtkButton*) {
        gtk_stack_set_visible_child_name(phone->stack, "call");
    });
    gtk_box_append(GTK_BOX(banner), text);
    gtk_box_append(GTK_BOX(banner), p.hide_keypad);
    gtk_widget_set_visible(banner, FALSE);
    return banner;
}

} // namespace

void set_in_call(Phone& p, bool in_call) {
    if (in_call && !p.in_call) {
        const char* view = adw_view_stack_get_visible_child_name(ADW_VIEW_STACK(p.views));
        p.view_before_call = view ? view : "keypad";
    } else if (!in_call && p.in_call && !p.view_before_call.empty()) {
        // Back where the user was, Recents with the call just ended on top.
        adw_view_stack_set_visible_child_name(ADW_VIEW_STACK(p.views), p.view_before_call.c_str());
    }
    p.in_call = in_call;
    gtk_widget_set_visible(p.call_banner, in_call);
    gtk_widget_set_visible(p.call, !in_call);
    gtk_widget_set_visible(p.keypad_hang_up, in_call);
    adw_view_switcher_bar_set_reveal(ADW_VIEW_SWITCHER_BAR(p.switcher), !in_call);
    if (in_call) {
        adw_view_stack_set_visible_child_name(ADW_VIEW_STACK(p.views), "keypad");
        name(p.hang_up, _("Hang Up"));
    }
}

void close_call_page(Phone& p) {
    set_in_call(p, false);
    name(p.hang_up, _("Hang Up"));
    gtk_stack_set_visible_child_name(p.stack, "main");
}

void add_shortcuts(GtkApplication* app, const Shared& phone, bool service) {
    tamsel::add_quit_and_close(app, [app, phone, service] {
        // The service watches for calls all session long; it only hides.
        if (service)
            gtk_widget_set_visible(GTK_WIDGET(phone->window), FALSE);
        else
            g_application_quit(G_APPLICATION(app));
    });
}

Shared build(GtkApplication* app, Paths paths) {
    auto phone = std::make_shared<Phone>();
    Phone& p = *phone;
    p.paths = std::move(paths);

    p.window = GTK_WINDOW(adw_application_window_new(app));
    gtk_window_set_title(p.window, _("Phone"));
    gtk_window_set_default_size(p.window, 360, 720);
    gtk_window_set_hide_on_close(p.window, TRUE);

    p.stack = GTK_STACK(gtk_stack_new());
    gtk_stack_set_transition_type(p.stack, GTK_STACK_TRANSITION_TYPE_CROSSFADE);
    GtkWidget* toolbar = adw_toolbar_view_new();
    adw_toolbar_view_add_top_bar(ADW_TOOLBAR_VIEW(toolbar), adw_header_bar_new());
    adw_toolbar_view_set_content(ADW_TOOLBAR_VIEW(toolbar), GTK_WIDGET(p.stack));
    adw_application_window_set_content(ADW_APPLICATION_WINDOW(p.window), toolbar);

    // Call page labels first: the keypad's banner follows them.
    p.who = GTK_LABEL(gtk_label_new(""));
    gtk_widget_add_css_class(GTK_WIDGET(p.who), "who");
    gtk_label_set_wrap(p.who, TRUE);
    // A long number without spaces breaks anywhere rather than widen the window.
    gtk_label_set_wrap_mode(p.who, PANGO_WRAP_WORD_CHAR);
    gtk_label_set_justify(p.who, GTK_JUSTIFY_CENTER);
    gtk_widget_set_margin_start(GTK_WIDGET(p.who), 24);
    gtk_widget_set_margin_end(GTK_WIDGET(p.who), 24);
    p.status = GTK_LABEL(gtk_label_new(""));
    gtk_widget_add_css_class(GTK_WIDGET(p.status), "dim-label");
    gtk_label_set_wrap(p.status, TRUE);
    gtk_label_set_wrap_mode(p.status, PANGO_WRAP_WORD_CHAR);
    gtk_label_set_justify(p.status, GTK_JUSTIFY_CENTER);
    gtk_widget_set_margin_start(GTK_WIDGET(p.status), 24);
    gtk_widget_set_margin_end(GTK_WIDGET(p.status), 24);

    // Main page: the keypad and Recents behind a view switcher.
    GtkWidget* main = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    p.call_banner = call_banner(phone);
    p.views = adw_view_stack_new();
    // Sized by the page shown: Recents is not laid out until it is.
    adw_view_stack_set_hhomogeneous(ADW_VIEW_STACK(p.views), FALSE);
    adw_view_stack_set_vhomogeneous(ADW_VIEW_STACK(p.views), FALSE);
    gtk_widget_set_vexpand(p.views, TRUE);
    p.switcher = adw_view_switcher_bar_new();
    adw_view_switcher_bar_set_stack(ADW_VIEW_SWITCHER_BAR(p.switcher), ADW_VIEW_STACK(p.views));
    adw_view_switcher_bar_set_reveal(ADW_VIEW_SWITCHER_BAR(p.switcher), TRUE);
    gtk_box_append(GTK_BOX(main), p.call_banner);
    gtk_box_append(GTK_BOX(main), p.views);
    gtk_box_append(GTK_BOX(main), p.switcher);

    adw_view_stack_add_titled_with_icon(ADW_VIEW_STACK(p.views), keypad::page(phone), "keypad",
                                        _("Keypad"), "input-dialpad-symbolic");
    adw_view_stack_add_titled_with_icon(ADW_VIEW_STACK(p.views), recents_page(phone), "recents",
                                        _("Recents"), "document-open-recent-symbolic");
    gtk_stack_add_named(p.stack, main, "main");

    // Call page.
    GtkWidget* call = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_margin_top(call, 96);
    gtk_widget_set_margin_bottom(call, 64);
    GtkWidget* spacer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_vexpand(spacer, TRUE);

    p.incoming_buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 96);
    gtk_widget_set_halign(p.incoming_buttons, GTK_ALIGN_CENTER);
    p.decline = round_button("call-stop-symbolic", {"red"});
    p.answer = round_button("call-start-symbolic", {"green"});
    name(p.decline, _("Decline"));
    name(p.answer, _("Answer"));
    gtk_box_append(GTK_BOX(p.incoming_buttons), p.decline);
    gtk_box_append(GTK_BOX(p.incoming_buttons), p.answer);

    p.call_buttons = gtk_box_new(GTK_ORIENTATION_VERTICAL, 32);
    gtk_widget_set_halign(p.call_buttons, GTK_ALIGN_CENTER);
    GtkWidget* controls = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 48);
    p.mute = gtk_toggle_button_new();
    gtk_widget_add_css_class(p.mute, "round");
    name(p.mute, _("Mute"));
    show_mute(p.mute);
    p.show_keypad = round_button("input-dialpad-symbolic", {});
    name(p.show_keypad, _("Keypad"));
    gtk_box_append(GTK_BOX(controls), p.mute);
    gtk_box_append(GTK_BOX(controls), p.show_keypad);
    p.hang_up = round_button("call-stop-symbolic", {"red"});
    name(p.hang_up, _("Hang Up"));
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

    tamsel::connect(p.decline, "clicked", [phone](GtkButton*) { calls::hangup_all(phone); });
    tamsel::connect(p.hang_up, "clicked", [phone](GtkButton*) { calls::hangup_all(phone); });
    tamsel::connect(p.answer, "clicked", [phone](GtkButton*) { calls::answer(phone); });
    tamsel::connect(p.show_keypad, "clicked", [phone](GtkButton*) {
        gtk_stack_set_visible_child_name(phone->stack, "main");
    });
    tamsel::connect(p.mute, "toggled", [phone](GtkToggleButton* toggle) {
        show_mute(GTK_WIDGET(toggle));
        phone->mutes.push_back(gtk_toggle_button_get_active(toggle));
        run_mutes(phone);
    });

    // Typing on the dial pad goes before the focused key button's own keys.
    GtkEventController* keys = gtk_event_controller_key_new();
    gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
    tamsel::connect(keys, "key-pressed",
                    [weak = std::weak_ptr<Phone>(phone)](GtkEventControllerKey*, guint keyval,
                                                         guint, GdkModifierType state) -> gboolean {
                        auto shown = weak.lock();
                        return shown && keypad::key(shown, keyval, state);
                    });
    gtk_widget_add_controller(GTK_WIDGET(p.window), keys);

    fill_recents(phone);
    return phone;
}

void tick(Phone& p) {
    if (!p.started) return;
    auto seconds = static_cast<gint64>(calls::elapsed(*p.started, g_get_monotonic_time()));
    gtk_label_set_text(p.status, duration_text(seconds).c_str());
}

namespace {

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
    const char* shown = gtk_stack_get_visible_child_name(p.stack);
    auto page = shown && std::string_view(shown) == "main" ? calls::Page::main : calls::Page::call;
    calls::Seen seen{std::move(p.current), p.started, std::move(p.earlier)};
    calls::Decision d = calls::decide(std::move(seen), calls, page, g_get_monotonic_time());
    for (const auto& e : d.log) log::add(e.number, e.incoming, e.answered, e.duration);
    for (const auto& number : d.missed)
        modem::notify::post("org.tamsel.Phone", _("Phone"), _("Missed call"), number);
    p.current = std::move(d.seen.current);
    p.started = d.seen.started;
    p.earlier = std::move(d.seen.earlier);
    p.calls = std::move(calls);

    if (!d.ring) p.ringer.reset();
    if (!d.voice) p.voice.reset();
    if (d.who) gtk_label_set_text(p.who, d.who->c_str());
    if (d.status) gtk_label_set_text(p.status, d.status->c_str());
    if (d.show == calls::Show::idle) {
        gtk_label_set_text(p.digits, "");
        // The next call starts with the microphone on, and the toggle says so.
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(p.mute), FALSE);
        set_in_call(p, false);
    } else {
        set_buttons(p, d.show == calls::Show::ringing);
        set_in_call(p, true);
    }
    if (d.page != page)
        gtk_stack_set_visible_child_name(p.stack, d.page == calls::Page::main ? "main" : "call");
    if (d.ring && !p.ringer) p.ringer = Ringer::start(p.paths.ringtone);
    if (d.voice && !p.voice) p.voice = VoicePath::start(p.paths.voicecall);
    if (!d.log.empty() || d.show == calls::Show::idle) fill_recents(phone);
    if (d.show == calls::Show::ringing) gtk_window_present(p.window);
}

} // namespace phone

#include "wifi.hpp"
#include "i18n.hpp"

#include "shell.hpp"

#include "gobj.hpp"
#include "text.hpp"

#include <algorithm>
#include <format>
#include <memory>
#include <set>

namespace settings::wifi {

using tamsel::connect;

namespace {

const std::vector<std::string> scan_args = {"-t",  "-f",   "IN-USE,SSID,SIGNAL,SECURITY",
                                            "dev", "wifi", "list"};

std::uint32_t parse_u32(std::string_view text) {
    return tamsel::parse_number<std::uint32_t>(text, {.plus = true}).value_or(0);
}

// The page's state, shared by the switch handler, the rows and the refill
// timer. The widgets belong to the page; the timer ends when the page is
// destroyed, and so do answers still on their way.
struct State {
    GtkWidget* page = nullptr;
    AdwPreferencesGroup* group = nullptr;
    std::vector<GtkWidget*> rows;
    std::shared_ptr<Queue> queue;
    std::optional<std::string> joining; // the network being joined, if any
    bool refill_waiting = false;
};

using Shared = std::shared_ptr<State>;

constexpr const char* connecting = N_("Connecting...");

void join(const Shared& s, const std::string& ssid, bool secured);

GtkWidget* network_row(const Network& net, const Shared& s) {
    GtkWidget* row = adw_action_row_new();
    // A network's name is whatever its owner chose; show it as plain text.
    adw_preferences_row_set_use_markup(ADW_PREFERENCES_ROW(row), false);
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), net.ssid.c_str());
    gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), !net.in_use);
    GtkWidget* strength = gtk_image_new_from_icon_name(signal_icon(net.signal));
    std::string strength_text =
        tamsel::fill(_("Signal strength %s%%"), std::format("{}", net.signal));
    gtk_accessible_update_property(GTK_ACCESSIBLE(strength), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   strength_text.c_str(), -1);
    adw_action_row_add_prefix(ADW_ACTION_ROW(row), strength);
    if (net.in_use) adw_action_row_set_subtitle(ADW_ACTION_ROW(row), _("Connected"));
    if (net.secured) {
        GtkWidget* lock = gtk_image_new_from_icon_name("system-lock-screen-symbolic");
        gtk_accessible_update_property(GTK_ACCESSIBLE(lock), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                       _("Secured"), -1);
        adw_action_row_add_suffix(ADW_ACTION_ROW(row), lock);
    }
    connect(row, "activated",
            [w = std::weak_ptr(s), ssid = net.ssid, secured = net.secured](AdwActionRow*) {
                if (auto state = w.lock()) join(state, ssid, secured);
            });
    return row;
}

GtkWidget* row_of(const State& s, const std::string& ssid) {
    for (GtkWidget* row : s.rows)
        if (ssid == adw_preferences_row_get_title(ADW_PREFERENCES_ROW(row))) return row;
    return nullptr;
}

void show(const Shared& s, const std::vector<Network>& nets) {
    for (GtkWidget* row : s->rows) adw_preferences_group_remove(s->group, row);
    s->rows.clear();
    for (auto& net : nets) {
        GtkWidget* row = network_row(net, s);
        adw_preferences_group_add(s->group, row);
        s->rows.push_back(row);
    }
    if (s->joining)
        if (GtkWidget* row = row_of(*s, *s->joining)) busy_row(row, true, _(connecting));
}

// Scans again. A timer tick while a scan is still waiting adds none; a
// change of the radio always does, since a waiting scan may predate it.
void refill(const Shared& s, bool always = false) {
    if (s->refill_waiting && !always) return;
    s->refill_waiting = true;
    s->queue->push(networks, [s](std::vector<Network> nets) {
        s->refill_waiting = false;
        show(s, nets);
    });
}

void start_joining(const Shared& s, const std::string& ssid) {
    s->joining = ssid;
    if (GtkWidget* row = row_of(*s, ssid)) busy_row(row, true, _(connecting));
}

void finish_joining(const Shared& s, const std::expected<std::string, std::string>& result) {
    std::string ssid = s->joining.value_or("");
    s->joining.reset();
    if (GtkWidget* row = row_of(*s, ssid)) busy_row(row, false, "");
    if (!result)
        toast(s->page, tamsel::fill(_("Could not connect to %s: %s"), ssid, result.error()));
    refill(s, true);
}

// nmcli --ask prompts for the key each time NetworkManager asks for it, and
// NetworkManager asks again when the access point turned the key down: nmcli
// would then offer the same key again and again until its own limit. Its
// prompt names the setting asked for, which no translation changes.
std::optional<std::string> key_turned_down(std::string_view out) {
    constexpr std::string_view asked = "(802-11-wireless-security.";
    auto first = out.find(asked);
    if (first == std::string_view::npos ||
        out.find(asked, first + asked.size()) == std::string_view::npos)
        return std::nullopt;
    return _("the password was not accepted");
}

// Joins a new secured network with the key typed in. The key goes to nmcli's
// prompt on its standard input, never into an argument vector that every
// local user can read.
std::expected<std::string, std::string> join_with_key(const std::string& ssid,
                                                      const std::string& key) {
    auto joined = run("nmcli", {"--ask", "device", "wifi", "connect", ssid}, key + "\n",
                      connect_limit, key_turned_down);
    // nmcli saves the network with the key before it joins; a failed join must
    // not leave that behind, or the next try would bring it up with the same
    // key and never ask for another.
    if (!joined) (void)run("nmcli", {"connection", "delete", "id", ssid});
    return joined;
}

void ask_password(const Shared& s, const std::string& ssid) {
    AdwDialog* dialog = adw_alert_dialog_new(ssid.c_str(), _("Enter the network's password"));
    GtkWidget* entry = gtk_password_entry_new();
    gtk_password_entry_set_show_peek_icon(GTK_PASSWORD_ENTRY(entry), true);
    gtk_accessible_update_property(GTK_ACCESSIBLE(entry), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   _("Password"), -1);
    g_object_set(entry, "activates-default", true, nullptr);
    adw_alert_dialog_set_extra_child(ADW_ALERT_DIALOG(dialog), entry);
    adw_alert_dialog_add_responses(ADW_ALERT_DIALOG(dialog), "cancel", _("Cancel"), "join",
                                   _("Join"), nullptr);
    adw_alert_dialog_set_response_appearance(ADW_ALERT_DIALOG(dialog), "join",
                                             ADW_RESPONSE_SUGGESTED);
    adw_alert_dialog_set_default_response(ADW_ALERT_DIALOG(dialog), "join");
    // No network takes an empty password: Join waits for one.
    adw_alert_dialog_set_response_enabled(ADW_ALERT_DIALOG(dialog), "join", false);
    connect(entry, "changed", [dialog](GtkEditable* e) {
        adw_alert_dialog_set_response_enabled(ADW_ALERT_DIALOG(dialog), "join",
                                              *gtk_editable_get_text(e) != '\0');
    });
    connect(dialog, "response",
            [entry, ssid, w = std::weak_ptr(s)](AdwAlertDialog*, const char* response) {
                auto state = w.lock();
                if (!state || std::string_view(response) != "join" || state->joining) return;
                std::string password = gtk_editable_get_text(GTK_EDITABLE(entry));
                start_joining(state, ssid);
                state->queue->push([ssid, password] { return join_with_key(ssid, password); },
                                   [state](std::expected<std::string, std::string> result) {
                                       finish_joining(state, result);
                                   });
            });
    adw_dialog_present(dialog, s->page);
}

// What joining found: a password is needed, or how the connect went.
struct Joined {
    bool needs_password = false;
    std::expected<std::string, std::string> result;
};

void join(const Shared& s, const std::string& ssid, bool secured) {
    if (s->joining) return; // one network at a time
    start_joining(s, ssid);
    s->queue->push(
        [ssid, secured]() -> Joined {
            bool saved =
                has_line(output("nmcli", {"-t", "-f", "NAME", "connection", "show"}), ssid);
            if (secured && !saved) return {true, ""};
            if (saved)
                return {false, run("nmcli", {"connection", "up", "id", ssid}, {}, connect_limit)};
            return {false, run("nmcli", {"device", "wifi", "connect", ssid}, {}, connect_limit)};
        },
        [s](Joined joined) {
            if (!joined.needs_password) return finish_joining(s, joined.result);
            std::string joining = *s->joining;
            s->joining.reset();
            if (GtkWidget* row = row_of(*s, joining)) busy_row(row, false, "");
            ask_password(s, joining);
        });
}

} // namespace

std::vector<std::string> fields(std::string_view line) {
    std::vector<std::string> out(1);
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == ':')
            out.emplace_back();
        else if (line[i] == '\\') {
            if (++i < line.size()) out.back() += line[i];
        } else
            out.back() += line[i];
    }
    return out;
}

std::vector<Network> parse_networks(std::string_view scan) {
    std::vector<Network> all;
    for (auto line : lines(scan)) {
        auto f = fields(line);
        if (f.size() < 4 || f[1].empty()) continue;
        all.push_back({f[1], parse_u32(f[2]), !f[3].empty() && f[3] != "--", f[0] == "*"});
    }
    std::stable_sort(all.begin(), all.end(), [](const Network& a, const Network& b) {
        if (a.in_use != b.in_use) return a.in_use;
        return a.signal > b.signal;
    });
    std::vector<Network> out;
    std::set<std::string> seen;
    for (auto& net : all)
        if (seen.insert(net.ssid).second) out.push_back(std::move(net));
    return out;
}

std::vector<Network> networks() {
    return parse_networks(output("nmcli", scan_args).value_or(""));
}

const char* signal_icon(std::uint32_t signal) {
    if (signal < 26) return "network-wireless-signal-weak-symbolic";
    if (signal < 51) return "network-wireless-signal-ok-symbolic";
    if (signal < 76) return "network-wireless-signal-good-symbolic";
    return "network-wireless-signal-excellent-symbolic";
}

bool enabled() {
    auto out = output("nmcli", {"radio", "wifi"});
    return out && trim(*out) == "enabled";
}

std::string summary_from(bool radio_on, const std::optional<std::string>& active) {
    if (!radio_on) return _("Off");
    if (!active) return _("Not Connected");
    for (auto line : lines(*active)) {
        auto f = fields(line);
        if (f.size() >= 2 && f[1] == "802-11-wireless") return f[0];
    }
    return _("Not Connected");
}

std::string summary() {
    if (!enabled()) return _("Off");
    return summary_from(
        true, output("nmcli", {"-t", "-f", "NAME,TYPE", "connection", "show", "--active"}));
}

GtkWidget* page() {
    GtkWidget* body = adw_preferences_page_new();
    GtkWidget* radio = adw_preferences_group_new();
    GtkWidget* sw = adw_switch_row_new();
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(sw), _("Wi-Fi"));
    // Off and untouchable until the radio's state is known.
    gtk_widget_set_sensitive(sw, false);
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(radio), sw);
    adw_preferences_page_add(ADW_PREFERENCES_PAGE(body), ADW_PREFERENCES_GROUP(radio));

    GtkWidget* group = adw_preferences_group_new();
    adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(group), _("Networks"));
    adw_preferences_page_add(ADW_PREFERENCES_PAGE(body), ADW_PREFERENCES_GROUP(group));

    // With the radio off there are no networks to list: say so.
    GtkWidget* off = adw_preferences_group_new();
    GtkWidget* off_page = adw_status_page_new();
    adw_status_page_set_title(ADW_STATUS_PAGE(off_page), _("Wi-Fi Is Off"));
    adw_status_page_set_icon_name(ADW_STATUS_PAGE(off_page), "network-wireless-disabled-symbolic");
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(off), off_page);
    gtk_widget_set_visible(off, false);
    adw_preferences_page_add(ADW_PREFERENCES_PAGE(body), ADW_PREFERENCES_GROUP(off));
    auto radio_shown = [group, off](bool on) {
        gtk_widget_set_visible(group, on);
        gtk_widget_set_visible(off, !on);
    };

    auto state = std::make_shared<State>();
    state->page = body;
    state->group = ADW_PREFERENCES_GROUP(group);
    state->queue = std::make_shared<Queue>(body);
    auto handler = std::make_shared<gulong>(0);
    *handler = connect(sw, "notify::active",
                       [w = std::weak_ptr(state), radio_shown](AdwSwitchRow* row, GParamSpec*) {
                           auto s = w.lock();
                           if (!s) return;
                           bool on = adw_switch_row_get_active(row);
                           radio_shown(on);
                           s->queue->push(
                               [on] { return run("nmcli", {"radio", "wifi", on ? "on" : "off"}); },
                               [s, on](std::expected<std::string, std::string> result) {
                                   if (!result)
                                       toast(s->page,
                                             tamsel::fill(on ? _("Could not switch Wi-Fi on: %s")
                                                             : _("Could not switch Wi-Fi off: %s"),
                                                          result.error()));
                               });
                           refill(s, true);
                       });
    state->queue->push(enabled, [sw, handler, radio_shown](bool on) {
        radio_shown(on);
        g_signal_handler_block(sw, *handler);
        adw_switch_row_set_active(ADW_SWITCH_ROW(sw), on);
        g_signal_handler_unblock(sw, *handler);
        gtk_widget_set_sensitive(sw, true);
    });
    refill(state);
    guint timer = tamsel::add_timeout_seconds(10, [state] {
        refill(state);
        return true;
    });
    connect(body, "destroy", [timer](GtkWidget*) { g_source_remove(timer); });
    return body;
}

} // namespace settings::wifi

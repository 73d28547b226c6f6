// The phone app's shared state and its window, which follows ModemManager's
// list of calls as calls::decide says.
#pragma once

#include "calls.hpp"
#include "modem.hpp"
#include "recents.hpp"
#include "ringer.hpp"

#include <adwaita.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace phone {

// The fixed system paths the phone uses, as parameters so tests can point
// them elsewhere.
struct Paths {
    std::string ringtone = RINGTONE;
    std::string voicecall = VOICECALL;
};

struct Phone {
    std::vector<modem::Call> calls; // as the modem last listed them
    // What the listings so far left, as in calls::Seen.
    std::optional<modem::Call> current;
    std::optional<gint64> started; // monotonic microseconds
    std::vector<Shown> earlier;
    // The newest listing started; a listing that finishes after a newer one
    // has started tells an older state and is dropped.
    std::uint64_t listing = 0;

    GtkWindow* window = nullptr;
    GtkStack* stack = nullptr;
    GtkLabel* digits = nullptr;
    GtkLabel* who = nullptr;
    GtkLabel* status = nullptr;
    GtkWidget* incoming_buttons = nullptr;
    GtkWidget* call_buttons = nullptr;
    GtkListView* recents = nullptr;
    Recents recent_calls;

    std::optional<Ringer> ringer;
    std::optional<VoicePath> voice;

    Paths paths;

    // From a dial until the phone is idle again the keypad is the keypad of
    // that call: its banner shows, a hang-up takes the call button's place
    // and no second call is placed.
    bool in_call = false;
    std::string view_before_call; // the main view to return to when the call is over
    // Hands the mute toggle's states to wpctl one at a time, in order.
    std::deque<bool> mutes;
    bool muting = false;

    // Buttons of the call page and the view stack, kept for tests.
    GtkWidget* decline = nullptr;
    GtkWidget* answer = nullptr;
    GtkWidget* mute = nullptr;
    GtkWidget* show_keypad = nullptr;
    GtkWidget* hang_up = nullptr;
    GtkWidget* views = nullptr;
    GtkWidget* switcher = nullptr;
    // The keypad's parts that change during a call.
    GtkWidget* call_banner = nullptr;
    GtkWidget* hide_keypad = nullptr;
    GtkWidget* call = nullptr;
    GtkWidget* keypad_hang_up = nullptr;
    GtkWidget* erase = nullptr;
};

using Shared = std::shared_ptr<Phone>;

// The app's style sheet, added for the default display.
void load_style();

Shared build(GtkApplication* app, Paths paths = {});

// Watches the modem's calls and ModemManager's bus name, lists the calls
// once and starts the duration timer. While ModemManager is gone the phone
// is as with no calls; a new ModemManager is listed at once.
void watch(const Shared& phone);

// Lists the calls and applies the listing, unless a newer one has started
// by the time it finishes.
void refresh(const Shared& phone);

// Applies a listing: what `calls::decide` makes of it, on the window, the
// ringtone, the voice path, the call log and the notifications.
void update(const Shared& phone, std::vector<modem::Call> calls);

// Answer and decline while a call rings, the in-call controls otherwise.
void set_buttons(Phone& phone, bool ringing);

// Turns the keypad into the keypad of a call, or back into the dial pad.
void set_in_call(Phone& phone, bool in_call);

// Leaves the call page for the dial pad when no call is left to show: after
// a failed dial, the call page would otherwise have no way out.
void close_call_page(Phone& phone);

// Ctrl+Q and Ctrl+W. A service keeps running: its Ctrl+Q hides the window.
void add_shortcuts(GtkApplication* app, const Shared& phone, bool service);

// One tick of the duration timer.
void tick(Phone& phone);

// Minutes and two-digit seconds, e.g. "0:07", "75:02".
std::string duration_text(gint64 seconds);

} // namespace phone

// The calls: what a listing of ModemManager's calls means for the window
// (a pure decision, applied by `update`), and the user's answer and hang-up.
#pragma once

#include "modem.hpp"

#include <glib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace phone {

struct Phone;

// A call that was on the call page, with when it was first seen active.
struct Shown {
    modem::Call call;
    std::optional<gint64> started;

    bool operator==(const Shown&) const = default;
};

namespace calls {

// The pages of the window: the keypad and Recents, or the call page.
enum class Page { main, call };

// What the phone keeps of the calls from one listing to the next.
struct Seen {
    // The call the call page is about, and when it was first seen active
    // (monotonic microseconds).
    std::optional<modem::Call> current = {};
    std::optional<gint64> started = {};
    // Calls that were `current` and gave the page to another while still
    // listed; each is logged once the modem no longer lists it.
    std::vector<Shown> earlier = {};

    bool operator==(const Seen&) const = default;
};

// A call that has ended, as the call log records it.
struct Ended {
    std::string number = {};
    bool incoming = false;
    bool answered = false;
    std::uint64_t duration = 0; // whole seconds

    bool operator==(const Ended&) const = default;
};

// What the window shows: no call, a call ringing, or a call under way
// (dialing, alerting, active, held).
enum class Show { idle, ringing, call };

struct Decision {
    Seen seen = {};
    Show show = Show::idle;
    Page page = Page::main;
    std::optional<std::string> who = {};    // nothing: as it stands
    std::optional<std::string> status = {}; // nothing: as it stands (the timer's)
    bool ring = false;                      // the ringtone plays
    bool voice = false;                     // the voice-call program runs
    std::vector<Ended> log = {};            // in the order they go to the call log
    std::vector<std::string> missed = {};   // a "Missed call" notification's body each

    bool operator==(const Decision&) const = default;
};

// What a listing of `calls` makes of the window: `seen` is what the earlier
// listings left, `page` the page on show and `now` the monotonic time. A call
// that was on the call page and is no longer listed has ended: it is logged
// and, when missed, announced, also when another call is listed in its
// place.
Decision decide(Seen seen, const std::vector<modem::Call>& calls, Page page, gint64 now);

// How a call's number is shown: "Unknown" when the network gave none.
std::string shown_number(const std::string& number);

// Whole seconds from `started` to `now`, 0 when it lies ahead.
std::uint64_t elapsed(gint64 started, gint64 now);

// Accepts the first ringing call.
void answer(const std::shared_ptr<Phone>& phone);

// Hangs up every call the modem last reported; with none, leaves the call
// page.
void hangup_all(const std::shared_ptr<Phone>& phone);

} // namespace calls
} // namespace phone

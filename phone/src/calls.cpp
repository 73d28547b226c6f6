#include "calls.hpp"
#include "i18n.hpp"

#include "phone.hpp"

#include <algorithm>
#include <utility>

namespace phone::calls {

namespace {

bool listed(const std::vector<modem::Call>& calls, const std::string& path) {
    return std::ranges::any_of(calls, [&](const modem::Call& c) { return c.path == path; });
}

bool rings(const modem::Call& call) {
    return call.state == "waiting" || call.state == "incoming";
}

// Logs a call that has ended and announces it when it was missed.
void finish(Decision& d, const modem::Call& call, std::optional<gint64> started, gint64 now) {
    bool answered = started.has_value();
    std::uint64_t duration = started ? elapsed(*started, now) : 0;
    d.log.push_back(Ended{call.number, call.incoming, answered, duration});
    if (call.incoming && !answered) d.missed.push_back(shown_number(call.number));
}

// Every call that was shown and is no longer listed ends, the earlier ones
// first.
void finish_ended(Decision& d, const std::vector<modem::Call>& calls, gint64 now) {
    Seen& s = d.seen;
    std::erase_if(s.earlier, [&](const Shown& shown) {
        if (listed(calls, shown.call.path)) return false;
        finish(d, shown.call, shown.started, now);
        return true;
    });
    if (s.current && !listed(calls, s.current->path)) {
        finish(d, *s.current, s.started, now);
        s.current.reset();
        s.started.reset();
    }
}

// `call` becomes the call the page is about. The one it replaces, still
// listed, waits in `earlier` with its start time until it ends.
void make_current(Seen& s, const modem::Call& call) {
    if (s.current && s.current->path != call.path) {
        s.earlier.push_back(Shown{std::move(*s.current), std::exchange(s.started, std::nullopt)});
        auto back = std::find_if(s.earlier.begin(), s.earlier.end(),
                                 [&](const Shown& e) { return e.call.path == call.path; });
        if (back != s.earlier.end()) {
            s.started = back->started;
            s.earlier.erase(back);
        }
    }
    s.current = call;
}

} // namespace

std::string shown_number(const std::string& number) {
    return number.empty() ? _("Unknown") : number;
}

std::uint64_t elapsed(gint64 started, gint64 now) {
    gint64 us = now - started;
    return us > 0 ? us / G_USEC_PER_SEC : 0;
}

Decision decide(Seen seen, const std::vector<modem::Call>& calls, Page page, gint64 now) {
    Decision d{.seen = std::move(seen)};
    finish_ended(d, calls, now);
    const modem::Call* ringing = nullptr;
    const modem::Call* active = nullptr;
    for (const auto& c : calls) {
        if (rings(c) && !ringing) ringing = &c;
        if (!rings(c) && !active) active = &c;
    }
    Seen& s = d.seen;
    if (active) {
        bool from_idle = !s.current;
        make_current(s, *active);
        d.show = Show::call;
        d.voice = true;
        d.who = shown_number(active->number);
        if (active->state == "held")
            d.status = _("On hold");
        else if (active->state == "dialing")
            d.status = _("Calling…");
        else if (active->state == "alerting")
            d.status = _("Ringing…");
        else if (active->state == "active") {
            if (!s.started) s.started = now;
        } else
            d.status = "";
        // Someone who left the call page for the keypad stays there.
        d.page = from_idle || page != Page::main ? Page::call : Page::main;
    } else if (ringing) {
        make_current(s, *ringing);
        d.show = Show::ringing;
        d.ring = true;
        d.voice = true;
        d.who = shown_number(ringing->number);
        d.status = _("Incoming call");
        d.page = Page::call;
    } else {
        s.started.reset();
        d.page = Page::main;
    }
    return d;
}

void answer(const std::shared_ptr<Phone>& phone) {
    for (auto& c : phone->calls) {
        if (rings(c)) {
            modem::spawn(modem::answer(c.path), [](modem::Result<void>) {});
            return;
        }
    }
}

void hangup_all(const std::shared_ptr<Phone>& phone) {
    auto calls = phone->calls;
    if (calls.empty()) return close_call_page(*phone);
    for (auto& c : calls) modem::spawn(modem::hangup(c.path), [](modem::Result<void>) {});
}

} // namespace phone::calls

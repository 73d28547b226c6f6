#include "intake.hpp"
#include "i18n.hpp"

#include "gobj.hpp"
#include "notify.hpp"
#include "sms.hpp"

#include <utility>

namespace phone {

namespace {

// Two passes at once could both read an SMS before either deleted it, and
// store and announce it twice.
struct Passes {
    bool running = false;
    bool again = false;
    // SMS the last pass that got through left on the modem for want of a
    // store; while there are any, a timer starts the next pass.
    std::size_t kept = 0;
    guint retry = 0;
    guint retry_seconds = RETRY_SECONDS;
};

Passes& passes() {
    static Passes p;
    return p;
}

void schedule_retry() {
    Passes& p = passes();
    if (p.kept == 0) {
        if (p.retry) g_source_remove(std::exchange(p.retry, 0));
        return;
    }
    if (p.retry) return;
    p.retry = tamsel::add_timeout_seconds(p.retry_seconds, [] {
        passes().retry = 0;
        take();
        return false;
    });
}

} // namespace

void take() {
    Passes& p = passes();
    if (p.running) {
        p.again = true;
        return;
    }
    p.running = true;
    modem::spawn(modem::take_messages(), [](modem::Result<modem::Intake> pass) {
        Passes& done = passes();
        // A pass that could not reach the modem leaves the count as it was.
        if (pass) {
            for (const auto& m : pass->taken)
                modem::notify::post("org.tamsel.Messages", _("Messages"), m.number, m.text);
            done.kept = pass->kept;
        }
        done.running = false;
        if (std::exchange(done.again, false))
            take();
        else
            schedule_retry();
    });
}

void take_messages(guint retry_seconds) {
    passes().retry_seconds = retry_seconds;
    modem::watch_sms(take);
    // The SIM's messages are signalled while the modem is being enabled,
    // before List answers: they are taken once it is.
    modem::watch_enabled(take);
    take();
}

} // namespace phone

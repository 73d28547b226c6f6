#include "intake.hpp"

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
};

Passes& passes() {
    static Passes p;
    return p;
}

} // namespace

void take() {
    Passes& p = passes();
    if (p.running) {
        p.again = true;
        return;
    }
    p.running = true;
    modem::spawn(
        modem::take_messages(), [](modem::Result<std::vector<modem::messages::Message>> taken) {
            if (taken)
                for (const auto& m : *taken)
                    modem::notify::post("org.tamsel.Messages", "Messages", m.number, m.text);
            Passes& p = passes();
            p.running = false;
            if (std::exchange(p.again, false)) take();
        });
}

void take_messages() {
    modem::watch_sms(take);
    take();
}

} // namespace phone

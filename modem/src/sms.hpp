// SMS through ModemManager's Messaging interface: intake of received
// messages into the store, the Added watch, and sending.
#pragma once

#include "messages.hpp"
#include "modem.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace modem {

inline constexpr const char* NO_MESSAGE = "no message";

// What one intake pass did.
struct Intake {
    std::vector<messages::Message> taken; // stored, in the modem's list order
    std::size_t kept = 0;                 // complete ones the store could not take
};

// One intake pass: every fully received SMS is appended to the store and then
// deleted on the modem. One that cannot be stored stays on the modem for a
// later pass and is counted as kept.
Task<Result<Intake>> take_messages();

// Calls `callback` on every Added signal of ModemManager's Messaging
// interface, for the life of the process.
void watch_sms(std::function<void()> callback);

// Whether a modem's StateChanged (old, new, reason) goes from below
// "enabled" (6) to it or beyond. ModemManager reads the SIM's messages while
// it enables the modem and signals Added for them then, but answers List
// with "wrong state" until the modem is enabled: a pass on that Added fails,
// and one on this state change takes them.
bool reaches_enabled(GVariant* parameters);

// Calls `callback` on every StateChanged of ModemManager's modems that
// `reaches_enabled`, for the life of the process.
void watch_enabled(std::function<void()> callback);

// Creates, sends and deletes one SMS; a sent one is recorded in the store.
Task<Result<void>> send_sms(std::string number, std::string text);

// The local time of a ModemManager time stamp; now when it does not parse.
messages::DateTime local_time(const std::string& iso8601);

} // namespace modem

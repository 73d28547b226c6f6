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

// Creates, sends and deletes one SMS; a sent one is recorded in the store.
Task<Result<void>> send_sms(std::string number, std::string text);

// The local time of a ModemManager time stamp; now when it does not parse.
messages::DateTime local_time(const std::string& iso8601);

} // namespace modem

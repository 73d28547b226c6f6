// SMS through ModemManager's Messaging interface: intake of received
// messages into the store, the Added watch, and sending.
#pragma once

#include "messages.hpp"
#include "modem.hpp"

#include <functional>
#include <string>
#include <vector>

namespace modem {

inline constexpr const char* NO_MESSAGE = "no message";

// One intake pass: every fully received SMS is appended to the store and then
// deleted on the modem. One that cannot be stored stays on the modem for the
// next pass. Yields the messages taken, in the modem's list order.
Task<Result<std::vector<messages::Message>>> take_messages();

// Calls `callback` on every Added signal of ModemManager's Messaging
// interface, for the life of the process.
void watch_sms(std::function<void()> callback);

// Creates, sends and deletes one SMS; a sent one is recorded in the store.
Task<Result<void>> send_sms(std::string number, std::string text);

// The local time of a ModemManager time stamp; now when it does not parse.
messages::DateTime local_time(const std::string& iso8601);

} // namespace modem

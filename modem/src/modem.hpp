// ModemManager access: the cached system-bus connection, the one method-call
// primitive everything is built from, property decoding and voice calls.
//
// Asynchronous operations are lazy tasks; run them with `spawn`, which hands
// the result to a callback on the calling thread's main context.
#pragma once

#include "gobj.hpp"
#include "task.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace modem {

using tamsel::spawn;
using tamsel::Task;
using tamsel::Variant;

template <typename T>
using Result = std::expected<T, std::string>;

using Props = std::map<std::string, Variant>;

inline constexpr const char* SERVICE = "org.freedesktop.ModemManager1";
inline constexpr const char* ROOT_PATH = "/org/freedesktop/ModemManager1";
inline constexpr const char* MODEM_INTERFACE = "org.freedesktop.ModemManager1.Modem";
inline constexpr const char* VOICE = "org.freedesktop.ModemManager1.Modem.Voice";
inline constexpr const char* CALL = "org.freedesktop.ModemManager1.Call";
inline constexpr const char* MESSAGING = "org.freedesktop.ModemManager1.Modem.Messaging";
inline constexpr const char* SMS = "org.freedesktop.ModemManager1.Sms";

inline constexpr const char* NO_BUS = "no system bus";
inline constexpr const char* NO_MODEM = "no modem";
inline constexpr const char* BAD_PROPERTIES = "bad properties";
inline constexpr const char* NO_CALL = "no call";

// One voice call as ModemManager reports it.
struct Call {
    std::string path;
    std::string state; // "dialing", "alerting", "incoming", "active", "held", "waiting", "unknown"
    std::string number;
    bool incoming = false;

    bool operator==(const Call&) const = default;
};

// The system bus, connected on first use on this thread; nullptr when that
// failed (and it is never tried again).
GDBusConnection* bus();

// One method call to ModemManager with a 60 s timeout. `parameters` is a
// tuple or empty for none. Yields the reply tuple or the error text.
Task<Result<Variant>> call(std::string path, std::string interface, std::string method,
                           Variant parameters = {});

// The object path of the first object ModemManager manages.
Task<Result<std::string>> modem();

// All properties of one interface of an object.
Task<Result<Props>> props(std::string path, std::string interface);

// int32 sign-extended, uint32 zero-extended; anything else reads as 0.
std::int64_t int_(const Props& props, std::string_view name);

// "s", "o" and "g" values as text; anything else reads as "".
std::string string(const Props& props, std::string_view name);

// The text of a string-like value ("s", "o" or "g").
std::optional<std::string> string_like(GVariant* value);

// The string-like elements of the array that is the reply's first element.
std::vector<std::string> paths(const Variant& reply);

// First child of a reply tuple, or nothing when the reply has none.
Variant first(const Variant& reply);

// A one-element tuple of `child` (floating or borrowed), for call parameters.
Variant one_tuple(GVariant* child);

// An object path value; "/" when `text` is not a valid object path.
Variant path_variant(std::string_view text);

// The word for a ModemManager call state number; 7 (terminated) has none.
std::string state_word(std::int64_t state);

Task<Result<std::vector<Call>>> calls();
Task<Result<void>> dial(std::string number);
Task<Result<void>> answer(std::string path);
Task<Result<void>> hangup(std::string path);
Task<Result<void>> dtmf(std::string path, std::string tones);

// Subscribes to ModemManager's signals, narrowed to `interface` and `member`
// when given; `on_signal` gets each signal's interface, member and
// parameters. The subscription lasts for the life of the process; without a
// bus it is not made.
void subscribe(
    const char* interface, const char* member,
    std::function<void(std::string_view interface, std::string_view member, GVariant* parameters)>
        on_signal);

// Whether a signal from ModemManager changes what a listing of the calls
// shows: CallAdded, CallDeleted, a call's StateChanged, and a change of a
// call's Number (a caller's number often follows the first RING).
bool changes_calls(std::string_view interface, std::string_view member, GVariant* parameters);

// Calls `callback` on every signal that `changes_calls`. The subscription
// lasts for the life of the process.
void watch_calls(std::function<void()> callback);

// Calls `on_owner` with true when ModemManager's bus name has an owner and
// with false when it has none, once at first and then on every change, for
// the life of the process. Without a bus nothing is watched: false.
bool watch_service(std::function<void(bool present)> on_owner);

} // namespace modem

// The "org.freedesktop.Notifications" service: the list of live
// notifications, their ids, and the close logic shared with the sockets.
#pragma once

#include "feed.hpp"
#include "note.hpp"
#include "notes.hpp"
#include "protocol.hpp"

#include <gobj.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace herald {

struct Server {
    Notes notes;
    tamsel::Ref<GDBusConnection> connection;           // once the bus is acquired
    std::uint32_t last_id = 0;
};

// Everything the main thread works on. Created once by main and kept for the
// life of the process.
struct Daemon {
    Server server;
    Subscribers subscribers;
    Sources sources;
};

// Who to tell when the user acts on a source's notification.
struct Feedback {
    Sources& sources;
    protocol::Action action;
};

namespace server {

// The most notes kept live; a new one past this expires the oldest.
inline constexpr std::size_t max_notes = 100000;

inline constexpr std::uint32_t reason_expired = 1;
inline constexpr std::uint32_t reason_closed_by_user = 2;
inline constexpr std::uint32_t reason_closed_by_call = 3;

// The next id. Never 0, which means "no notification" to clients, and never
// one still in use once the counter has wrapped.
std::uint32_t fresh_id(Server& server);

// Inserts `note`, or replaces the live one with `replaces_id`; publishes it
// and gives its id.
std::uint32_t add(Server& server, Subscribers& subscribers, Note note, std::uint32_t replaces_id);

// Removes notification `id`, publishes the removal and tells its origin: a
// bus signal, or with `feedback` a line to its source.
void close(Server& server, Subscribers& subscribers, const Feedback* feedback, std::uint32_t id,
           std::uint32_t reason);

// The shell's gestures.
void open(Daemon& daemon, std::uint32_t id);
void dismiss(Daemon& daemon, std::uint32_t id);

// Emits a signal of the interface once the bus is there. Takes `args`.
void emit(Server& server, const char* signal, GVariant* args);

// Notify: the id, or nothing when the parameters are not Notify's.
std::optional<std::uint32_t> notify(Server& server, Subscribers& subscribers, GVariant* params);

// The local time as "%H:%M", or empty text.
std::string now();

// Asks for the bus name and serves the object once the bus is there. Losing
// the name (or never getting it) prints a line and exits with status 1.
void own_name(Daemon& daemon);

} // namespace server
} // namespace herald

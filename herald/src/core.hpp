// The daemon's state and everything done to it: the live notifications and
// their ids, the feed's subscribers and the connected sources. The bus side
// and the socket side both act through here, on the main thread; the
// acceptor threads only add to the subscriber and source lists, under their
// locks.
#pragma once

#include "note.hpp"
#include "notes.hpp"
#include "peer.hpp"
#include "protocol.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace herald {

struct Subscriber {
    std::uint64_t serial; // names it in its Subscribed event
    std::shared_ptr<Peer> peer;
};

// Appended to by the feed acceptor; written and pruned by the main thread.
struct Subscribers {
    std::mutex mutex;
    std::vector<Subscriber> list;
};

// Inserted into by the source acceptor; written and pruned by the main thread.
struct Sources {
    std::mutex mutex;
    std::map<std::uint32_t, std::shared_ptr<Peer>> map;
};

// How the bus side hears what becomes of its clients' notifications. Either
// may be empty while there is no bus.
struct BusClients {
    std::function<void(std::uint32_t id, std::uint32_t reason)> closed;
    std::function<void(std::uint32_t id)> invoked; // the default action
};

struct Core {
    Notes notes;
    std::uint32_t last_id = 0;
    Subscribers subscribers;
    Sources sources;
    BusClients bus;
};

namespace core {

// The most notes kept live; a new one past this expires the oldest.
inline constexpr std::size_t max_notes = 100000;

inline constexpr std::uint32_t reason_expired = 1;
inline constexpr std::uint32_t reason_closed_by_user = 2;
inline constexpr std::uint32_t reason_closed_by_call = 3;

// The next id. Never 0, which means "no notification" to clients, and never
// one still in use once the counter has wrapped.
std::uint32_t fresh_id(Core& core);

// Inserts `note`, or replaces the live one with `replaces_id`; publishes it
// and gives its id.
std::uint32_t add(Core& core, Note note, std::uint32_t replaces_id);

// Removes notification `id` and publishes the removal. A bus client's is
// told to the bus side; a source's, with `feedback`, gets that line.
void close(Core& core, std::uint32_t id, std::uint32_t reason,
           std::optional<protocol::Action> feedback = std::nullopt);

// The shell's gestures.
void open(Core& core, std::uint32_t id);
void dismiss(Core& core, std::uint32_t id);

// A source's requests: post (or replace) its notification named
// `post.key`, remove the one named `key`.
void post(Core& core, std::uint32_t conn, protocol::Post post);
void remove(Core& core, std::uint32_t conn, std::string_view key);

// Writes `line` and a line feed to every subscriber; drops those whose write
// fails or that have fallen too far behind.
void broadcast(Core& core, std::string_view line);

// A new subscriber gets the live list; a gone one is dropped.
void subscribed(Core& core, std::uint64_t serial);
void unsubscribed(Core& core, std::uint64_t serial);

// A source hung up: it is dropped, and its notifications go with it.
void source_closed(Core& core, std::uint32_t conn);

// The local time as "%H:%M", or empty text.
std::string now();

} // namespace core
} // namespace herald

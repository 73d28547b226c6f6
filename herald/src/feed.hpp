// The feed socket (subscribers: the shell) and the source socket (local
// programs that post without the bus): their threads, the event queue that
// carries what they read to the main thread, and the consumer that applies it.
#pragma once

#include "channel.hpp"
#include "peer.hpp"

#include <task.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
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

namespace events {
struct Subscribed {
    std::uint64_t serial;
};
struct Command {
    std::string line;
};
struct SourceLine {
    std::string line;
    std::uint32_t conn;
};
struct SourceClosed {
    std::uint32_t conn;
};
// A subscriber's peer hung up.
struct Unsubscribed {
    std::uint64_t serial;
};
} // namespace events
using Event = std::variant<events::Subscribed, events::Command, events::SourceLine,
                           events::SourceClosed, events::Unsubscribed>;
using Events = Channel<Event>;

struct Daemon;

namespace feed {

// What the event queue holds at most before the reader threads wait, counted
// as the bytes of the queued lines and of the events themselves.
inline constexpr std::size_t queue_capacity = 1 << 20;
std::size_t weigh(const Event& event);

inline constexpr const char* feed_socket = "tamsel-notify.sock";
inline constexpr const char* source_socket = "tamsel-notify-src.sock";

// Listens on `name` in the user runtime directory, replacing a stale file.
// Prints the error and exits with status 1 when it cannot.
int bind(const char* name);

// Starts the feed acceptor, then the source acceptor.
void start(std::shared_ptr<Daemon> daemon, int feed_fd, int source_fd, Events::Sender events);

// Writes `line` and a line feed to every subscriber; drops those whose write
// fails or that have fallen too far behind.
void send(Subscribers& subscribers, std::string_view line);

// Applies one line from source `conn`.
void from_source(Daemon& daemon, std::uint32_t conn, std::string_view line);

// Handles queued events on the main thread until every producer has gone.
tamsel::Task<bool> consume(Daemon& daemon, Events::Receiver events);

} // namespace feed
} // namespace herald

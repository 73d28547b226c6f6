// The feed socket (subscribers: the shell) and the source socket (local
// programs that post without the bus): their threads, the event queue that
// carries what they read to the main thread, and the consumer that applies
// it to the core.
#pragma once

#include "channel.hpp"
#include "core.hpp"
#include <own.hpp>

#include <task.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

namespace herald {

using tamsel::Fd;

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

namespace sockets {

// What the event queue holds at most before the reader threads wait, counted
// as the bytes of the queued lines and of the events themselves.
inline constexpr std::size_t queue_capacity = 1 << 20;
std::size_t weigh(const Event& event);

inline constexpr const char* feed_socket = "tamsel-notify.sock";
inline constexpr const char* source_socket = "tamsel-notify-src.sock";

// Listens on `name` in the user runtime directory, replacing a stale file.
// Prints the error and exits with status 1 when it cannot.
Fd bind(const char* name);

// Starts the feed acceptor, then the source acceptor.
void start(std::shared_ptr<Core> core, Fd feed_fd, Fd source_fd, Events::Sender events);

// Handles queued events on the main thread until every producer has gone.
tamsel::Task<bool> consume(Core& core, Events::Receiver events);

} // namespace sockets
} // namespace herald

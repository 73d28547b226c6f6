// The "org.freedesktop.Notifications" service on the session bus: its
// methods act on the core, and its signals tell bus clients what became of
// their notifications.
#pragma once

#include "core.hpp"

#include <gobj.hpp>

namespace herald {

struct Bus {
    Core& core;
    tamsel::Ref<GDBusConnection> connection; // once the bus is acquired
};

namespace bus {

// The core's hooks for bus clients, emitting the interface's signals on
// `bus` once it is connected.
BusClients clients(Bus& bus);

// Asks for the bus name and serves the object once the bus is there. Losing
// the name (or never getting it) prints a line and exits with status 1.
void own_name(Bus& bus);

} // namespace bus
} // namespace herald

// herald: the session's notification server. Serves
// "org.freedesktop.Notifications" on the session bus and publishes every
// notification on a line-based feed socket for the shell, and takes posts
// from local programs on a source socket.
#include "bus.hpp"
#include "core.hpp"
#include "sockets.hpp"

#include <task.hpp>

#include <memory>
#include <utility>

int main() {
    using namespace herald;
    // Both sockets first: a daemon that cannot serve the shell never shows up
    // on the bus.
    Fd feed_fd = sockets::bind(sockets::feed_socket);
    Fd source_fd = sockets::bind(sockets::source_socket);

    // Lives as long as the process: the threads and bus callbacks share it.
    auto core = std::make_shared<Core>();
    Bus bus{*core, {}};
    core->bus = bus::clients(bus);
    auto [sender, receiver] = Events::make(sockets::queue_capacity, sockets::weigh);
    sockets::start(core, std::move(feed_fd), std::move(source_fd), sender);
    tamsel::spawn(sockets::consume(*core, std::move(receiver)), [](bool) {});
    bus::own_name(bus);

    tamsel::MainLoop loop(g_main_loop_new(nullptr, FALSE));
    g_main_loop_run(loop.get());
    return 0;
}

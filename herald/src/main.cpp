// herald: the session's notification server. Serves
// "org.freedesktop.Notifications" on the session bus and publishes every
// notification on a line-based feed socket for the shell, and takes posts
// from local programs on a source socket.
#include "feed.hpp"
#include "server.hpp"

#include <task.hpp>

#include <memory>

int main() {
    using namespace herald;
    // Both sockets first: a daemon that cannot serve the shell never shows up
    // on the bus.
    int feed_fd = feed::bind(feed::feed_socket);
    int source_fd = feed::bind(feed::source_socket);

    // Lives as long as the process: the threads and bus callbacks share it.
    auto daemon = std::make_shared<Daemon>();
    auto [sender, receiver] = Events::make(feed::queue_capacity, feed::weigh);
    feed::start(daemon, feed_fd, source_fd, sender);
    tamsel::spawn(feed::consume(*daemon, std::move(receiver)), [](bool) {});
    server::own_name(*daemon);

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    return 0;
}

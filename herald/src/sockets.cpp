#include "sockets.hpp"

#include "protocol.hpp"

#include <gobj.hpp>
#include <text.hpp>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace herald::sockets {

namespace {

// Reads lines from `fd` and hands each to `deliver` until end of file, a read
// error, invalid UTF-8 or an overlong line; `deliver` returns false to stop.
// A last line without its line feed was cut short: it is dropped, never run.
template <typename F>
void read_lines(int fd, F deliver) {
    protocol::LineBuffer buffer;
    char chunk[8192];
    auto valid = [](const std::string& line) {
        return g_utf8_validate_len(line.data(), line.size(), nullptr);
    };
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buffer.append({chunk, std::size_t(n)});
        while (auto line = buffer.next())
            if (!valid(*line) || !deliver(std::move(*line))) return;
        if (buffer.overlong()) return;
    }
}

// Waits until the peer of `fd` has hung up for good (or we shut it down). A
// peer that only ended its sending side may still be reading the feed.
void wait_for_hang_up(int fd) {
    pollfd p{fd, 0, 0};
    for (;;) {
        int n = poll(&p, 1, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (p.revents & (POLLHUP | POLLERR | POLLNVAL))) return;
    }
}

// Accepts for ever, handing each connection over with a second descriptor
// of its own for the reader thread. Failures are skipped; when they come
// from running out of descriptors or memory, a short pause keeps the loop
// from spinning.
template <typename F>
void accept_loop(const Fd& listen_fd, F take) {
    for (;;) {
        Fd fd(accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        Fd reader(fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
        if (!reader) continue;
        if (!take(std::move(fd), std::move(reader))) return;
    }
}

// Starts `f` on a detached thread; false when no thread could be made, and
// then what `f` held is gone with it.
template <typename F>
bool detach(F f) {
    try {
        std::thread(std::move(f)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

void accept_subscribers(std::shared_ptr<Core> core, Fd listen_fd, Events::Sender events) {
    std::uint64_t serial = 0;
    accept_loop(listen_fd, [&](Fd fd, Fd reader) {
        ++serial;
        {
            std::lock_guard lock(core->subscribers.mutex);
            core->subscribers.list.push_back({serial, Peer::adopt(std::move(fd), true)});
        }
        if (!events.send(events::Subscribed{serial})) return false;
        // Without a reader it still gets the feed; it just cannot command.
        detach([reader = std::move(reader), which = serial, events]() mutable {
            read_lines(reader.get(), [&](std::string line) {
                return events.send(events::Command{std::move(line)});
            });
            // Its descriptors go as soon as it hangs up, not at the next
            // write that fails.
            wait_for_hang_up(reader.get());
            reader.reset();
            events.send(events::Unsubscribed{which});
        });
        return true;
    });
}

void accept_sources(std::shared_ptr<Core> core, Fd listen_fd, Events::Sender events) {
    std::uint32_t number = 0;
    accept_loop(listen_fd, [&](Fd fd, Fd reader) {
        if (++number == 0) ++number;
        auto peer = Peer::adopt(std::move(fd), false);
        std::shared_ptr<Peer> replaced;
        {
            std::lock_guard lock(core->sources.mutex);
            auto& slot = core->sources.map[number];
            replaced = std::exchange(slot, peer);
        }
        // The main thread may still hold it; it goes with the last reference.
        replaced.reset();
        std::uint32_t conn = number;
        bool started = detach([reader = std::move(reader), conn, events]() mutable {
            read_lines(reader.get(), [&](std::string line) {
                events.send(events::SourceLine{std::move(line), conn});
                return true;
            });
            reader.reset();
            events.send(events::SourceClosed{conn});
        });
        if (!started) events.send(events::SourceClosed{conn});
        return true;
    });
}

// Applies one line from source `conn`.
void from_source(Core& core, std::uint32_t conn, std::string_view line) {
    auto request = protocol::parse_source_line(line);
    if (!request) return;
    if (auto* remove = std::get_if<protocol::Remove>(&*request))
        core::remove(core, conn, remove->key);
    else
        core::post(core, conn, std::get<protocol::Post>(std::move(*request)));
}

} // namespace

Fd bind(const char* name) {
    tamsel::GStr path(g_build_filename(g_get_user_runtime_dir(), name, nullptr));
    unlink(path.get());
    auto fail = [&](int err) {
        std::fprintf(stderr, "herald: %s: %s\n", path.get(), tamsel::os_error(err).c_str());
        std::exit(1);
    };
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::size_t length = std::strlen(path.get());
    if (length >= sizeof addr.sun_path) fail(ENAMETOOLONG);
    std::memcpy(addr.sun_path, path.get(), length + 1);
    Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) fail(errno);
    // The kernel caps the backlog at its own maximum.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
        listen(fd.get(), INT_MAX) < 0)
        fail(errno);
    return fd;
}

void start(std::shared_ptr<Core> core, Fd feed_fd, Fd source_fd, Events::Sender events) {
    std::thread(accept_subscribers, core, std::move(feed_fd), events).detach();
    std::thread(accept_sources, core, std::move(source_fd), events).detach();
}

std::size_t weigh(const Event& event) {
    std::size_t text = 0;
    if (auto* e = std::get_if<events::Command>(&event)) text = e->line.capacity();
    if (auto* e = std::get_if<events::SourceLine>(&event)) text = e->line.capacity();
    return sizeof(Event) + text;
}

tamsel::Task<bool> consume(Core& core, Events::Receiver events) {
    for (;;) {
        auto event = co_await events.next();
        if (!event) co_return true;
        if (auto* subscribed = std::get_if<events::Subscribed>(&*event)) {
            core::subscribed(core, subscribed->serial);
        } else if (auto* e = std::get_if<events::Command>(&*event)) {
            auto command = protocol::parse_command(e->line);
            if (command && command->action == protocol::Action::open)
                core::open(core, command->id);
            else if (command)
                core::dismiss(core, command->id);
        } else if (auto* line = std::get_if<events::SourceLine>(&*event)) {
            from_source(core, line->conn, line->line);
        } else if (auto* closed = std::get_if<events::SourceClosed>(&*event)) {
            core::source_closed(core, closed->conn);
        } else if (auto* gone = std::get_if<events::Unsubscribed>(&*event)) {
            core::unsubscribed(core, gone->serial);
        }
    }
}

} // namespace herald::sockets

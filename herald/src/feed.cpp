#include "feed.hpp"

#include "protocol.hpp"
#include "server.hpp"
#include "text.hpp"

#include <gobj.hpp>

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

namespace herald::feed {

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

// Accepts for ever. Failures are skipped; when they come from running out of
// descriptors or memory, a short pause keeps the loop from spinning.
template <typename F>
void accept_loop(int listen_fd, F take) {
    for (;;) {
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        int reader_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (reader_fd < 0) {
            ::close(fd);
            continue;
        }
        if (!take(fd, reader_fd)) return;
    }
}

// Starts `f` on a detached thread; false when no thread could be made.
template <typename F>
bool detach(F f) {
    try {
        std::thread(std::move(f)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

void accept_subscribers(std::shared_ptr<Daemon> daemon, int listen_fd, Events::Sender events) {
    std::uint64_t serial = 0;
    accept_loop(listen_fd, [&](int fd, int reader_fd) {
        ++serial;
        {
            std::lock_guard lock(daemon->subscribers.mutex);
            daemon->subscribers.list.push_back({serial, Peer::adopt(fd, true)});
        }
        if (!events.send(events::Subscribed{serial})) {
            ::close(reader_fd);
            return false;
        }
        std::uint64_t which = serial;
        bool started = detach([reader_fd, which, events] {
            read_lines(reader_fd, [&](std::string line) {
                return events.send(events::Command{std::move(line)});
            });
            // Its descriptors go as soon as it hangs up, not at the next
            // write that fails.
            wait_for_hang_up(reader_fd);
            ::close(reader_fd);
            events.send(events::Unsubscribed{which});
        });
        // Without a reader it still gets the feed; it just cannot command.
        if (!started) ::close(reader_fd);
        return true;
    });
}

void accept_sources(std::shared_ptr<Daemon> daemon, int listen_fd, Events::Sender events) {
    std::uint32_t number = 0;
    accept_loop(listen_fd, [&](int fd, int reader_fd) {
        if (++number == 0) ++number;
        auto peer = Peer::adopt(fd, false);
        std::shared_ptr<Peer> replaced;
        {
            std::lock_guard lock(daemon->sources.mutex);
            auto& slot = daemon->sources.map[number];
            replaced = std::exchange(slot, peer);
        }
        // The main thread may still hold it; it goes with the last reference.
        replaced.reset();
        std::uint32_t conn = number;
        bool started = detach([reader_fd, conn, events] {
            read_lines(reader_fd, [&](std::string line) {
                events.send(events::SourceLine{std::move(line), conn});
                return true;
            });
            ::close(reader_fd);
            events.send(events::SourceClosed{conn});
        });
        if (!started) {
            ::close(reader_fd);
            events.send(events::SourceClosed{conn});
        }
        return true;
    });
}

Line line_of(std::string text) {
    text += '\n';
    return std::make_shared<const std::string>(std::move(text));
}

// The live list goes out as the subscriber reads it, rendered from the notes
// themselves, so a subscriber that does not read costs a cursor, not a copy.
void replay(Daemon& daemon, std::uint64_t serial) {
    const Notes& notes = daemon.server.notes;
    if (notes.size() == 0) return;
    auto render = [&notes, cursor = notes.cursor()]() -> Line {
        auto entry = notes.next(*cursor);
        return entry ? line_of(protocol::add_line(entry->first, *entry->second)) : nullptr;
    };
    std::lock_guard lock(daemon.subscribers.mutex);
    for (auto& s : daemon.subscribers.list)
        if (s.serial == serial) s.peer->replay(render, notes.line_bytes());
}

void unsubscribed(Daemon& daemon, std::uint64_t serial) {
    std::lock_guard lock(daemon.subscribers.mutex);
    std::erase_if(daemon.subscribers.list, [&](Subscriber& s) {
        if (s.serial != serial) return false;
        s.peer->close();
        return true;
    });
}

void source_closed(Daemon& daemon, std::uint32_t conn) {
    std::shared_ptr<Peer> peer;
    {
        std::lock_guard lock(daemon.sources.mutex);
        auto it = daemon.sources.map.find(conn);
        if (it != daemon.sources.map.end()) {
            peer = std::move(it->second);
            daemon.sources.map.erase(it);
            peer->close();
        }
    }
    for (auto id : daemon.server.notes.of_source(conn))
        server::close(daemon.server, daemon.subscribers, nullptr, id,
                      server::reason_closed_by_call);
}

} // namespace

int bind(const char* name) {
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
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail(errno);
    // The kernel caps the backlog at its own maximum.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || listen(fd, INT_MAX) < 0)
        fail(errno);
    return fd;
}

void start(std::shared_ptr<Daemon> daemon, int feed_fd, int source_fd, Events::Sender events) {
    std::thread(accept_subscribers, daemon, feed_fd, events).detach();
    std::thread(accept_sources, daemon, source_fd, events).detach();
}

std::size_t weigh(const Event& event) {
    std::size_t text = 0;
    if (auto* e = std::get_if<events::Command>(&event)) text = e->line.capacity();
    if (auto* e = std::get_if<events::SourceLine>(&event)) text = e->line.capacity();
    return sizeof(Event) + text;
}

void send(Subscribers& subscribers, std::string_view text) {
    // One copy of the line, however many subscribers.
    Line line = line_of(std::string(text));
    std::lock_guard lock(subscribers.mutex);
    std::erase_if(subscribers.list, [&](Subscriber& s) {
        if (s.peer->put(line) == Peer::Put::done) return false;
        s.peer->close();
        return true;
    });
}

void from_source(Daemon& daemon, std::uint32_t conn, std::string_view line) {
    auto request = protocol::parse_source_line(line);
    if (!request) return;
    auto& notes = daemon.server.notes;
    if (auto* remove = std::get_if<protocol::Remove>(&*request)) {
        if (auto id = notes.of_source(conn, remove->key))
            server::close(daemon.server, daemon.subscribers, nullptr, *id,
                          server::reason_closed_by_call);
        return;
    }
    auto& post = std::get<protocol::Post>(*request);
    std::uint32_t replaces = notes.of_source(conn, post.key).value_or(0);
    Note note(post.app, post.app_name, post.summary, post.body, server::now(),
              Source{conn, std::move(post.key)});
    server::add(daemon.server, daemon.subscribers, std::move(note), replaces);
}

tamsel::Task<bool> consume(Daemon& daemon, Events::Receiver events) {
    for (;;) {
        auto event = co_await events.next();
        if (!event) co_return true;
        if (auto* e = std::get_if<events::Subscribed>(&*event)) {
            replay(daemon, e->serial);
        } else if (auto* e = std::get_if<events::Command>(&*event)) {
            auto command = protocol::parse_command(e->line);
            if (command && command->action == protocol::Action::open)
                server::open(daemon, command->id);
            else if (command)
                server::dismiss(daemon, command->id);
        } else if (auto* e = std::get_if<events::SourceLine>(&*event)) {
            from_source(daemon, e->conn, e->line);
        } else if (auto* e = std::get_if<events::SourceClosed>(&*event)) {
            source_closed(daemon, e->conn);
        } else if (auto* e = std::get_if<events::Unsubscribed>(&*event)) {
            unsubscribed(daemon, e->serial);
        }
    }
}

} // namespace herald::feed

#include "forward.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <format>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <text.hpp>

namespace debugd::forward {

namespace {

// Reverse forwards one connection may hold, and connections to them open at
// once; a device-local program must not be able to exhaust the daemon.
constexpr std::size_t max_listeners = 64;
constexpr int max_connections = 256;
// The longest host-side spec passed back to the host.
constexpr std::size_t max_local_spec = 256;
// How often a quiet forward looks whether the host has closed it.
constexpr int closed_check_ms = 500;
// How long a connect to a loopback port may wait (a full backlog drops SYNs).
constexpr int connect_timeout_s = 10;

// One reverse forward: a listener on 127.0.0.1 whose connections become
// streams to the host's `local`.
class Listener {
  public:
    Listener(Fd sock, std::string local, std::weak_ptr<Link> link,
             std::shared_ptr<std::atomic<int>> live)
        : sock_(std::move(sock)), local_(std::move(local)) {
        accepting_ = std::thread(
            [this, link = std::move(link), live = std::move(live)] { accept_all(link, live); });
    }
    ~Listener() {
        // Wakes the accept; the thread ends before the socket closes.
        ::shutdown(sock_.get(), SHUT_RDWR);
        accepting_.join();
    }
    const std::string& local() const { return local_; }

  private:
    void accept_all(const std::weak_ptr<Link>& weak,
                    const std::shared_ptr<std::atomic<int>>& live) {
        for (;;) {
            Fd conn(::accept4(sock_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!conn) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    continue;
                }
                return; // shut down
            }
            auto link = weak.lock();
            if (!link) return;
            if (live->fetch_add(1) >= max_connections) {
                live->fetch_sub(1);
                continue; // refused: closed at once
            }
            sys::no_delay(conn.get());
            // The host's answer is awaited on the connection's own thread,
            // so one slow answer holds up no other connection.
            if (!detach_thread([link = std::move(link), conn = std::move(conn), local = local_,
                                live]() mutable {
                    if (auto io = link->open(local)) relay(std::move(*io), std::move(conn));
                    live->fetch_sub(1);
                }))
                live->fetch_sub(1);
        }
    }

    Fd sock_;
    std::string local_;
    std::thread accepting_;
};

// A connection's reverse forwards, by device port.
class Reverses : public Attachment {
  public:
    Result<std::uint16_t> add(std::uint16_t port, std::string local, bool rebind,
                              std::weak_ptr<Link> link) {
        std::lock_guard guard(lock_);
        auto it = listeners_.find(port);
        if (it != listeners_.end()) {
            if (!rebind) return fail_with("cannot rebind existing socket");
            listeners_.erase(it); // the port is bound anew below
        } else if (listeners_.size() >= max_listeners) {
            return fail_with("too many reverse forwards");
        }
        auto sock = sys::listen_loopback(port);
        auto bound = sock ? sys::local_port(sock->get()) : std::unexpected(sock.error());
        if (!bound) return std::unexpected(std::format("cannot bind listener: {}", bound.error()));
        try {
            listeners_[*bound] = std::make_unique<Listener>(std::move(*sock), std::move(local),
                                                            std::move(link), live_);
        } catch (const std::system_error&) {
            return fail_with("cannot start listener");
        }
        return *bound;
    }

    bool remove(std::uint16_t port) {
        std::lock_guard guard(lock_);
        return listeners_.erase(port) > 0;
    }

    std::string list() {
        std::lock_guard guard(lock_);
        std::string out;
        for (auto& [port, l] : listeners_)
            out += std::format("(reverse) tcp:{} {}\n", port, l->local());
        return out;
    }

    void close() override {
        std::lock_guard guard(lock_);
        listeners_.clear();
    }

  private:
    std::mutex lock_;
    std::map<std::uint16_t, std::unique_ptr<Listener>> listeners_;
    std::shared_ptr<std::atomic<int>> live_ = std::make_shared<std::atomic<int>>(0);
};

// Replies as the host's reverse commands read them: a status word, then
// text with a four-digit hexadecimal length.
std::string counted(std::string_view text) {
    return std::format("{:04x}{}", text.size(), text);
}
std::string okay() {
    return "OKAY";
}
std::string failure(std::string_view why) {
    return "FAIL" + counted(why);
}

class Tcp : public Service {
  public:
    explicit Tcp(std::uint16_t port) : port_(port) {}
    void run(StreamIo io) override {
        auto sock = sys::connect_loopback(port_, connect_timeout_s);
        if (!sock) return; // refused: the stream closes at once
        sys::no_delay(sock->get());
        relay(std::move(io), std::move(*sock));
    }

  private:
    std::uint16_t port_;
};

class Reverse : public Service {
  public:
    enum class Op { forward, kill, kill_all, list };
    Reverse(Op op, std::string remote = {}, std::string local = {}, bool rebind = true)
        : op_(op), remote_(std::move(remote)), local_(std::move(local)), rebind_(rebind) {}

    void run(StreamIo io) override { (void)io.write(answer(io.link())); }

  private:
    std::string answer(const std::shared_ptr<Link>& link) {
        auto reverses = link ? link->attachment<Reverses>() : nullptr;
        if (!reverses) return failure("no connection");
        switch (op_) {
        case Op::list:
            return counted(reverses->list());
        case Op::kill_all:
            reverses->close();
            return okay();
        case Op::kill: {
            auto port = tcp_port(remote_);
            if (!port || !reverses->remove(*port))
                return failure(std::format("listener '{}' not found", remote_));
            return okay();
        }
        case Op::forward: {
            auto port = tcp_port(remote_);
            if (!port)
                return failure(std::format("cannot bind '{}': only tcp:PORT is served", remote_));
            if (local_.empty() || local_.size() > max_local_spec ||
                local_.find('\0') != std::string::npos)
                return failure(std::format("bad local spec '{}'", local_));
            auto bound = reverses->add(*port, local_, rebind_, link);
            if (!bound) return failure(bound.error());
            // A port chosen by the system is told to the host.
            return *port == 0 ? okay() + counted(std::to_string(*bound)) : okay();
        }
        }
        return failure("unknown request");
    }

    Op op_;
    std::string remote_, local_;
    bool rebind_;
};

} // namespace

std::optional<std::uint16_t> tcp_port(std::string_view spec) {
    if (!spec.starts_with("tcp:")) return std::nullopt;
    spec.remove_prefix(4);
    return tamsel::parse_number<std::uint16_t>(spec);
}

std::unique_ptr<Service> tcp(std::string_view name) {
    auto port = tcp_port(name);
    if (!port || *port == 0) return nullptr;
    return std::make_unique<Tcp>(*port);
}

std::unique_ptr<Service> reverse(std::string_view name) {
    if (!name.starts_with("reverse:")) return nullptr;
    name.remove_prefix(8);
    if (name == "list-forward") return std::make_unique<Reverse>(Reverse::Op::list);
    if (name == "killforward-all") return std::make_unique<Reverse>(Reverse::Op::kill_all);
    if (name.starts_with("killforward:"))
        return std::make_unique<Reverse>(Reverse::Op::kill, std::string(name.substr(12)));
    if (!name.starts_with("forward:")) return nullptr;
    name.remove_prefix(8);
    bool rebind = !name.starts_with("norebind:");
    if (!rebind) name.remove_prefix(9);
    std::size_t semi = name.find(';');
    if (semi == std::string_view::npos) return nullptr;
    return std::make_unique<Reverse>(Reverse::Op::forward, std::string(name.substr(0, semi)),
                                     std::string(name.substr(semi + 1)), rebind);
}

void relay(StreamIo io, Fd sock) {
    auto [reader, writer] = std::move(io).split();
    Stop stop;
    if (!stop || !set_nonblocking(sock.get())) return;
    auto stop_reader = reader.stopper();
    int fd = sock.get();
    std::thread input;
    try {
        input = std::thread([&reader, fd, &stop] {
            std::vector<std::uint8_t> buf(65536);
            for (;;) {
                std::size_t n = reader.read(buf);
                if (n == 0 || !write_unless_stopped(fd, std::span(buf).first(n), stop)) break;
            }
            // The host closed the stream, or the peer its socket: the other
            // direction ends too.
            ::shutdown(fd, SHUT_RDWR);
        });
    } catch (const std::system_error&) {
        return;
    }
    std::vector<std::uint8_t> buf(writer.chunk());
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, closed_check_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        // A peer that neither reads nor writes would otherwise hold the
        // stream past the host's close.
        if (ready == 0) {
            if (writer.closed()) break;
            continue;
        }
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0 || !writer.write(std::span(buf).first(std::size_t(n)))) break;
    }
    ::shutdown(fd, SHUT_RDWR);
    stop();
    stop_reader();
    input.join();
}

} // namespace debugd::forward

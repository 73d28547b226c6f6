#include "entry.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "auth.hpp"
#include "devconf.hpp"
#include "services.hpp"
#include "usb.hpp"

namespace debugd::entry {

namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
    return tamsel::parse_number<std::uint16_t>(text, {.plus = true});
}

} // namespace

Handshakes::Handshakes(std::size_t limit, std::chrono::steady_clock::duration deadline)
    : limit_(limit), deadline_(deadline), timer_([this] { expire(); }) {}

Handshakes::~Handshakes() {
    {
        std::lock_guard guard(lock_);
        stop_ = true;
    }
    changed_.notify_all();
    timer_.join();
}

std::uint64_t Handshakes::add(int sock) {
    std::lock_guard guard(lock_);
    std::uint64_t id = next_id_++;
    waiting_.push_back({id, sock, std::chrono::steady_clock::now() + deadline_});
    while (waiting_.size() > limit_) {
        ::shutdown(waiting_.front().sock, SHUT_RDWR);
        waiting_.pop_front();
    }
    changed_.notify_all();
    return id;
}

void Handshakes::remove(std::uint64_t id) {
    std::lock_guard guard(lock_);
    std::erase_if(waiting_, [id](const Waiting& w) { return w.id == id; });
}

std::size_t Handshakes::size() {
    std::lock_guard guard(lock_);
    return waiting_.size();
}

void Handshakes::expire() {
    std::unique_lock guard(lock_);
    while (!stop_) {
        if (waiting_.empty()) {
            changed_.wait(guard);
            continue;
        }
        // A copy: the entry may leave while this waits.
        auto deadline = waiting_.front().deadline;
        if (std::chrono::steady_clock::now() < deadline) {
            changed_.wait_until(guard, deadline);
            continue;
        }
        ::shutdown(waiting_.front().sock, SHUT_RDWR);
        waiting_.pop_front();
    }
}

void serve_connection(Fd conn, SessionConfig config, std::shared_ptr<Handshakes> handshakes) {
    auto out = sys::dup(conn.get());
    if (!out) return;
    int sock = conn.get();
    std::optional<std::uint64_t> waiting;
    if (handshakes && config.auth) {
        waiting = handshakes->add(sock);
        config.authenticated = [handshakes, id = *waiting] { handshakes->remove(id); };
    }
    Session session(Reader{std::move(conn), ZeroRead::end}, std::move(*out), std::move(config));
    (void)session.run();
    // Before the session closes the descriptor, whose number may be reused.
    if (waiting) handshakes->remove(*waiting);
    // Streams still hold the write half; the connection ends now all the
    // same, and their next writes fail.
    ::shutdown(sock, SHUT_RDWR);
}

std::optional<Args> parse_args(std::span<const std::string_view> args) {
    Args out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--usb") {
            out.usb = true;
        } else if (args[i] == "--tcp") {
            out.tcp = ++i < args.size() ? parse_port(args[i]) : std::nullopt;
        } else if (args[i] == "--keys") {
            if (++i == args.size()) return std::nullopt;
            out.keys = std::string(args[i]);
        } else {
            return std::nullopt;
        }
    }
    if (!out.usb && !out.tcp) return std::nullopt;
    return out;
}

std::string banner(const std::string& device_path) {
    auto device = devconf::Device::load(device_path);
    auto value = [&](std::string_view key) {
        std::optional<std::string> v = device ? device->get_str("device", key) : std::nullopt;
        return v.value_or("tamsel");
    };
    std::string name = value("name");
    std::string model = value("description");
    for (char& c : model)
        if (c == ' ') c = '_';
    return "device::ro.product.name=" + name + ";ro.product.model=" + model +
           ";ro.product.device=" + name + ";features=" + features;
}

void serve_tcp(std::uint16_t port, const SessionConfig& config) {
    auto sock = sys::listen_loopback(port);
    if (!sock) {
        std::fprintf(stderr, "debugd: 127.0.0.1:%u: %s\n", unsigned(port), sock.error().c_str());
        return;
    }
    std::fprintf(stderr, "debugd: listening on 127.0.0.1:%u\n", unsigned(port));
    auto handshakes = std::make_shared<Handshakes>();
    for (;;) {
        Fd conn(::accept4(sock->get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn) {
            // Out of descriptors and the like: wait a little instead of spinning.
            if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        // Headers and payloads are separate writes: do not let them wait on
        // each other's acknowledgement.
        sys::no_delay(conn.get());
        // Out of threads: the connection closes at once.
        (void)detach_thread([conn = std::move(conn), config, handshakes]() mutable {
            serve_connection(std::move(conn), std::move(config), std::move(handshakes));
        });
    }
}

int main(int argc, char** argv, const std::string& svc) {
    std::vector<std::string_view> words(argv + 1, argv + argc);
    auto args = parse_args(words);
    if (!args) {
        std::fputs(usage, stderr);
        return 2;
    }
    // A host that goes away mid-write is a write error, not the daemon's end.
    std::signal(SIGPIPE, SIG_IGN);

    SessionConfig config;
    config.banner = banner(device_file);
    config.lookup = [svc](std::string_view name) { return services::lookup(name, svc); };
    config.auth = std::make_shared<Auth>(args->keys);

    usb::Paths usb_paths;
    // Blocked before any thread starts, so every thread inherits it and only
    // the signal thread takes them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set, usb = args->usb, usb_paths] {
        int sig = 0;
        while (sigwait(&set, &sig) != 0) {
        }
        // Commands run in groups of their own: they would outlive the daemon.
        services::stop_all();
        if (usb) {
            usb::teardown(usb_paths);
            std::fflush(stderr);
            ::_exit(0);
        }
        // Without USB the signal ends the daemon as it always did.
        std::signal(sig, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        ::raise(sig);
    }).detach();
    std::vector<std::thread> transports;
    if (args->tcp) transports.emplace_back(serve_tcp, *args->tcp, config);
    if (args->usb) transports.emplace_back(usb::run, usb_paths, config);
    for (auto& t : transports) t.join();
    return 0;
}

} // namespace debugd::entry

#include "services.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "sync.hpp"

extern char** environ;

namespace debugd::services {

namespace {

struct Spawn {
    std::vector<std::string> argv;
    const std::vector<std::string>* env = nullptr; // none: inherit the daemon's
    int in = -1, out = -1, err = -1;               // none: inherit
    bool controlling_tty = false;
    bool root_dir = false;
};

// Starts a child and reports whether exec succeeded. Only async-signal-safe
// calls happen between fork and exec: other threads may hold any lock.
std::optional<pid_t> spawn(const Spawn& s) {
    std::vector<char*> argv;
    for (auto& a : s.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (s.env) {
        for (auto& e : *s.env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }
    char** env = s.env ? envp.data() : environ;

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::nullopt;
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        // The daemon's blocked termination signals and ignored SIGPIPE are
        // its own business, not the shell's.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        if (s.controlling_tty) ::setsid();
        // Move the sources out of the way first, so none is overwritten
        // before it is used.
        int src[3] = {s.in, s.out, s.err};
        for (int& fd : src)
            if (fd >= 0) fd = ::fcntl(fd, F_DUPFD, 10);
        for (int i = 0; i < 3; ++i)
            if (src[i] >= 0) ::dup2(src[i], i);
        if (s.controlling_tty) ::ioctl(0, TIOCSCTTY, 0);
        ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
        if (s.root_dir) (void)!::chdir("/");
        ::execve(argv[0], argv.data(), env);
        int e = errno;
        (void)!::write(report[1], &e, sizeof e);
        ::_exit(127);
    }
    ::close(report[1]);
    int e = 0;
    ssize_t n;
    do n = ::read(report[0], &e, sizeof e);
    while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n > 0) {
        ::waitpid(pid, nullptr, 0);
        return std::nullopt;
    }
    return pid;
}

void reap(pid_t pid) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
}

// Host input to a child until the stream ends or the child stops reading.
void feed(StreamReader reader, Fd to, std::size_t block) {
    std::vector<std::uint8_t> buf(block);
    for (;;) {
        std::size_t n = reader.read(buf);
        if (n == 0 || !write_all(to.get(), std::span(buf).first(n))) break;
    }
}

// How often a silent child's stream is checked for having been closed.
constexpr int closed_check_ms = 500;

// Child output to the host until end of file or a read error; kills the child
// when the host has gone.
void drain(StreamWriter& writer, int from, std::size_t block, pid_t pid) {
    std::vector<std::uint8_t> buf(block);
    for (;;) {
        // A child that prints nothing would never learn that the host has
        // closed its stream; look for that between reads.
        pollfd p{from, POLLIN, 0};
        int ready = ::poll(&p, 1, closed_check_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            if (writer.closed()) {
                ::kill(pid, SIGKILL);
                break;
            }
            continue;
        }
        ssize_t n = ::read(from, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (!writer.write(std::span(buf).first(std::size_t(n)))) {
            ::kill(pid, SIGKILL);
            break;
        }
    }
}

// Starts /bin/sh with the shared child set-up on the given standard streams,
// which are closed here; says "debugd: no shell" when it cannot start.
std::optional<pid_t> start_shell(StreamIo& io, std::vector<std::string> argv, std::array<Fd, 3> stdio,
                                 bool controlling_tty) {
    auto env = child_environment();
    Spawn s;
    s.argv = std::move(argv);
    s.env = &env;
    s.root_dir = true;
    s.in = stdio[0].get();
    s.out = stdio[1].get();
    s.err = stdio[2].get();
    s.controlling_tty = controlling_tty;
    auto pid = spawn(s);
    if (!pid) (void)io.write("debugd: no shell\n");
    return pid;
}

// Host input goes to the child on a thread of its own while its output comes
// back here; then the child is reaped.
void serve_child(StreamIo io, pid_t pid, Fd to_child, int from_child, std::size_t in_block,
                 std::size_t out_block) {
    auto [reader, writer] = std::move(io).split();
    if (detach_thread([reader = std::move(reader), to = std::move(to_child), in_block]() mutable {
            feed(std::move(reader), std::move(to), in_block);
        }))
        drain(writer, from_child, out_block, pid);
    else
        ::kill(pid, SIGKILL);
    reap(pid);
}

Fd dup_fd(const Fd& fd) { return Fd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0)); }

class Command : public Service {
public:
    explicit Command(std::string command) : command_(std::move(command)) {}

    void run(StreamIo io) override {
        int out[2], in[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        Fd out_r(out[0]), out_w(out[1]);
        Fd err_w = dup_fd(out_w);
        if (!err_w || ::pipe2(in, O_CLOEXEC) != 0) return;
        Fd in_w(in[1]);
        // Output and errors share one pipe, so they arrive in the order written.
        auto pid = start_shell(io, {"/bin/sh", "-c", command_},
                               {Fd(in[0]), std::move(out_w), std::move(err_w)}, false);
        if (pid) serve_child(std::move(io), *pid, std::move(in_w), out_r.get(), 16384, 65536);
    }

private:
    std::string command_;
};

class Shell : public Service {
public:
    void run(StreamIo io) override {
        Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        char name[128];
        Fd sub;
        if (master && ::grantpt(master.get()) == 0 && ::unlockpt(master.get()) == 0 &&
            ::ptsname_r(master.get(), name, sizeof name) == 0)
            sub.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (!sub) {
            (void)io.write("debugd: no pseudo-terminal\n");
            return;
        }
        std::array<Fd, 3> stdio = {dup_fd(sub), dup_fd(sub), dup_fd(sub)};
        if (!stdio[0] || !stdio[1] || !stdio[2]) return;
        auto pid = start_shell(io, {"/bin/sh", "-l"}, std::move(stdio), true);
        if (!pid) return;
        sub.reset();

        Fd input = dup_fd(master);
        if (!input) {
            ::kill(*pid, SIGKILL);
            reap(*pid);
            return;
        }
        serve_child(std::move(io), *pid, std::move(input), master.get(), 8192, 16384);
    }
};

class Root : public Service {
public:
    void run(StreamIo io) override { (void)io.write("debugd is already running as root\n"); }
};

class Reboot : public Service {
public:
    Reboot(std::string arg, std::string svc) : arg_(std::move(arg)), svc_(std::move(svc)) {}

    void run(StreamIo io) override {
        std::string action = arg_ == "bootloader" ? "bootloader" : "reboot";
        { StreamIo closing = std::move(io); } // the host hears CLSE before anything happens
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        Spawn s;
        s.argv = {svc_, action};
        if (svc_.find('/') == std::string::npos) {
            // A bare name is looked up on PATH, as a shell would.
            const char* path = std::getenv("PATH");
            std::string_view dirs = path ? path : "/usr/bin:/bin";
            while (!dirs.empty()) {
                std::string dir(dirs.substr(0, dirs.find(':')));
                std::string candidate = (dir.empty() ? "." : dir) + "/" + svc_;
                if (::access(candidate.c_str(), X_OK) == 0) {
                    s.argv[0] = candidate;
                    break;
                }
                dirs.remove_prefix(std::min(dirs.size(), dir.size() + 1));
            }
        }
        if (auto pid = spawn(s)) reap(*pid);
    }

private:
    std::string arg_, svc_;
};

} // namespace

std::vector<std::string> child_environment() {
    std::string home = "/root", user = "root";
    struct passwd pw, *found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found) {
        home = utf8_lossy(pw.pw_dir ? pw.pw_dir : "");
        user = utf8_lossy(pw.pw_name ? pw.pw_name : "");
    }
    return {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + home,
            "USER=" + user, "TERM=xterm-256color", "LANG=C.UTF-8"};
}

std::unique_ptr<Service> lookup(std::string_view name, const std::string& svc) {
    if (name == "shell" || name == "shell:") return std::make_unique<Shell>();
    if (name == "exec:") return std::make_unique<Command>("");
    if (name == "sync:") return sync::service();
    if (name == "root:") return std::make_unique<Root>();
    if (name.starts_with("shell:")) return std::make_unique<Command>(std::string(name.substr(6)));
    if (name.starts_with("exec:")) return std::make_unique<Command>(std::string(name.substr(5)));
    if (name.starts_with("reboot:")) return std::make_unique<Reboot>(std::string(name.substr(7)), svc);
    if (name == "unroot:") return std::make_unique<Root>();
    return nullptr;
}

} // namespace debugd::services

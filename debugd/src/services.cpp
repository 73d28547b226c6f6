#include "services.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <set>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/pidfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "forward.hpp"
#include "sync.hpp"

extern char** environ;

namespace debugd::services {

namespace {

// Process groups of running services; the daemon kills them all when it stops.
struct Groups {
    std::mutex lock;
    std::set<pid_t> live;
    bool stopping = false;
};

Groups& groups() {
    static Groups g;
    return g;
}

struct Spawn {
    std::vector<std::string> argv;
    const std::vector<std::string>* env = nullptr; // none: inherit the daemon's
    int in = -1, out = -1, err = -1;               // none: inherit
    const char* terminal = nullptr; // opened as all three, and the controlling terminal
    bool own_group = false;         // a session and process group of its own
    bool root_dir = false;
};

template <class T, int (*Destroy)(T*)>
struct Owned {
    T value;
    bool ok = false;
    ~Owned() {
        if (ok) Destroy(&value);
    }
};

// The signals a child must get back at their default: those the daemon
// ignores, by its own choice (SIGPIPE) or inherited from whoever started
// it, and those it catches (exec would reset these, but not before the
// child could run a handler of the daemon's in the daemon's memory). Taken
// once, at the first start: the daemon settles its dispositions before it
// serves anything, and asking for every one costs as much as setting them
// all in each child.
struct SignalSet {
    int signals[NSIG];
    int count = 0;
};

const SignalSet& signals_to_reset() {
    static const SignalSet set = [] {
        SignalSet s;
        for (int sig = 1; sig < NSIG; ++sig) {
            struct sigaction sa{};
            if (sig == SIGPIPE || (::sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler != SIG_DFL))
                s.signals[s.count++] = sig;
        }
        return s;
    }();
    return set;
}

// Everything the child does between its start and exec, made beforehand:
// it runs in the daemon's memory, on a stack in its parent's frame, while
// that thread waits, so it makes bare system calls and nothing else (no
// allocation, no lock, no errno of its own, no sanitizer's hooks).
struct ChildSteps {
    const char* path;
    char* const* argv;
    char* const* envp;
    const char* terminal; // opened as 0, copied to 1 and 2; the controlling terminal
    int from[3];          // copied to 0, 1 and 2; -1: left as they are
    bool new_session;     // a session and process group of its own
    bool root_dir;        // started in "/"
    const SignalSet* reset;
    long default_action[8] = {}; // a kernel sigaction: SIG_DFL, no flags, no mask
    std::uint64_t no_signals = 0;
    int failed = 0; // the errno of the step that failed; the child exits then
};

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer takes every clone for a fork and would reset its own
// state from the child, in the daemon's memory: posix_spawn does the same
// steps there.
Result<pid_t> start_child(ChildSteps& c) {
    Owned<posix_spawn_file_actions_t, posix_spawn_file_actions_destroy> fa;
    Owned<posix_spawnattr_t, posix_spawnattr_destroy> attr;
    if (int e = posix_spawn_file_actions_init(&fa.value)) return os_failure(e);
    fa.ok = true;
    if (int e = posix_spawnattr_init(&attr.value)) return os_failure(e);
    attr.ok = true;
    int e = 0;
    if (c.terminal) {
        e = e ?: posix_spawn_file_actions_addopen(&fa.value, 0, c.terminal, O_RDWR, 0);
        e = e ?: posix_spawn_file_actions_adddup2(&fa.value, 0, 1);
        e = e ?: posix_spawn_file_actions_adddup2(&fa.value, 0, 2);
    }
    for (int i = 0; i < 3; ++i)
        if (c.from[i] >= 0) e = e ?: posix_spawn_file_actions_adddup2(&fa.value, c.from[i], i);
    e = e ?: posix_spawn_file_actions_addclosefrom_np(&fa.value, 3);
    if (c.root_dir) e = e ?: posix_spawn_file_actions_addchdir_np(&fa.value, "/");
    sigset_t none, reset;
    sigemptyset(&none);
    sigemptyset(&reset);
    for (int i = 0; i < c.reset->count; ++i) sigaddset(&reset, c.reset->signals[i]);
    e = e ?: posix_spawnattr_setsigmask(&attr.value, &none);
    e = e ?: posix_spawnattr_setsigdefault(&attr.value, &reset);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (c.new_session) flags |= POSIX_SPAWN_SETSID;
    e = e ?: posix_spawnattr_setflags(&attr.value, flags);
    pid_t pid = 0;
    e = e ?: ::posix_spawn(&pid, c.path, &fa.value, &attr.value, c.argv, c.envp);
    if (e) return os_failure(e);
    return pid;
}
#else
// One of the child's steps: false, with the child gone, when it failed.
[[gnu::no_sanitize("address", "undefined")]] bool step(ChildSteps& c, long result) {
    if (result >= 0) return true;
    c.failed = errno ? errno : EINVAL;
    ::syscall(SYS_exit_group, 127);
    return false;
}

[[gnu::no_sanitize("address", "undefined")]] int run_child_steps(void* arg) {
    auto& c = *static_cast<ChildSteps*>(arg);
    for (int i = 0; i < c.reset->count; ++i)
        ::syscall(SYS_rt_sigaction, c.reset->signals[i], c.default_action, nullptr, 8);
    if (c.new_session && !step(c, ::syscall(SYS_setsid))) return 127;
    if (c.terminal) {
        // Opened without O_NOCTTY by a session leader: it becomes the
        // controlling terminal.
        long fd = ::syscall(SYS_openat, AT_FDCWD, c.terminal, O_RDWR, 0);
        if (!step(c, fd)) return 127;
        if (fd != 0 &&
            (!step(c, ::syscall(SYS_dup3, fd, 0, 0)) || !step(c, ::syscall(SYS_close, fd))))
            return 127;
        if (!step(c, ::syscall(SYS_dup3, 0, 1, 0)) || !step(c, ::syscall(SYS_dup3, 0, 2, 0)))
            return 127;
    }
    for (int i = 0; i < 3; ++i)
        if (c.from[i] >= 0 && !step(c, ::syscall(SYS_dup3, c.from[i], i, 0))) return 127;
    if (::syscall(SYS_close_range, 3, ~0u, 0) < 0) {
        // A kernel older than close_range: one by one, up to the limit.
        std::uint64_t limit[2] = {1024, 1024};
        ::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, limit);
        for (std::uint64_t fd = 3; fd < limit[0] && fd < (1 << 20); ++fd) ::syscall(SYS_close, fd);
    }
    if (c.root_dir && !step(c, ::syscall(SYS_chdir, "/"))) return 127;
    // The daemon's blocked termination signals are its own business.
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &c.no_signals, nullptr, sizeof c.no_signals);
    step(c, ::syscall(SYS_execve, c.path, c.argv, c.envp));
    return 127;
}

// Like vfork: the child shares the daemon's memory, and this thread waits
// until it has called exec (or failed), so nothing is copied and the child
// is running /bin/sh by the time this returns.
Result<pid_t> start_child(ChildSteps& c) {
    // Nothing may reach the child before it has put back its signals; the
    // set includes the C library's own.
    std::uint64_t all = ~std::uint64_t(0), old = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_BLOCK, &all, &old, sizeof all);
    alignas(64) std::byte stack[16384];
    pid_t pid =
        ::clone(run_child_steps, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &c);
    int error = errno;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old, nullptr, sizeof old);
    if (pid < 0) return os_failure(error);
    if (c.failed) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return os_failure(c.failed);
    }
    return pid;
}
#endif

// Starts a child and reports whether exec succeeded, without copying the
// daemon's memory, so the cost stays the same however large the daemon has
// grown.
Result<pid_t> spawn(const Spawn& s) {
    std::vector<char*> argv;
    for (auto& a : s.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (s.env) {
        for (auto& e : *s.env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }

    // A daemon started with a standard stream closed hands out low numbers:
    // keep every source clear of the three it is copied to.
    std::array<Fd, 3> raised;
    int src[3] = {s.in, s.out, s.err};
    for (int i = 0; i < 3; ++i) {
        if (src[i] < 0 || src[i] > 2) continue;
        raised[i] = TRY(sys::dup(src[i], 3));
        src[i] = raised[i].get();
    }

    ChildSteps c{.path = argv[0],
                 .argv = argv.data(),
                 .envp = s.env ? envp.data() : environ,
                 .terminal = s.terminal,
                 .from = {src[0], src[1], src[2]},
                 .new_session = s.own_group,
                 .root_dir = s.root_dir,
                 .reset = &signals_to_reset()};

    // Held across the start, so a stopping daemon either sees the group or
    // refuses it.
    std::unique_lock guard(groups().lock, std::defer_lock);
    if (s.own_group) {
        guard.lock();
        if (groups().stopping) return os_failure(ECANCELED);
    }
    pid_t pid = TRY(start_child(c));
    if (s.own_group) groups().live.insert(pid);
    return pid;
}

void reap(pid_t pid) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// A service's child, the leader of its own session and process group. What
// is left of the group dies with the child's stream.
class Child {
  public:
    explicit Child(pid_t pid) : pid_(pid), exit_(::pidfd_open(pid, 0)) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid_ > 0) (void)finish();
    }

    // Readable once the leader has exited; none if the system gave no
    // descriptor (exited() is asked then).
    int exit_fd() const { return exit_.get(); }
    bool exited() const {
        siginfo_t info{};
        return ::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == pid_;
    }
    // Kills the whole group: the leader is not reaped yet, so its group id
    // cannot have passed to anyone else.
    void kill_group() { ::kill(-pid_, SIGKILL); }
    // Kills what is left of the group and reaps the leader; its wait status.
    int finish() {
        kill_group();
        {
            std::lock_guard guard(groups().lock);
            groups().live.erase(pid_);
        }
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return status;
    }

  private:
    pid_t pid_;
    Fd exit_;
};

// The shell protocol's packets: id, little-endian length, data.
namespace packet {
constexpr std::uint8_t stdin_data = 0, stdout_data = 1, stderr_data = 2, exit = 3, close_stdin = 4,
                       window = 5;
constexpr std::size_t header = 5;
void put_header(std::uint8_t* p, std::uint8_t id, std::uint32_t length) {
    p[0] = id;
    put_le32(p + 1, length);
}
} // namespace packet

// How a child's stream is carried: bare bytes, or the shell protocol's
// packets; on pipes, or on a terminal.
struct Mode {
    bool packets = false;
    bool terminal = false;
};

// The child's input side, owned by the input thread.
struct Input {
    StreamReader reader;
    Fd to; // non-blocking; the terminal's controlling side on a terminal
    const Stop& stop;
    Mode mode;
    std::size_t block;
};

// Bare host input to the child until the stream ends or the child stops
// reading.
void feed_bytes(Input& in) {
    std::vector<std::uint8_t> buf(in.block);
    for (;;) {
        std::size_t n = in.reader.read(buf);
        if (n == 0 || !write_unless_stopped(in.to.get(), std::span(buf).first(n), in.stop)) break;
    }
}

// "ROWSxCOLS,XPIXELSxYPIXELS", as the host sends a window size (the host
// client adds a zero byte).
std::optional<winsize> parse_window(std::string_view text) {
    while (text.ends_with('\0')) text.remove_suffix(1);
    unsigned v[4];
    std::size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        std::size_t end = at;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        auto [p, ec] = std::from_chars(text.data() + at, text.data() + end, v[i]);
        if (end == at || ec != std::errc() || v[i] > 0xFFFF) return std::nullopt;
        if (i < 3) {
            if (end == text.size() || text[end] != (i == 1 ? ',' : 'x')) return std::nullopt;
            ++end;
        } else if (end != text.size()) {
            return std::nullopt;
        }
        at = end;
    }
    return winsize{std::uint16_t(v[0]), std::uint16_t(v[1]), std::uint16_t(v[2]),
                   std::uint16_t(v[3])};
}

// Shell protocol packets from the host: input, its end, window sizes.
void feed_packets(Input& in) {
    std::vector<std::uint8_t> buf(in.block);
    bool writable = true;
    for (;;) {
        std::uint8_t head[packet::header];
        if (!in.reader.read_exact(head)) return;
        std::uint8_t id = head[0];
        std::uint32_t left = get_le32(head + 1);
        std::string small; // a window size
        while (left) {
            auto piece = std::span(buf).first(std::min<std::size_t>(left, buf.size()));
            if (!in.reader.read_exact(piece)) return;
            left -= std::uint32_t(piece.size());
            if (id == packet::stdin_data && writable && in.to)
                writable = bool(write_unless_stopped(in.to.get(), piece, in.stop));
            else if (id == packet::window && small.size() < 64)
                small.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        }
        if (id == packet::close_stdin && !in.mode.terminal) {
            in.to.reset(); // the child sees the end of its input
        } else if (id == packet::close_stdin && writable && in.to) {
            // A terminal stays open: its end of input is the end-of-file
            // character, as typed.
            const std::uint8_t eof = 4;
            writable = bool(write_unless_stopped(in.to.get(), std::span(&eof, 1), in.stop));
        } else if (id == packet::window && in.mode.terminal && in.to) {
            if (auto ws = parse_window(small)) ::ioctl(in.to.get(), TIOCSWINSZ, &*ws);
        }
    }
}

// How often a silent child's stream is checked for having been closed.
constexpr int closed_check_ms = 500;
// What is read from a terminal after its shell has gone.
constexpr std::size_t terminal_tail_limit = 1 << 20;

struct Output {
    int fd;
    std::uint8_t id; // the packet id of what it carries
};

// Child output to the host until the child is done with its stream: every
// output at its end and the leader gone (on a terminal the leader's end is
// the stream's end). False when the host closed the stream first.
bool drain(StreamWriter& writer, Child& child, std::vector<Output> outs, Mode mode,
           std::size_t block, int& input, const std::function<bool()>& start_input) {
    std::size_t skip = mode.packets ? packet::header : 0;
    block = std::min(block, mode.packets ? writer.chunk() - skip : block);
    std::vector<std::uint8_t> buf(skip + block);
    // One read and its send; false at the output's end, or when sending
    // failed (then `sent` is false).
    bool sent = true;
    auto pass = [&](const Output& out) {
        ssize_t n = ::read(out.fd, buf.data() + skip, block);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
        if (n <= 0) return false;
        if (mode.packets) packet::put_header(buf.data(), out.id, std::uint32_t(n));
        sent = bool(writer.write(std::span(buf).first(skip + std::size_t(n))));
        return sent;
    };
    bool exited = false;
    for (;;) {
        if (exited && (mode.terminal || outs.empty())) break;
        std::vector<pollfd> p;
        for (auto& o : outs) p.push_back({o.fd, POLLIN, 0});
        if (!exited && child.exit_fd() >= 0) p.push_back({child.exit_fd(), POLLIN, 0});
        if (input >= 0) p.push_back({input, POLLIN, 0});
        int ready = ::poll(p.data(), p.size(), closed_check_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return false;
        if (ready == 0) {
            // A child that prints nothing would never learn that the host
            // has closed its stream; look for that between reads.
            if (writer.closed()) return false;
            if (!exited && child.exit_fd() < 0) exited = child.exited();
            continue;
        }
        if (input >= 0 && p.back().revents) {
            input = -1;
            if (!start_input()) return false;
        }
        if (!exited && child.exit_fd() >= 0 && p[outs.size()].revents) exited = true;
        for (std::size_t i = outs.size(); i-- > 0;) {
            if (!p[i].revents) continue;
            if (!pass(outs[i])) {
                if (!sent) return false;
                outs.erase(outs.begin() + std::ptrdiff_t(i));
            }
        }
    }
    if (mode.terminal && !outs.empty()) {
        // The shell has gone: nothing may print any more, then what it left
        // in the terminal goes out.
        child.kill_group();
        std::size_t total = 0;
        while (total < terminal_tail_limit) {
            ssize_t n = ::read(outs[0].fd, buf.data() + skip, block);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            total += std::size_t(n);
            if (mode.packets) packet::put_header(buf.data(), outs[0].id, std::uint32_t(n));
            if (!writer.write(std::span(buf).first(skip + std::size_t(n)))) return false;
        }
    }
    return true;
}

// The shell protocol's exit status: a signal's number above 128, as shells
// report it.
std::uint8_t exit_code(int status) {
    if (WIFEXITED(status)) return std::uint8_t(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::uint8_t(128 + WTERMSIG(status));
    return 1;
}

// Host input goes to the child on a thread of its own while its output comes
// back here; then the whole group is ended, the input thread stopped and
// joined, (with packets) the exit status sent and the stream closed. The
// input thread starts only once the host has sent something: most commands
// never get input.
void serve_child(StreamIo io, Child& child, Fd to_child, std::vector<Output> outs, Mode mode,
                 std::size_t in_block, std::size_t out_block) {
    auto [reader, writer] = std::move(io).split();
    Stop stop;
    auto stop_reader = reader.stopper();
    if (!stop || !set_nonblocking(to_child.get())) return;
    int watch = reader.watch();
    Input in{std::move(reader), std::move(to_child), stop, mode, in_block};
    std::thread input;
    auto start_input = [&] {
        try {
            input = std::thread([&in] {
                in.mode.packets ? feed_packets(in) : feed_bytes(in);
                in.to.reset(); // the child sees the end of its input
            });
            return true;
        } catch (const std::system_error&) {
            return false; // the child dies with its stream
        }
    };
    if (watch < 0 && !start_input()) return;
    bool done = drain(writer, child, std::move(outs), mode, out_block, watch, start_input);
    // What is left of the group dies before the host hears of the end; the
    // leader is reaped before it only where its status is sent.
    child.kill_group();
    int status = mode.packets ? child.finish() : 0;
    if (input.joinable()) {
        stop();
        stop_reader();
        input.join();
    }
    {
        // An acknowledgement held back for room goes out before the end.
        StreamReader gone = std::move(in.reader);
    }
    if (done && mode.packets) {
        std::uint8_t exit[packet::header + 1];
        packet::put_header(exit, packet::exit, 1);
        exit[packet::header] = exit_code(status);
        (void)writer.write(exit);
    }
    {
        StreamWriter closing = std::move(writer); // CLSE
    }
    if (!mode.packets) child.finish();
}

// A child started for a stream, and the daemon's ends of its descriptors;
// no child if it could not start, with what the host is told then.
struct Started {
    std::unique_ptr<Child> child;
    Fd to_child;
    Fd out;
    Fd err; // apart from `out`: packets on pipes
    std::size_t in_block = 0, out_block = 0;
    std::string_view failure;
};

constexpr std::string_view no_shell = "debugd: no shell\n";
constexpr std::string_view no_terminal = "debugd: no pseudo-terminal\n";

// Starts /bin/sh with the shared child set-up, in a session and process
// group of its own.
std::unique_ptr<Child> start_shell(std::vector<std::string> argv,
                                   const std::vector<std::string>& env, std::array<int, 3> stdio,
                                   const char* terminal) {
    Spawn s;
    s.argv = std::move(argv);
    s.env = &env;
    s.root_dir = true;
    s.own_group = true;
    s.in = stdio[0];
    s.out = stdio[1];
    s.err = stdio[2];
    s.terminal = terminal;
    auto pid = spawn(s);
    if (!pid) return nullptr;
    try {
        return std::make_unique<Child>(*pid);
    } catch (const std::bad_alloc&) {
        Child lost(*pid); // killed and reaped here
        return nullptr;
    }
}

// A command on pipes. Bare streams merge its errors into its output, in the
// order written; packet streams keep them apart.
Started start_command(const std::string& command, const std::vector<std::string>& env, Mode mode) {
    Started r;
    auto out = sys::pipe();
    if (!out) return r;
    std::optional<sys::Pipe> err;
    Fd err_w;
    if (mode.packets) {
        auto made = sys::pipe();
        if (!made) return r;
        err = std::move(*made);
    } else if (auto copy = sys::dup(out->write.get())) {
        err_w = std::move(*copy);
    } else {
        return r;
    }
    auto in = sys::pipe();
    if (!in) return r;
    r.child = start_shell({"/bin/sh", "-c", command}, env,
                          {in->read.get(), out->write.get(), err ? err->write.get() : err_w.get()},
                          nullptr);
    if (!r.child) {
        r.failure = no_shell;
        return r;
    }
    r.to_child = std::move(in->write);
    r.out = std::move(out->read);
    if (err) r.err = std::move(err->read);
    r.in_block = 16384;
    r.out_block = 65536;
    return r;
}

// A shell or command on a new pseudo-terminal, which it has as its
// controlling terminal, so Ctrl-C and window sizes reach its jobs.
Started start_terminal(const std::string* command, const std::vector<std::string>& env) {
    Started r;
    r.failure = no_terminal;
    Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    char name[128];
    if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0 ||
        ::ptsname_r(master.get(), name, sizeof name) != 0)
        return r;
    // Held open until the child has its own, so nothing the host sends can
    // meet a terminal without a reader.
    auto sub = sys::open(name, O_RDWR | O_NOCTTY);
    if (!sub) return r;
    std::vector<std::string> argv = command ? std::vector<std::string>{"/bin/sh", "-c", *command}
                                            : std::vector<std::string>{"/bin/sh", "-l"};
    r.child = start_shell(std::move(argv), env, {-1, -1, -1}, name);
    if (!r.child) {
        r.failure = no_shell;
        return r;
    }
    auto input = sys::dup(master.get());
    if (!input) {
        r.child.reset();
        r.failure = {};
        return r;
    }
    r.to_child = std::move(*input);
    r.out = std::move(master);
    r.in_block = 8192;
    r.out_block = 16384;
    return r;
}

// A child on pipes or a terminal. It is started as its stream opens, on the
// session thread, so the start waits for no thread of its own; that thread
// then serves it.
class ChildService : public Service {
  public:
    void begin() override {
        if (!started_) started_ = start();
    }
    void run(StreamIo io) override {
        begin();
        Started s = std::move(*started_);
        if (!s.child) {
            if (!s.failure.empty()) (void)io.write(s.failure);
            return;
        }
        std::vector<Output> outs{{s.out.get(), packet::stdout_data}};
        if (s.err) outs.push_back({s.err.get(), packet::stderr_data});
        serve_child(std::move(io), *s.child, std::move(s.to_child), std::move(outs), mode(),
                    s.in_block, s.out_block);
    }

  protected:
    virtual Started start() = 0;
    virtual Mode mode() const = 0;

  private:
    std::optional<Started> started_;
};

class Command : public ChildService {
  public:
    explicit Command(std::string command) : command_(std::move(command)) {}

  private:
    Started start() override { return start_command(command_, child_environment(), mode()); }
    Mode mode() const override { return Mode{}; }
    std::string command_;
};

class Shell : public ChildService {
    Started start() override { return start_terminal(nullptr, child_environment()); }
    Mode mode() const override { return Mode{false, true}; }
};

// The shell protocol: exit status, errors apart, end of input, window sizes.
class ShellV2 : public ChildService {
  public:
    explicit ShellV2(ShellRequest request) : request_(std::move(request)) {}

  private:
    Started start() override {
        auto env = child_environment();
        if (!request_.term.empty())
            for (auto& e : env)
                if (e.starts_with("TERM=")) e = "TERM=" + request_.term;
        if (request_.terminal)
            return start_terminal(request_.command.empty() ? nullptr : &request_.command, env);
        return start_command(request_.command, env, mode());
    }
    Mode mode() const override { return Mode{true, request_.terminal}; }
    ShellRequest request_;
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
        {
            StreamIo closing = std::move(io);
        } // the host hears CLSE before anything happens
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
        // Left in the daemon's own group: a reboot that stops the daemon
        // must not take the tool doing it along.
        if (auto pid = spawn(s)) reap(*pid);
    }

  private:
    std::string arg_, svc_;
};

} // namespace

namespace {

// What tells one state of the password file from another: a rewrite gets a
// new inode, an edit in place new times.
struct FileStamp {
    dev_t dev;
    ino_t ino;
    off_t size;
    std::int64_t mtime_s, mtime_ns, ctime_s, ctime_ns;
    bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> stamp(const char* path) {
    struct stat st{};
    if (::stat(path, &st) != 0) return std::nullopt;
    return FileStamp{st.st_dev,          st.st_ino,         st.st_size,        st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

std::vector<std::string> look_up_environment() {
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

} // namespace

std::vector<std::string> child_environment() {
    // The lookup reads and parses the whole password file, on the way to
    // every start: its answer is kept for as long as that file and the user
    // stay the same. The daemon runs as root, whose entry is always there.
    struct Kept {
        std::mutex lock;
        std::optional<std::pair<FileStamp, uid_t>> key;
        std::vector<std::string> env;
    };
    static Kept kept;
    auto now = stamp("/etc/passwd");
    std::optional<std::pair<FileStamp, uid_t>> key;
    if (now) key.emplace(*now, ::getuid());
    {
        std::lock_guard guard(kept.lock);
        if (key && kept.key == key) return kept.env;
    }
    // Looked up with no lock held: other sessions' starts need not wait.
    auto env = look_up_environment();
    std::lock_guard guard(kept.lock);
    kept.key = key;
    kept.env = env;
    return env;
}

std::optional<ShellRequest> shell_request(std::string_view name) {
    if (!name.starts_with("shell,")) return std::nullopt;
    std::size_t colon = name.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    ShellRequest r;
    r.command = std::string(name.substr(colon + 1));
    std::optional<bool> terminal;
    bool v2 = false;
    std::string_view args = name.substr(6, colon - 6);
    while (true) {
        std::string_view arg = args.substr(0, args.find(','));
        if (arg == "v2")
            v2 = true;
        else if (arg == "raw")
            terminal = false;
        else if (arg == "pty")
            terminal = true;
        else if (arg.starts_with("TERM="))
            r.term = utf8_lossy(arg.substr(5));
        if (arg.size() == args.size()) break;
        args.remove_prefix(arg.size() + 1);
    }
    // Options without the protocol they belong to are refused, as before.
    if (!v2) return std::nullopt;
    // As the old services chose: a terminal for an interactive shell, pipes
    // for a command.
    r.terminal = terminal.value_or(r.command.empty());
    return r;
}

void stop_all() {
    std::lock_guard guard(groups().lock);
    groups().stopping = true;
    for (pid_t pid : groups().live) ::kill(-pid, SIGKILL);
}

std::unique_ptr<Service> lookup(std::string_view name, const std::string& svc) {
    if (name == "shell" || name == "shell:") return std::make_unique<Shell>();
    if (name == "exec:") return std::make_unique<Command>("");
    if (name == "sync:") return sync::service();
    if (name == "root:") return std::make_unique<Root>();
    if (name.starts_with("shell:")) return std::make_unique<Command>(std::string(name.substr(6)));
    if (name.starts_with("exec:")) return std::make_unique<Command>(std::string(name.substr(5)));
    if (name.starts_with("reboot:"))
        return std::make_unique<Reboot>(std::string(name.substr(7)), svc);
    if (name == "unroot:") return std::make_unique<Root>();
    if (auto r = shell_request(name)) return std::make_unique<ShellV2>(std::move(*r));
    if (auto s = forward::tcp(name)) return s;
    if (auto s = forward::reverse(name)) return s;
    return nullptr;
}

} // namespace debugd::services

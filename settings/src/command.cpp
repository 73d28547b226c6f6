#include "command.hpp"

#include "gobj.hpp"
#include "text.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <format>
#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <signal.h>
#include <sys/prctl.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace settings {

using tamsel::Ref;

namespace {

// One command run: the subprocess and what became of it.
struct Run {
    Ref<GSubprocess> proc;
    pid_t pid = 0;
    Ref<GCancellable> cancel = Ref<GCancellable>::adopt(g_cancellable_new());
    bool finished = false;
    bool timed_out = false;
    tamsel::Error error;
    tamsel::Bytes err;
    // Standard output comes through a pipe of our own, read as it comes.
    Ref<GInputStream> out_pipe;
    std::string out;
    bool out_done = false;
    tamsel::Error out_error;
    const Watch* watch = nullptr;
    std::optional<std::string> stopped; // what the watch ended the program with
    // Ends the program and whatever it started, and every wait for them.
    void end() {
        if (pid > 0) kill(-pid, SIGKILL);
        g_cancellable_cancel(cancel.get());
    }
};

void read_out(Run& r) {
    g_input_stream_read_bytes_async(
        r.out_pipe.get(), 8192, G_PRIORITY_DEFAULT, r.cancel.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto& run = *static_cast<Run*>(data);
            tamsel::Bytes bytes(g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result,
                                                                 run.out_error.out()));
            gsize size = 0;
            auto* chunk =
                bytes ? static_cast<const char*>(g_bytes_get_data(bytes.get(), &size)) : nullptr;
            if (size > 0) run.out.append(chunk, size);
            if (size == 0) {
                run.out_done = true;
                return;
            }
            if (run.watch && *run.watch && !run.stopped) {
                run.stopped = (*run.watch)(run.out);
                if (run.stopped) run.end();
            }
            read_out(run);
        },
        &r);
}

std::string text_of(const tamsel::Bytes& bytes) {
    if (!bytes) return {};
    gsize size = 0;
    auto* data = static_cast<const gchar*>(g_bytes_get_data(bytes.get(), &size));
    return tamsel::utf8_lossy(std::string_view(data ? data : "", size), tamsel::Nul::invalid);
}

// Why a program that ran did not succeed, in words a user can act on: its
// error output, or else the last line of its output (bluetoothctl tells its
// failures there, "Failed to set power on: org.bluez.Error.Blocked").
std::string failure(Run& run) {
    std::string err(trim(text_of(run.err)));
    if (!err.empty()) return err;
    auto said = lines(run.out);
    for (auto line = said.rbegin(); line != said.rend(); ++line)
        if (!trim(*line).empty()) return std::string(trim(*line));
    GSubprocess* p = run.proc.get();
    if (g_subprocess_get_if_signaled(p))
        return std::format("killed by signal {}", g_subprocess_get_term_sig(p));
    return std::format("exit status {}", g_subprocess_get_exit_status(p));
}

} // namespace

std::expected<std::string, std::string> run(const std::string& program,
                                            const std::vector<std::string>& args,
                                            std::string_view input, std::chrono::milliseconds limit,
                                            const Watch& watch) {
    // A program that stops reading its input must not take us down with it.
    static const bool pipe_ignored = (std::signal(SIGPIPE, SIG_IGN), true);
    (void)pipe_ignored;
    std::vector<const gchar*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(program.c_str());
    for (auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);

    // A pipe that gets `input` and then end-of-file: the program never reads
    // our own standard input. Its own process group lets a program that
    // overstays be killed together with whatever it started.
    auto launcher = Ref<GSubprocessLauncher>::adopt(g_subprocess_launcher_new(
        GSubprocessFlags(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE)));
    Run r;
    r.watch = &watch;
    int out_fds[2];
    if (!g_unix_open_pipe(out_fds, O_CLOEXEC, r.error.out()))
        return std::unexpected(r.error.message());
    r.out_pipe = Ref<GInputStream>::adopt(g_unix_input_stream_new(out_fds[0], true));
    g_subprocess_launcher_take_stdout_fd(launcher.get(), out_fds[1]);
    // It also goes when the app does: a command is never left waiting for
    // ever behind a closed window.
    g_subprocess_launcher_set_child_setup(
        launcher.get(),
        [](gpointer) {
            setpgid(0, 0);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
        },
        nullptr, nullptr);
    r.proc = Ref<GSubprocess>::adopt(
        g_subprocess_launcher_spawnv(launcher.get(), argv.data(), r.error.out()));
    // The launcher holds our end of the program's standard output: the pipe
    // ends only once it is gone.
    launcher = {};
    if (!r.proc) return std::unexpected(r.error.message());
    if (const char* id = g_subprocess_get_identifier(r.proc.get())) r.pid = pid_t(std::atoi(id));

    // Waiting happens on a context of our own, so this works the same on
    // any thread and runs nothing else of the caller's meanwhile.
    tamsel::MainContext context(g_main_context_new());
    g_main_context_push_thread_default(context.get());
    tamsel::Bytes in(g_bytes_new(input.data(), input.size()));
    g_subprocess_communicate_async(
        r.proc.get(), in.get(), r.cancel.get(),
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto& run = *static_cast<Run*>(data);
            GBytes* err = nullptr;
            g_subprocess_communicate_finish(G_SUBPROCESS(source), result, nullptr, &err,
                                            run.error.out());
            run.err.reset(err);
            run.finished = true;
        },
        &r);
    read_out(r);
    tamsel::Source timer(g_timeout_source_new(guint(limit.count())));
    g_source_set_callback(
        timer.get(),
        [](gpointer data) -> gboolean {
            auto& run = *static_cast<Run*>(data);
            run.timed_out = true;
            run.end();
            return G_SOURCE_REMOVE;
        },
        &r, nullptr);
    g_source_attach(timer.get(), context.get());
    while (!r.finished || !r.out_done) g_main_context_iteration(context.get(), true);
    g_source_destroy(timer.get());
    g_main_context_pop_thread_default(context.get());

    if (r.timed_out)
        return std::unexpected(std::format("no answer within {} s", limit.count() / 1000.0));
    if (r.stopped) return std::unexpected(std::move(*r.stopped));
    if (r.error || r.out_error) {
        // The pipe broke or reading failed: the program still must not linger.
        if (r.pid > 0) kill(-r.pid, SIGKILL);
        return std::unexpected(r.error ? r.error.message() : r.out_error.message());
    }
    if (!g_subprocess_get_successful(r.proc.get())) return std::unexpected(failure(r));
    return tamsel::utf8_lossy(r.out, tamsel::Nul::invalid);
}

std::optional<std::string> output(const std::string& program,
                                  const std::vector<std::string>& args) {
    return output(program, args, {});
}

std::optional<std::string> output(const std::string& program, const std::vector<std::string>& args,
                                  std::string_view input) {
    auto result = run(program, args, input);
    if (!result) return std::nullopt;
    return std::move(*result);
}

void detach(std::move_only_function<void()> job) {
    try {
        std::thread(std::move(job)).detach();
    } catch (const std::system_error&) {
        std::fputs("failed to spawn thread\n", stderr);
        std::abort();
    }
}

void on_main(std::move_only_function<void()> job) {
    using Job = tamsel::Heap<std::move_only_function<void()>>;
    // Always through a source: g_main_context_invoke would run the job right
    // here on a worker thread whenever the main loop happens to be idle.
    tamsel::Source source(g_idle_source_new());
    g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source.get(),
        [](gpointer data) -> gboolean {
            Job::of(data)();
            return G_SOURCE_REMOVE;
        },
        Job::data(std::move(job)), Job::drop);
    g_source_attach(source.get(), g_main_context_default());
}

Queue::Queue(GtkWidget* owner) {
    tamsel::connect(owner, "destroy", [s = std::weak_ptr(state_)](GtkWidget*) {
        if (auto state = s.lock()) {
            state->alive = false;
            state->waiting.clear();
        }
    });
}

void Queue::add(std::move_only_function<void()> start) {
    state_->waiting.push_back(std::move(start));
    if (!state_->busy) next(state_);
}

void Queue::next(const std::shared_ptr<State>& s) {
    s->busy = !s->waiting.empty();
    if (!s->busy) return;
    auto start = std::move(s->waiting.front());
    s->waiting.pop_front();
    start();
}

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

bool has_line(const std::optional<std::string>& text, std::string_view wanted) {
    if (!text) return false;
    for (auto line : lines(*text))
        if (line == wanted) return true;
    return false;
}

std::string lower(std::string_view text) {
    tamsel::GStr s(g_utf8_strdown(text.data(), gssize(text.size())));
    return s.str();
}

} // namespace settings

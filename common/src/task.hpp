// Coroutine tasks on the GLib main context.
//
// A Task<T> is lazy: it starts when awaited or handed to spawn(). Awaitables
// below wrap GIO's asynchronous calls; their completion callbacks are
// dispatched by the thread-default main context, so a task always resumes on
// the thread that started it.
#pragma once

#include "gobj.hpp"

#include <coroutine>
#include <cstdlib>
#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace tamsel {

template <typename T>
class [[nodiscard]] Task {
public:
    struct promise_type {
        std::optional<T> value;
        std::coroutine_handle<> continuation;

        Task get_return_object() { return Task(Handle::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        struct Final {
            bool await_ready() noexcept { return false; }
            std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
                auto c = h.promise().continuation;
                return c ? c : std::noop_coroutine();
            }
            void await_resume() noexcept {}
        };
        Final final_suspend() noexcept { return {}; }
        template <typename U>
        void return_value(U&& v) {
            value.emplace(std::forward<U>(v));
        }
        void unhandled_exception() noexcept { std::abort(); }
    };
    using Handle = std::coroutine_handle<promise_type>;

    Task(Task&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    Task& operator=(Task&& o) noexcept {
        std::swap(h_, o.h_);
        return *this;
    }
    Task(const Task&) = delete;
    ~Task() {
        if (h_) h_.destroy();
    }

    bool await_ready() const noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> c) noexcept {
        h_.promise().continuation = c;
        return h_;
    }
    T await_resume() { return std::move(*h_.promise().value); }

private:
    explicit Task(Handle h) : h_(h) {}
    Handle h_;
};

namespace detail {
// A fire-and-forget coroutine frame that frees itself at the end.
struct Detached {
    struct promise_type {
        Detached get_return_object() noexcept { return {}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { std::abort(); }
    };
};

// Resumes `h` once when `source` fires on the thread-default context; takes
// over the caller's reference to the source.
inline void resume_from(GSource* taken, std::coroutine_handle<> h) {
    Source source(taken);
    g_source_set_callback(
        source.get(),
        [](gpointer d) -> gboolean {
            std::coroutine_handle<>::from_address(d).resume();
            return G_SOURCE_REMOVE;
        },
        h.address(), nullptr);
    g_source_attach(source.get(), g_main_context_get_thread_default());
}

// Suspends until an idle source on the thread-default context runs.
struct Schedule {
    int priority;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) const {
        GSource* s = g_idle_source_new();
        g_source_set_priority(s, priority);
        resume_from(s, h);
    }
    void await_resume() const noexcept {}
};

template <typename T, typename F>
Detached run(Task<T> task, F callback) {
    co_await Schedule{G_PRIORITY_DEFAULT};
    callback(co_await std::move(task));
}
} // namespace detail

// Runs `task` on the calling thread's thread-default main context at default
// priority and hands its result to `callback` there. Returns at once.
template <typename T, typename F>
void spawn(Task<T> task, F callback) {
    detail::run(std::move(task), std::move(callback));
}

// Awaiting a D-Bus method call. Yields the reply tuple, or the text of the
// GError GIO reported.
struct DBusCall {
    GDBusConnection* connection;
    std::string name, path, interface, method;
    GVariant* parameters; // floating or owned; consumed by the call
    const GVariantType* reply_type;
    int timeout_ms;
    GDBusCallFlags flags = G_DBUS_CALL_FLAGS_NONE;

    std::expected<Variant, std::string> result;
    std::coroutine_handle<> waiter;

    DBusCall(GDBusConnection* c, std::string name, std::string path, std::string interface,
             std::string method, GVariant* parameters = nullptr,
             const GVariantType* reply_type = nullptr, int timeout_ms = -1)
        : connection(c), name(std::move(name)), path(std::move(path)),
          interface(std::move(interface)), method(std::move(method)), parameters(parameters),
          reply_type(reply_type), timeout_ms(timeout_ms) {}

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        waiter = h;
        g_dbus_connection_call(connection, name.empty() ? nullptr : name.c_str(), path.c_str(),
                               interface.c_str(), method.c_str(), parameters, reply_type, flags,
                               timeout_ms, nullptr, &DBusCall::done, this);
    }
    std::expected<Variant, std::string> await_resume() { return std::move(result); }

    static void done(GObject* source, GAsyncResult* res, gpointer self_ptr) {
        auto* self = static_cast<DBusCall*>(self_ptr);
        Error error;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, error.out());
        if (reply)
            self->result = Variant::adopt(reply);
        else
            self->result = std::unexpected(error.message());
        self->waiter.resume();
    }
};

// Awaiting the end of a child process. Yields true when the wait completed,
// or the error text; query the exit status on the subprocess afterwards.
struct SubprocessWait {
    GSubprocess* process;
    std::expected<void, std::string> result;
    std::coroutine_handle<> waiter;

    explicit SubprocessWait(GSubprocess* p) : process(p) {}

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        waiter = h;
        g_subprocess_wait_async(process, nullptr, &SubprocessWait::done, this);
    }
    std::expected<void, std::string> await_resume() { return std::move(result); }

    static void done(GObject* source, GAsyncResult* res, gpointer self_ptr) {
        auto* self = static_cast<SubprocessWait*>(self_ptr);
        Error error;
        if (!g_subprocess_wait_finish(G_SUBPROCESS(source), res, error.out()))
            self->result = std::unexpected(error.message());
        self->waiter.resume();
    }
};

// Awaiting one line from a data input stream. Yields the line without its
// end, nothing at end of stream, or the error text.
struct ReadLine {
    GDataInputStream* stream;
    int priority;
    std::expected<std::optional<std::string>, std::string> result;
    std::coroutine_handle<> waiter;

    explicit ReadLine(GDataInputStream* s, int priority = G_PRIORITY_DEFAULT)
        : stream(s), priority(priority) {}

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        waiter = h;
        g_data_input_stream_read_line_async(stream, priority, nullptr, &ReadLine::done, this);
    }
    std::expected<std::optional<std::string>, std::string> await_resume() {
        return std::move(result);
    }

    static void done(GObject* source, GAsyncResult* res, gpointer self_ptr) {
        auto* self = static_cast<ReadLine*>(self_ptr);
        Error error;
        gsize length = 0;
        GStr line(g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), res, &length,
                                                       error.out()));
        if (error)
            self->result = std::unexpected(error.message());
        else if (!line)
            self->result = std::optional<std::string>();
        else
            self->result = std::optional<std::string>(std::string(line.get(), length));
        self->waiter.resume();
    }
};

// Awaiting a timeout on the thread-default context.
struct Sleep {
    guint ms;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) const {
        detail::resume_from(g_timeout_source_new(ms), h);
    }
    void await_resume() const noexcept {}
};

} // namespace tamsel

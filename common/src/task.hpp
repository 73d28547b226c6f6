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
#include <type_traits>
#include <utility>

namespace tamsel {

namespace detail {
// What every task's promise does: start lazily, and at the end resume the
// coroutine that awaited it.
struct PromiseBase {
    std::coroutine_handle<> continuation;

    std::suspend_always initial_suspend() noexcept { return {}; }
    struct Final {
        bool await_ready() noexcept { return false; }
        template <typename P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
            auto c = h.promise().continuation;
            return c ? c : std::noop_coroutine();
        }
        void await_resume() noexcept {}
    };
    Final final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { std::abort(); }
};

template <typename T>
struct Promise : PromiseBase {
    std::optional<T> value;
    template <typename U>
    void return_value(U&& v) {
        value.emplace(std::forward<U>(v));
    }
};

template <>
struct Promise<void> : PromiseBase {
    void return_void() noexcept {}
};
} // namespace detail

template <typename T>
class [[nodiscard]] Task {
  public:
    struct promise_type : detail::Promise<T> {
        Task get_return_object() { return Task(Handle::from_promise(*this)); }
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
    T await_resume() {
        if constexpr (!std::is_void_v<T>) return std::move(*h_.promise().value);
    }

  private:
    explicit Task(Handle h) : h_(h) {}
    Handle h_;
};

// The value of an awaited std::expected (moved out of it), or an early
// co_return of its error from the enclosing coroutine, whose result is a
// std::expected of any value type. Await first and name the result: GCC
// cannot compile a co_await inside the macro's statement expression.
#define CO_TRY(result)                                                                             \
    ({                                                                                             \
        auto& co_try_result_ = (result);                                                           \
        if (!co_try_result_) co_return std::unexpected(std::move(co_try_result_).error());         \
        std::move(co_try_result_).value();                                                         \
    })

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
    if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        callback();
    } else {
        callback(co_await std::move(task));
    }
}
} // namespace detail

// Runs `task` on the calling thread's thread-default main context at default
// priority and hands its result (if any) to `callback` there. Returns at once.
template <typename T, typename F>
void spawn(Task<T> task, F callback) {
    detail::run(std::move(task), std::move(callback));
}

// The same for a task whose result is of no interest.
template <typename T>
void spawn(Task<T> task) {
    if constexpr (std::is_void_v<T>)
        detail::run(std::move(task), [] {});
    else
        detail::run(std::move(task), [](T) {});
}

// Awaiting one GIO asynchronous call: `Call::start(callback, data)` begins
// it the GIO way and `Call::finish(source, result)` reads what it gave, as
// the await's value. Derived awaitables name a call; `Async` takes the two
// as lambdas for a call made once.
template <typename Call, typename T>
class GioAwait {
  public:
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        waiter_ = h;
        static_cast<Call*>(this)->start(&GioAwait::done, this);
    }
    T await_resume() { return std::move(*result_); }

  private:
    static void done(GObject* source, GAsyncResult* res, gpointer self_ptr) {
        auto* self = static_cast<GioAwait*>(self_ptr);
        self->result_.emplace(static_cast<Call*>(self)->finish(source, res));
        self->waiter_.resume();
    }
    std::optional<T> result_;
    std::coroutine_handle<> waiter_;
};

template <typename Start, typename Finish>
class Async : public GioAwait<Async<Start, Finish>,
                              std::invoke_result_t<Finish&, GObject*, GAsyncResult*>> {
  public:
    Async(Start start, Finish finish) : start_(std::move(start)), finish_(std::move(finish)) {}
    void start(GAsyncReadyCallback callback, gpointer data) { start_(callback, data); }
    auto finish(GObject* source, GAsyncResult* res) { return finish_(source, res); }

  private:
    Start start_;
    Finish finish_;
};

// Awaiting a D-Bus method call. Yields the reply tuple, or the text of the
// GError GIO reported.
struct DBusCall : GioAwait<DBusCall, std::expected<Variant, std::string>> {
    GDBusConnection* connection;
    std::string name, path, interface, method;
    GVariant* parameters; // floating or owned; consumed by the call
    const GVariantType* reply_type;
    int timeout_ms;
    GDBusCallFlags flags = G_DBUS_CALL_FLAGS_NONE;

    DBusCall(GDBusConnection* c, std::string to, std::string object, std::string iface,
             std::string member, GVariant* args = nullptr, const GVariantType* reply = nullptr,
             int timeout = -1)
        : connection(c), name(std::move(to)), path(std::move(object)), interface(std::move(iface)),
          method(std::move(member)), parameters(args), reply_type(reply), timeout_ms(timeout) {}

    void start(GAsyncReadyCallback callback, gpointer data) {
        g_dbus_connection_call(connection, name.empty() ? nullptr : name.c_str(), path.c_str(),
                               interface.c_str(), method.c_str(), parameters, reply_type, flags,
                               timeout_ms, nullptr, callback, data);
    }
    static std::expected<Variant, std::string> finish(GObject* source, GAsyncResult* res) {
        Error error;
        GVariant* reply =
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, error.out());
        if (!reply) return std::unexpected(error.message());
        return Variant::adopt(reply);
    }
};

// Awaiting the end of a child process. Yields nothing when the wait completed,
// or the error text; query the exit status on the subprocess afterwards.
struct SubprocessWait : GioAwait<SubprocessWait, std::expected<void, std::string>> {
    GSubprocess* process;

    explicit SubprocessWait(GSubprocess* p) : process(p) {}

    void start(GAsyncReadyCallback callback, gpointer data) {
        g_subprocess_wait_async(process, nullptr, callback, data);
    }
    static std::expected<void, std::string> finish(GObject* source, GAsyncResult* res) {
        Error error;
        if (!g_subprocess_wait_finish(G_SUBPROCESS(source), res, error.out()))
            return std::unexpected(error.message());
        return {};
    }
};

// Awaiting one line from a data input stream. Yields the line without its
// end, nothing at end of stream, or the error text.
struct ReadLine : GioAwait<ReadLine, std::expected<std::optional<std::string>, std::string>> {
    GDataInputStream* stream;
    int priority;

    explicit ReadLine(GDataInputStream* s, int io_priority = G_PRIORITY_DEFAULT)
        : stream(s), priority(io_priority) {}

    void start(GAsyncReadyCallback callback, gpointer data) {
        g_data_input_stream_read_line_async(stream, priority, nullptr, callback, data);
    }
    static std::expected<std::optional<std::string>, std::string> finish(GObject* source,
                                                                         GAsyncResult* res) {
        Error error;
        gsize length = 0;
        GStr line(g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), res, &length,
                                                       error.out()));
        if (error) return std::unexpected(error.message());
        if (!line) return std::optional<std::string>();
        return std::optional<std::string>(std::string(line.get(), length));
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

// A bounded multi-producer channel whose one receiver is awaited on a GLib
// main context. A sender waits while the queue holds its capacity (counted by
// `weigh`), so producers that outrun the receiver are held back instead of
// growing the queue; one value always fits into an empty queue. The receiver
// sees "disconnected" once every sender is gone and the queue is drained.
#pragma once

#include <gobj.hpp>

#include <glib.h>

#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace herald {

template <typename T>
class Channel {
    using Weigh = std::size_t (*)(const T&);
    using Context = tamsel::MainContext;
    struct State {
        std::mutex mutex;
        std::condition_variable room;
        std::deque<std::pair<T, std::size_t>> queue; // with its weight
        std::size_t capacity = 0;
        std::size_t used = 0;
        Weigh weigh = nullptr;
        std::size_t senders = 0;
        bool receiver_gone = false;
        std::coroutine_handle<> waiter;
        Context context; // the receiver's
    };

    // Resumes a waiting receiver on its own context. Every value goes through
    // one main-loop dispatch, so a flood of events cannot starve the bus.
    static void wake(GMainContext* context, std::coroutine_handle<> h) {
        tamsel::Source s(g_idle_source_new());
        g_source_set_priority(s.get(), G_PRIORITY_DEFAULT);
        g_source_set_callback(
            s.get(),
            [](gpointer d) -> gboolean {
                std::coroutine_handle<>::from_address(d).resume();
                return G_SOURCE_REMOVE;
            },
            h.address(), nullptr);
        g_source_attach(s.get(), context);
    }

  public:
    class Sender {
      public:
        explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {
            std::lock_guard lock(s_->mutex);
            ++s_->senders;
        }
        Sender(const Sender& o) : Sender(o.s_) {}
        Sender& operator=(const Sender&) = delete;
        ~Sender() {
            std::coroutine_handle<> h;
            GMainContext* context = nullptr;
            {
                std::lock_guard lock(s_->mutex);
                if (--s_->senders == 0) {
                    h = std::exchange(s_->waiter, {});
                    context = s_->context.get();
                }
            }
            if (h) wake(context, h);
        }

        // Queues `value`, first waiting for room; false once the receiver
        // has gone.
        bool send(T value) const {
            std::coroutine_handle<> h;
            GMainContext* context = nullptr;
            std::size_t weight = s_->weigh(value);
            {
                std::unique_lock lock(s_->mutex);
                s_->room.wait(lock, [&] {
                    return s_->receiver_gone || s_->queue.empty() ||
                           s_->used + weight <= s_->capacity;
                });
                if (s_->receiver_gone) return false;
                s_->used += weight;
                s_->queue.emplace_back(std::move(value), weight);
                h = std::exchange(s_->waiter, {});
                context = s_->context.get();
            }
            if (h) wake(context, h);
            return true;
        }

      private:
        std::shared_ptr<State> s_;
    };

    class Receiver {
      public:
        explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
        Receiver(Receiver&&) noexcept = default;
        Receiver(const Receiver&) = delete;
        ~Receiver() {
            if (!s_) return;
            {
                std::lock_guard lock(s_->mutex);
                s_->receiver_gone = true;
                s_->queue.clear();
            }
            s_->room.notify_all();
        }

        // Awaitable: the next value, or nothing once all senders are gone.
        // Resumes on the thread-default context of the awaiting thread.
        struct Next {
            State* s;
            bool await_ready() const noexcept { return false; }
            void await_suspend(std::coroutine_handle<> h) {
                Context context(g_main_context_ref_thread_default());
                GMainContext* ours = context.get();
                bool ready;
                {
                    std::lock_guard lock(s->mutex);
                    ready = !s->queue.empty() || s->senders == 0;
                    std::swap(s->context, context);
                    if (!ready) s->waiter = h;
                }
                if (ready) wake(ours, h);
            }
            std::optional<T> await_resume() {
                std::optional<T> value;
                {
                    std::lock_guard lock(s->mutex);
                    if (s->queue.empty()) return std::nullopt;
                    value = std::move(s->queue.front().first);
                    s->used -= s->queue.front().second;
                    s->queue.pop_front();
                }
                s->room.notify_all();
                return value;
            }
        };
        Next next() { return Next{s_.get()}; }

      private:
        std::shared_ptr<State> s_;
    };

    // `weigh` gives what a value counts against `capacity`.
    static std::pair<Sender, Receiver> make(std::size_t capacity, Weigh weigh) {
        auto s = std::make_shared<State>();
        s->capacity = capacity;
        s->weigh = weigh;
        return {Sender(s), Receiver(s)};
    }
};

} // namespace herald

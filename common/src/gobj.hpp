// RAII owners for GLib and GObject memory, and helpers that hand a C++
// lambda to GLib (a signal handler, a source) with its lifetime tied to it.
#pragma once

#include <gio/gio.h>
#include <glib-object.h>

#include "own.hpp"

#include <memory>
#include <string>
#include <utility>

namespace tamsel {

// Owns one reference to a GObject (or any type with ref/unref).
template <typename T>
class Ref {
  public:
    Ref() = default;
    // Takes over a reference the caller owns (a "transfer full" return).
    static Ref adopt(T* p) { return Ref(p); }
    // Adds a reference of our own ("transfer none").
    static Ref share(T* p) {
        if (p) g_object_ref(p);
        return Ref(p);
    }
    Ref(const Ref& o) : p_(o.p_) {
        if (p_) g_object_ref(p_);
    }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() {
        if (p_) g_object_unref(p_);
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    T* release() { return std::exchange(p_, nullptr); }

  private:
    explicit Ref(T* p) : p_(p) {}
    T* p_ = nullptr;
};

// Owns one GVariant reference; floating references are sunk on adoption.
class Variant {
  public:
    Variant() = default;
    // Takes over a transfer-full reference, or sinks a floating one: afterwards
    // the owner holds exactly one strong reference.
    static Variant adopt(GVariant* v) {
        Variant r;
        if (v) r.v_ = g_variant_is_floating(v) ? g_variant_ref_sink(v) : v;
        return r;
    }
    // Adds a reference of our own to a borrowed ("transfer none") value.
    static Variant share(GVariant* v) {
        Variant r;
        r.v_ = v ? g_variant_ref_sink(v) : nullptr;
        return r;
    }
    Variant(const Variant& o) : v_(o.v_ ? g_variant_ref(o.v_) : nullptr) {}
    Variant(Variant&& o) noexcept : v_(std::exchange(o.v_, nullptr)) {}
    Variant& operator=(Variant o) noexcept {
        std::swap(v_, o.v_);
        return *this;
    }
    ~Variant() {
        if (v_) g_variant_unref(v_);
    }
    GVariant* get() const { return v_; }
    explicit operator bool() const { return v_ != nullptr; }

  private:
    GVariant* v_ = nullptr;
};

// Owns a GError; pass `out()` to a GLib call.
class Error {
  public:
    Error() = default;
    Error(const Error&) = delete;
    Error& operator=(const Error&) = delete;
    Error(Error&& o) noexcept : e_(std::exchange(o.e_, nullptr)) {}
    ~Error() {
        if (e_) g_error_free(e_);
    }
    GError** out() {
        if (e_) g_clear_error(&e_);
        return &e_;
    }
    GError* get() const { return e_; }
    explicit operator bool() const { return e_ != nullptr; }
    std::string message() const { return e_ && e_->message ? e_->message : ""; }

  private:
    GError* e_ = nullptr;
};

// Owns a string allocated by GLib.
class GStr {
  public:
    GStr() = default;
    explicit GStr(gchar* s) : s_(s) {}
    GStr(const GStr&) = delete;
    GStr& operator=(const GStr&) = delete;
    GStr(GStr&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    GStr& operator=(GStr&& o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~GStr() { g_free(s_); }
    const gchar* get() const { return s_; }
    gchar** out() {
        g_free(std::exchange(s_, nullptr));
        return &s_;
    }
    explicit operator bool() const { return s_ != nullptr; }
    std::string str() const { return s_ ? s_ : ""; }

  private:
    gchar* s_ = nullptr;
};

// Owners of the GLib types that are not GObjects.
using Bytes = Owner<GBytes, g_bytes_unref>;
using DateTime = Owner<GDateTime, g_date_time_unref>;
using MainContext = Owner<GMainContext, g_main_context_unref>;
using MainLoop = Owner<GMainLoop, g_main_loop_unref>;
using NodeInfo = Owner<GDBusNodeInfo, g_dbus_node_info_unref>;
using Source = Owner<GSource, g_source_unref>;

// A callable moved to the heap for a C API that takes a function pointer, a
// data pointer and (mostly) a destroy notify: `data` is the pointer to pass,
// `drop` the notify, `of` the callable in a callback, and `take` gives it
// back to a callback that runs once and has no notify.
template <typename F>
struct Heap {
    static gpointer data(F f) { return new F(std::move(f)); }
    static void drop(gpointer data) { delete static_cast<F*>(data); }
    static F& of(gpointer data) { return *static_cast<F*>(data); }
    static std::unique_ptr<F> take(gpointer data) {
        return std::unique_ptr<F>(static_cast<F*>(data));
    }
};

namespace detail {
template <typename F>
struct SignalTraits : SignalTraits<decltype(&F::operator())> {};
template <typename C, typename R, typename... A>
struct SignalTraits<R (C::*)(A...) const> {
    static R call(A... a, gpointer data) { return Heap<C>::of(data)(a...); }
};
template <typename C, typename R, typename... A>
struct SignalTraits<R (C::*)(A...)> {
    static R call(A... a, gpointer data) { return Heap<C>::of(data)(a...); }
};
} // namespace detail

// Connects `f` to `signal` of `instance`. The lambda takes the signal's own C
// arguments (without the trailing user data) and is freed when the handler is
// disconnected or the instance finalized.
template <typename F>
gulong connect(gpointer instance, const char* signal, F f, GConnectFlags flags = GConnectFlags(0)) {
    return g_signal_connect_data(
        instance, signal, G_CALLBACK(&detail::SignalTraits<F>::call), Heap<F>::data(std::move(f)),
        [](gpointer data, GClosure*) { Heap<F>::drop(data); }, flags);
}

namespace detail {
// The callback of a source whose data is a heap `F`.
template <typename F>
gboolean run_source(gpointer data) {
    return Heap<F>::of(data)() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}
} // namespace detail

// Runs `f` on a GLib timeout/idle source; the source ends when `f` returns false.
template <typename F>
guint add_timeout(guint interval_ms, F f, gint priority = G_PRIORITY_DEFAULT) {
    return g_timeout_add_full(priority, interval_ms, &detail::run_source<F>,
                              Heap<F>::data(std::move(f)), &Heap<F>::drop);
}

// The same in whole seconds, which GLib may batch with other wake-ups.
template <typename F>
guint add_timeout_seconds(guint interval_s, F f, gint priority = G_PRIORITY_DEFAULT) {
    return g_timeout_add_seconds_full(priority, interval_s, &detail::run_source<F>,
                                      Heap<F>::data(std::move(f)), &Heap<F>::drop);
}

template <typename F>
guint add_idle(F f, gint priority = G_PRIORITY_DEFAULT_IDLE) {
    return g_idle_add_full(priority, &detail::run_source<F>, Heap<F>::data(std::move(f)),
                           &Heap<F>::drop);
}

} // namespace tamsel

// Owners for plain system and C-library resources, for every program (GLib
// or not): a file descriptor, and one reference or handle of any C type that
// is given up by a free function (a GDateTime, a GMainLoop, a DIR...).
#pragma once

#include "errors.hpp"

#include <expected>
#include <string>
#include <utility>

#include <cerrno>
#include <unistd.h>

namespace tamsel {

// Owns a file descriptor; -1 is none.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    ~Fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    // Closes the descriptor held (if any) and holds `fd` instead.
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes now and says whether the close went well: on a file written
    // to, a failed close can mean lost data.
    std::expected<void, std::string> close() {
        if (::close(release()) != 0) return std::unexpected(os_error(errno));
        return {};
    }

  private:
    int fd_ = -1;
};

// Owns one `T*`, given up with `Free` (whose result, if any, is ignored).
template <typename T, auto Free>
class Owner {
  public:
    Owner() = default;
    // Takes over a reference or handle the caller owns.
    explicit Owner(T* p) : p_(p) {}
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;
    Owner(Owner&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Owner& operator=(Owner&& o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Owner() { reset(); }

    T* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    T* release() { return std::exchange(p_, nullptr); }
    void reset(T* p = nullptr) {
        if (T* old = std::exchange(p_, p)) Free(old);
    }

  private:
    T* p_ = nullptr;
};

} // namespace tamsel

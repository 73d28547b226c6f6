#include "peer.hpp"

#include <gobj.hpp>

#include <glib-unix.h>

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>
#include <utility>

namespace herald {

namespace {
// The fd watch's data: a reference that keeps the peer alive while it runs.
using Keep = tamsel::Heap<std::shared_ptr<Peer>>;
} // namespace

std::shared_ptr<Peer> Peer::adopt(Fd fd, bool close_when_stalled) {
    return std::shared_ptr<Peer>(new Peer(std::move(fd), close_when_stalled));
}

Peer::~Peer() {
    // Pending sources hold references, so none is left here.
    if (fd_) shutdown(fd_.get(), SHUT_RDWR);
}

void Peer::close() {
    if (fd_) shutdown(fd_.get(), SHUT_RDWR);
    fail();
}

void Peer::fail() {
    // Removing a source drops its reference; keep ourselves alive meanwhile.
    auto keep = shared_from_this();
    if (watch_) g_source_remove(std::exchange(watch_, 0));
    if (timer_) g_source_remove(std::exchange(timer_, 0));
    fd_.reset();
    queue_.clear();
    queued_ = replay_left_ = 0;
    over_since_ = 0;
}

long Peer::send_some(std::string_view data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n =
            ::send(fd_.get(), data.data() + sent, data.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0)
            sent += std::size_t(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        else
            return -1; // an error, or a socket that takes nothing
    }
    return long(sent);
}

bool Peer::send_queued() {
    while (!queue_.empty()) {
        Pending& p = queue_.front();
        if (!p.line || p.offset == p.line->size()) {
            if (!p.render) {
                queue_.pop_front();
                continue;
            }
            Line next = p.render();
            if (!next) {
                replay_left_ -= std::min(replay_left_, p.left);
                queue_.pop_front();
                continue;
            }
            std::size_t counted = std::min(p.left, next->size());
            p.left -= counted;
            replay_left_ -= std::min(replay_left_, counted);
            queued_ += next->size();
            p.line = std::move(next);
            p.offset = 0;
        }
        long n = send_some(std::string_view(*p.line).substr(p.offset));
        if (n < 0) return false;
        p.offset += std::size_t(n);
        queued_ -= std::size_t(n);
        if (p.offset < p.line->size()) return true; // the socket is full
    }
    return true;
}

Peer::Put Peer::put(const Line& line) {
    if (!fd_) return Put::failed;
    std::size_t offset = 0;
    if (queue_.empty()) {
        // The usual case: the socket takes it all at once.
        long n = send_some(*line);
        if (n < 0) {
            fail();
            return Put::failed;
        }
        offset = std::size_t(n);
        if (offset == line->size()) return Put::done;
    } else if (queued_ + line->size() > backlog_ceiling || stalled()) {
        return Put::stalled;
    }
    queue_.push_back({line, offset, {}, 0});
    queued_ += line->size() - offset;
    watch();
    stalled();
    return Put::done;
}

Peer::Put Peer::put(std::string_view data) {
    return put(std::make_shared<const std::string>(data));
}

void Peer::replay(Render render, std::size_t size) {
    if (!fd_) return;
    queue_.push_back({nullptr, 0, std::move(render), size});
    replay_left_ += size;
    if (queue_.size() == 1 && !send_queued()) {
        fail();
        return;
    }
    if (!queue_.empty()) {
        watch();
        stalled();
    }
}

void Peer::watch() {
    if (watch_) return;
    watch_ = g_unix_fd_add_full(
        G_PRIORITY_DEFAULT, fd_.get(), G_IO_OUT,
        [](int, GIOCondition, gpointer data) -> gboolean {
            return Keep::of(data)->flush() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        Keep::data(shared_from_this()), &Keep::drop);
}

bool Peer::flush() {
    if (!send_queued()) {
        // Returning false removes this watch; fail() must not remove it again.
        watch_ = 0;
        fail();
        return false;
    }
    if (queue_.empty()) {
        watch_ = 0;
        over_since_ = 0;
        return false;
    }
    stalled();
    return true;
}

bool Peer::stalled() {
    std::size_t level = backlog();
    if (level <= backlog_limit) {
        over_since_ = 0;
        return false;
    }
    gint64 now = g_get_monotonic_time();
    if (over_since_ == 0 || level < mark_) {
        over_since_ = now;
        mark_ = level;
        arm_stall_timer();
        return false;
    }
    return now - over_since_ >= gint64(stall_ms) * 1000;
}

void Peer::arm_stall_timer() {
    if (timer_ || !close_when_stalled_) return;
    gint64 due = over_since_ + gint64(stall_ms) * 1000 - g_get_monotonic_time();
    guint ms = guint(std::max<gint64>(due / 1000 + 1, 1));
    // The closure's reference keeps the peer alive until the timer is done.
    timer_ = tamsel::add_timeout(ms, [peer = shared_from_this()] {
        peer->timer_ = 0;
        if (peer->stalled())
            peer->close();
        else if (peer->over_since_)
            peer->arm_stall_timer();
        return false;
    });
}

} // namespace herald

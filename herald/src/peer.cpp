#include "peer.hpp"

#include <glib-unix.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <sys/socket.h>
#include <unistd.h>

namespace herald {

std::shared_ptr<Peer> Peer::adopt(int fd) { return std::shared_ptr<Peer>(new Peer(fd)); }

Peer::~Peer() {
    // A pending watch holds a reference, so none is left here.
    if (fd_ >= 0) {
        shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
    }
}

void Peer::close() {
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    fail();
}

void Peer::fail() {
    // Removing the watch drops its reference; keep ourselves alive meanwhile.
    auto keep = shared_from_this();
    if (watch_) g_source_remove(std::exchange(watch_, 0));
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    out_.clear();
    head_ = 0;
    allowance_ = 0;
}

long Peer::send_now(std::string_view data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += std::size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            return -1; // an error, or a socket that takes nothing
        }
    }
    return long(sent);
}

Peer::Put Peer::put(std::string_view data, bool bounded) {
    if (fd_ < 0) return Put::failed;
    if (backlog() == 0) {
        long n = send_now(data);
        if (n < 0) {
            fail();
            return Put::failed;
        }
        data.remove_prefix(std::size_t(n));
        if (data.empty()) return Put::done;
    } else if (bounded && backlog() + data.size() > backlog_limit + allowance_) {
        return Put::full;
    }
    if (!bounded) allowance_ += data.size();
    out_.append(data);
    watch();
    return Put::done;
}

void Peer::watch() {
    if (watch_) return;
    auto* self = new std::shared_ptr<Peer>(shared_from_this());
    watch_ = g_unix_fd_add_full(
        G_PRIORITY_DEFAULT, fd_, G_IO_OUT,
        [](int, GIOCondition, gpointer data) -> gboolean {
            return (*static_cast<std::shared_ptr<Peer>*>(data))->flush() ? G_SOURCE_CONTINUE
                                                                        : G_SOURCE_REMOVE;
        },
        self, [](gpointer data) { delete static_cast<std::shared_ptr<Peer>*>(data); });
}

bool Peer::flush() {
    long n = send_now(std::string_view(out_).substr(head_));
    if (n < 0) {
        // Returning false removes this watch; fail() must not remove it again.
        watch_ = 0;
        fail();
        return false;
    }
    head_ += std::size_t(n);
    // Sent bytes use up the allowance first: the stricter reading.
    allowance_ -= std::min(allowance_, std::size_t(n));
    if (head_ == out_.size()) {
        // A replay can leave megabytes behind; a quiet peer should not keep them.
        if (out_.capacity() > 65536) std::string().swap(out_);
        out_.clear();
        head_ = 0;
        watch_ = 0;
        return false;
    }
    if (head_ > out_.size() / 2) {
        out_.erase(0, head_);
        head_ = 0;
    }
    return true;
}

} // namespace herald

// The main thread's write side of one socket connection. Writes never block:
// what the socket does not take at once waits in a backlog that a watch on the
// default main context flushes, so a peer that stops reading cannot hold up
// the daemon.
#pragma once

#include <glib.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace herald {

class Peer : public std::enable_shared_from_this<Peer> {
public:
    // Room for thousands of lines; a peer this far behind is not reading.
    static constexpr std::size_t backlog_limit = 1 << 20;

    // Takes over `fd`, a connected stream socket.
    static std::shared_ptr<Peer> adopt(int fd);
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    enum class Put {
        done,   // sent, or queued behind earlier data
        full,   // not taken: the backlog would pass the limit
        failed, // the connection is broken; nothing more is written to it
    };
    // Writes `data` in order after everything queued before. With `bounded`,
    // data that would push a non-empty backlog past the limit is refused.
    // Without it (the replay of the live list to a new subscriber) it is
    // always queued and does not count towards the limit.
    Put put(std::string_view data, bool bounded);

    // Ends the connection for both sides (also waking our reader thread,
    // which holds a handle of its own) and drops the backlog.
    void close();

    bool broken() const { return fd_ < 0; }
    std::size_t backlog() const { return out_.size() - head_; }

private:
    explicit Peer(int fd) : fd_(fd) {}
    // Sends as much of `data` as the socket takes now; the count, or -1 when
    // the connection is broken.
    long send_now(std::string_view data);
    bool flush(); // for the watch; false when it should end
    // Stops writing after an error. Only our handle goes: reading may go on
    // through the reader's own handle until the peer hangs up.
    void fail();
    void watch();

    int fd_;
    std::string out_;
    std::size_t head_ = 0;    // start of the unsent part of out_
    std::size_t allowance_ = 0; // unbounded bytes still in the backlog
    guint watch_ = 0;
};

} // namespace herald

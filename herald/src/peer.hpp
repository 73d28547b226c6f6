// The main thread's write side of one socket connection. Writes never block:
// what the socket does not take at once waits in a backlog that a watch on the
// default main context flushes, so a peer that stops reading cannot hold up
// the daemon. Broadcast lines are shared between the peers' backlogs, and a
// replay is rendered line by line as the socket drains.
#pragma once

#include <own.hpp>

#include <glib.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace herald {

using tamsel::Fd;

// One line with its line feed, shared by every backlog that still holds it.
using Line = std::shared_ptr<const std::string>;

// The line of `text`, which has no line feed of its own yet.
inline Line line_of(std::string text) {
    text += '\n';
    return std::make_shared<const std::string>(std::move(text));
}

class Peer : public std::enable_shared_from_this<Peer> {
  public:
    // Room for thousands of lines. A peer whose backlog stays over this
    // without shrinking for stall_ms has stopped reading.
    static constexpr std::size_t backlog_limit = 1 << 20;
    static constexpr guint stall_ms = 5000;
    // Past this a peer is hopelessly behind, reading or not; a single line
    // into an empty backlog is always taken, however large.
    static constexpr std::size_t backlog_ceiling = 16 * backlog_limit;

    // Takes over `fd`, a connected stream socket. With `close_when_stalled`,
    // a peer found stalled is closed even when nothing more is written to it.
    static std::shared_ptr<Peer> adopt(Fd fd, bool close_when_stalled);
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    enum class Put {
        done,    // sent, or queued behind earlier data
        stalled, // not taken: the peer has stopped reading
        failed,  // the connection is broken; nothing more is written to it
    };
    // Writes `line` in order after everything queued before.
    Put put(const Line& line);
    Put put(std::string_view data);

    // Gives the next line of a replay, or nothing once it is done.
    using Render = std::function<Line()>;
    // Queues a replay after what is queued now; the lines it renders go out
    // before anything put later. `size` is what it will send, as far as is
    // known when it starts: it counts towards the backlog until sent.
    void replay(Render render, std::size_t size);

    // Ends the connection for both sides (also waking our reader thread,
    // which holds a handle of its own) and drops the backlog.
    void close();

    bool broken() const { return !fd_; }
    // Bytes still to send, a replay's included.
    std::size_t backlog() const { return queued_ + replay_left_; }

  private:
    Peer(Fd fd, bool close_when_stalled)
        : fd_(std::move(fd)), close_when_stalled_(close_when_stalled) {}
    struct Pending {
        Line line; // being sent, from `offset`
        std::size_t offset = 0;
        Render render;        // set for a replay: renders the next line
        std::size_t left = 0; // a replay's size not yet rendered
    };
    // Sends as much of `data` as the socket takes now: the count, or -1 when
    // the connection broke.
    long send_some(std::string_view data);
    // Sends as much as the socket takes now; false when the connection broke.
    bool send_queued();
    bool flush(); // for the watch; false when it should end
    // Stops writing after an error. Only our handle goes: reading may go on
    // through the reader's own handle until the peer hangs up.
    void fail();
    void watch();
    // Looks at the backlog after it changed: true when the peer has stalled.
    bool stalled();
    void arm_stall_timer();

    Fd fd_;
    bool close_when_stalled_;
    std::deque<Pending> queue_;
    std::size_t queued_ = 0;      // unsent bytes of the lines in queue_
    std::size_t replay_left_ = 0; // what the replays in queue_ have yet to render
    guint watch_ = 0;
    // While the backlog is over the bound: since when it has not shrunk
    // below `mark_`, in monotonic microseconds (0: not over).
    gint64 over_since_ = 0;
    std::size_t mark_ = 0;
    guint timer_ = 0;
};

} // namespace herald

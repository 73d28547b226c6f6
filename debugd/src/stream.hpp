// A stream's plumbing between the session thread and its service: the shared
// writer, host data waiting to be read, acknowledgements, and the stream and
// connection handles a service holds.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "system.hpp"
#include "wire.hpp"

namespace debugd {

namespace error {
inline constexpr std::string_view session_ended = "session ended";
inline constexpr std::string_view stream_closed = "stream closed";
} // namespace error

// Host data queued for one stream before its WRTE goes unacknowledged.
constexpr std::size_t stream_queue_limit = 1 << 20;

// The write half of a transport behind one lock, held for exactly one message.
class SharedWriter {
  public:
    explicit SharedWriter(Fd fd);
    Result<> send(std::uint32_t command, std::uint32_t first_arg, std::uint32_t second_arg,
                  std::span<const std::uint8_t> payload = {});
    // A message whose header was made beforehand (by encode_header).
    Result<> send(std::span<const std::uint8_t, header_size> header,
                  std::span<const std::uint8_t> payload);
    // The session is over: its streams' late messages must not reach whatever
    // the transport carries next (a USB endpoint outlives its session).
    void close();

  private:
    // Header and payload in one call, so neither waits on the other's
    // acknowledgement; USB endpoints keep them as two transfers.
    static Result<> write_both(int fd, std::span<const std::uint8_t> head,
                               std::span<const std::uint8_t> payload);

    std::mutex lock_;
    Fd fd_;
    bool stream_ = false; // a socket
    bool closed_ = false;
};

// Host data for one stream, filled by the session thread and drained by the
// service. A WRTE that brings the queue to its limit is acknowledged only when
// the service has read it down again, which bounds what a host can park here.
class Inbox {
  public:
    enum class Pushed {
        okay,     // acknowledge the WRTE now
        later,    // the reader acknowledges it once there is room
        overflow, // the host sent on without waiting for that: not queued
    };
    Pushed push(Bytes data);
    // Blocks for the next vector; empty once the sender has closed. Sets
    // `owed_okay` when the read freed room for a withheld acknowledgement.
    std::optional<Bytes> pop(bool& owed_okay);
    void close_sender();
    // True when a withheld acknowledgement is still owed to the host.
    bool close_receiver();
    // The service is done with its input: a waiting reader returns empty.
    void interrupt();
    // A descriptor that turns readable once there is something for the
    // reader (data, the end, an interrupt); -1 if none can be made.
    int watch();

  private:
    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<Bytes> queue_;
    std::size_t bytes_ = 0;
    bool sender_open_ = true;
    bool receiver_open_ = true;
    bool okay_owed_ = false;
    bool interrupted_ = false;
    Fd watch_;
    void wake(); // under lock_
};

struct StreamIds {
    std::uint32_t local = 0;
    std::uint32_t remote = 0;
};

// One signal per host OKAY; disconnected when the stream leaves the session.
// Signal and close come from the session thread only.
class Acks {
  public:
    void signal();
    bool wait(); // false once closed and drained
    void close();
    bool closed();
    // Sends a WRTE as soon as the one in flight is acknowledged: by the
    // session thread, the moment the OKAY comes in, so the stream's own
    // thread is not on the way. Up to two wait their turn: queue() returns
    // once the data waits or is sent, and then every earlier data has been
    // sent (may be reused); send_next() returns once this one is sent too.
    // Both fail with "stream closed" if the stream goes first, or with the
    // transport's error of an earlier WRTE.
    Result<> queue(SharedWriter& writer, StreamIds ids, std::span<const std::uint8_t> data);
    Result<> send_next(SharedWriter& writer, StreamIds ids, std::span<const std::uint8_t> data);

  private:
    struct Armed {
        SharedWriter* writer;
        // Made by the stream's thread: summing the payload is not left to
        // the session thread, between the OKAY and the WRTE it lets out.
        std::array<std::uint8_t, header_size> header;
        std::span<const std::uint8_t> data;
    };
    static constexpr std::size_t depth = 2;
    Result<> waited(std::unique_lock<std::mutex>& guard, std::size_t left); // under lock_
    std::mutex lock_;
    std::condition_variable ready_;
    std::size_t count_ = 0;
    bool open_ = true;
    std::deque<Armed> armed_; // the first is being sent while signal() runs
    Result<> failed_;         // the first failed send
};

// Host input of a stream.
class StreamReader {
  public:
    StreamReader(std::shared_ptr<Inbox> inbox, std::shared_ptr<SharedWriter> writer, StreamIds ids);
    StreamReader(StreamReader&&) = default;
    StreamReader& operator=(StreamReader&&) = default;
    ~StreamReader();

    // Up to buf.size() bytes; 0 at the end of input (stream or session closed).
    std::size_t read(std::span<std::uint8_t> buf);
    // Exactly buf.size() bytes, or `error::end_of_input`.
    Result<> read_exact(std::span<std::uint8_t> buf);
    // Readable once a read would not block for good (see Inbox::watch).
    int watch() { return inbox_ ? inbox_->watch() : -1; }
    // Ends the input early, from any thread: reads return 0 from then on.
    std::function<void()> stopper() const {
        return [inbox = inbox_] {
            if (inbox) inbox->interrupt();
        };
    }

  private:
    std::shared_ptr<Inbox> inbox_;
    std::shared_ptr<SharedWriter> writer_;
    StreamIds ids_;
    Bytes pending_;
    std::size_t pos_ = 0;
};

// Output of a stream; sends CLSE when destroyed.
class StreamWriter {
  public:
    StreamWriter(std::shared_ptr<Acks> acks, std::shared_ptr<SharedWriter> writer, StreamIds ids,
                 std::size_t chunk);
    StreamWriter(StreamWriter&& o) noexcept = default;
    StreamWriter& operator=(StreamWriter&&) = delete;
    ~StreamWriter();

    // Sends all bytes as WRTE chunks, one in flight; fails with "stream closed"
    // when the stream left the session, or with the transport's error.
    Result<> write(std::span<const std::uint8_t> data);
    Result<> write(std::string_view text) {
        return write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
    // Like write, but returns once the last chunk is sent: the caller may
    // make the next one while the host takes it. Still one WRTE in flight:
    // the next write waits for that OKAY first.
    Result<> write_ahead(std::span<const std::uint8_t> data);
    // One chunk (at most chunk() bytes), returning as soon as it waits its
    // turn behind the one in flight, so a caller alternating two buffers
    // has the next made before the OKAY comes: when this returns, the
    // buffer given before it has been sent. Flushed by the next write.
    Result<> queue(std::span<const std::uint8_t> data);
    std::size_t chunk() const { return chunk_; }
    // The host closed the stream, or the session ended.
    bool closed() const { return acks_->closed(); }

  private:
    // Waits for the OKAY a write_ahead left owed.
    Result<> settle();

    std::shared_ptr<Acks> acks_;
    std::shared_ptr<SharedWriter> writer_;
    StreamIds ids_;
    std::size_t chunk_;
    bool owed_ = false;
};

class StreamIo;

// What the session keeps for one stream.
struct StreamEntry {
    std::shared_ptr<Inbox> inbox;
    std::shared_ptr<Acks> acks;
};

// Something a service keeps for as long as its connection lasts.
class Attachment {
  public:
    virtual ~Attachment() = default;
    // The connection ended or restarted: let go of everything.
    virtual void close() = 0;
};

// The connection a stream came on, as its service sees it: services open
// streams to the host through it and keep per-connection state on it. Safe
// from any thread.
class Link : public std::enable_shared_from_this<Link> {
  public:
    explicit Link(std::shared_ptr<SharedWriter> writer) : writer_(std::move(writer)) {}

    // Opens a stream to the host's service `name`; none when the host
    // refuses it or the connection ends first.
    std::optional<StreamIo> open(std::string_view name);

    // The connection's T, made on first use; none once it has ended.
    template <class T>
    std::shared_ptr<T> attachment() {
        std::lock_guard guard(lock_);
        if (ended_) return nullptr;
        for (auto& a : attachments_)
            if (auto t = std::dynamic_pointer_cast<T>(a)) return t;
        auto t = std::make_shared<T>();
        attachments_.push_back(t);
        return t;
    }

    // For the session thread.
    std::uint32_t next_id();
    void set_chunk(std::size_t chunk);
    // The host's answer to an OPEN of ours: the stream to keep, if it was ours.
    std::optional<StreamEntry> accepted(std::uint32_t local, std::uint32_t remote);
    void refused(std::uint32_t local);
    // A new CNXN (restart) or the session's end: pending opens are refused
    // and attachments closed.
    void restart(bool end);

  private:
    struct Pending {
        StreamEntry entry;
        std::optional<std::uint32_t> remote;
        bool answered = false;
    };
    std::uint32_t take_id(); // under lock_

    std::shared_ptr<SharedWriter> writer_;
    std::mutex lock_;
    std::condition_variable answered_;
    std::map<std::uint32_t, std::shared_ptr<Pending>> pending_;
    std::vector<std::shared_ptr<Attachment>> attachments_;
    std::uint32_t next_id_ = 1;
    std::size_t chunk_ = max_payload_limit;
    bool ended_ = false;
    bool restarting_ = false;
};

// A stream as handed to a service: read host data, write output.
class StreamIo {
  public:
    StreamIo(StreamReader reader, StreamWriter writer, std::shared_ptr<Link> link = nullptr)
        : reader_(std::move(reader)), writer_(std::move(writer)), link_(std::move(link)) {}
    StreamIo(StreamIo&&) = default;
    StreamIo& operator=(StreamIo&&) = delete;

    // The connection the stream came on; none for a stream made without one.
    const std::shared_ptr<Link>& link() const { return link_; }

    std::size_t read(std::span<std::uint8_t> buf) { return reader_.read(buf); }
    Result<> write(std::span<const std::uint8_t> data) { return writer_.write(data); }
    Result<> write(std::string_view text) { return writer_.write(text); }

    std::pair<StreamReader, StreamWriter> split() && {
        return {std::move(reader_), std::move(writer_)};
    }

  private:
    StreamReader reader_;
    StreamWriter writer_;
    std::shared_ptr<Link> link_;
};

} // namespace debugd

// The ADB protocol engine shared by the TCP and USB transports: messages, the
// per-connection session, the shared writer and the streams handed to services.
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
#include <system_error>
#include <thread>
#include <vector>

#include "devconf.hpp"

namespace debugd {

class Auth;

using Bytes = std::vector<std::uint8_t>;

// Little-endian 32-bit words, the byte order of every field on the wire.
inline std::uint32_t get_le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}
inline void put_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

// Text from outside bytes: invalid UTF-8 sequences become U+FFFD.
using devconf::utf8_lossy;

// An owned file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { int fd = fd_; fd_ = -1; return fd; }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Writes every byte, retrying interrupted and short writes.
std::expected<void, std::string> write_all(int fd, std::span<const std::uint8_t> data);
inline std::expected<void, std::string> write_all(int fd, std::string_view text) {
    return write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Ends a stream's helper thread wherever it waits for a descriptor: a
// signal on an event descriptor it polls beside the one it writes.
class Stop {
public:
    Stop();
    explicit operator bool() const { return bool(fd_); }
    int fd() const { return fd_.get(); }
    void operator()() const;

private:
    Fd fd_;
};

// Writes every byte to a non-blocking descriptor; false on an error or once
// `stop` is signalled.
bool write_unless_stopped(int fd, std::span<const std::uint8_t> data, const Stop& stop);
bool set_nonblocking(int fd);

// Starts a detached thread; false when the system has none to give (the
// callable and what it owns are destroyed then). Connections and streams
// come from outside: running out of threads must not end the daemon.
template <class F> bool detach_thread(F&& f) {
    try {
        std::thread(std::forward<F>(f)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

namespace cmd {
constexpr std::uint32_t word(const char (&s)[5]) {
    return std::uint32_t(std::uint8_t(s[0])) | std::uint32_t(std::uint8_t(s[1])) << 8 |
           std::uint32_t(std::uint8_t(s[2])) << 16 | std::uint32_t(std::uint8_t(s[3])) << 24;
}
constexpr std::uint32_t CNXN = word("CNXN");
constexpr std::uint32_t OPEN = word("OPEN");
constexpr std::uint32_t OKAY = word("OKAY");
constexpr std::uint32_t WRTE = word("WRTE");
constexpr std::uint32_t CLSE = word("CLSE");
constexpr std::uint32_t AUTH = word("AUTH");
} // namespace cmd

constexpr std::uint32_t protocol_version = 0x01000001;
constexpr std::uint32_t max_payload_limit = 0x40000;
constexpr std::uint32_t min_payload = 1024;
constexpr std::size_t header_size = 24;
// Host data queued for one stream before its WRTE goes unacknowledged.
constexpr std::size_t stream_queue_limit = 1 << 20;

struct AdbMessage {
    std::uint32_t command = 0;
    std::uint32_t first_arg = 0;
    std::uint32_t second_arg = 0;
    Bytes data;
};

struct Header {
    std::uint32_t command, first_arg, second_arg, data_length, data_check, magic;
};

std::uint32_t data_check(std::span<const std::uint8_t> payload);
std::array<std::uint8_t, header_size> encode_header(std::uint32_t command, std::uint32_t first_arg,
                                                    std::uint32_t second_arg,
                                                    std::span<const std::uint8_t> payload);
// Fails with "not an adb message" on a wrong magic or an over-long payload.
std::expected<Header, std::string> decode_header(std::span<const std::uint8_t, header_size> bytes);

// How a read that returns no bytes is taken: the end of the connection (TCP),
// or nothing at all (USB bulk endpoints deliver zero-length packets).
enum class ZeroRead { end, skip };

// The read half of a transport.
struct Reader {
    Fd fd;
    ZeroRead zero_read = ZeroRead::end;

    std::expected<void, std::string> read_exact(std::span<std::uint8_t> buf);
};

std::expected<AdbMessage, std::string> read_message(Reader& reader);

// The write half of a transport behind one lock, held for exactly one message.
class SharedWriter {
public:
    explicit SharedWriter(Fd fd);
    std::expected<void, std::string> send(std::uint32_t command, std::uint32_t first_arg,
                                          std::uint32_t second_arg,
                                          std::span<const std::uint8_t> payload = {});
    // The session is over: its streams' late messages must not reach whatever
    // the transport carries next (a USB endpoint outlives its session).
    void close();

private:
    // Header and payload in one call, so neither waits on the other's
    // acknowledgement; USB endpoints keep them as two transfers.
    static std::expected<void, std::string> write_both(int fd, std::span<const std::uint8_t> head,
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
    // thread is not on the way. Returns once it is sent (the data may be
    // reused then); fails with "stream closed" if the stream goes first.
    std::expected<void, std::string> send_next(SharedWriter& writer, StreamIds ids,
                                               std::span<const std::uint8_t> data);

private:
    struct Armed {
        SharedWriter* writer;
        StreamIds ids;
        std::span<const std::uint8_t> data;
    };
    std::mutex lock_;
    std::condition_variable ready_;
    std::size_t count_ = 0;
    bool open_ = true;
    std::optional<Armed> armed_;
    std::optional<std::expected<void, std::string>> sent_;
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
    // Exactly buf.size() bytes, or false at the end of input.
    bool read_exact(std::span<std::uint8_t> buf);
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
    std::expected<void, std::string> write(std::span<const std::uint8_t> data);
    std::expected<void, std::string> write(std::string_view text) {
        return write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
    // Like write, but returns once the last chunk is sent: the caller may
    // make the next one while the host takes it. Still one WRTE in flight:
    // the next write waits for that OKAY first.
    std::expected<void, std::string> write_ahead(std::span<const std::uint8_t> data);
    std::size_t chunk() const { return chunk_; }
    // The host closed the stream, or the session ended.
    bool closed() const { return acks_->closed(); }

private:
    // Waits for the OKAY a write_ahead left owed.
    std::expected<void, std::string> settle();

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
    template <class T> std::shared_ptr<T> attachment() {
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
    bool read_exact(std::span<std::uint8_t> buf) { return reader_.read_exact(buf); }
    std::expected<void, std::string> write(std::span<const std::uint8_t> data) { return writer_.write(data); }
    std::expected<void, std::string> write(std::string_view text) { return writer_.write(text); }

    std::pair<StreamReader, StreamWriter> split() && { return {std::move(reader_), std::move(writer_)}; }

private:
    StreamReader reader_;
    StreamWriter writer_;
    std::shared_ptr<Link> link_;
};

class Service {
public:
    virtual ~Service() = default;
    virtual void run(StreamIo io) = 0;
};

using Lookup = std::function<std::unique_ptr<Service>(std::string_view name)>;

// What every session of a transport is given.
struct SessionConfig {
    std::string banner;
    Lookup lookup;                  // service name -> service
    std::shared_ptr<const Auth> auth; // none: every host is served
    // Called once, when the host has proven itself (at once without auth).
    std::function<void()> authenticated = {};
};

class Session {
public:
    Session(Reader reader, Fd writer, SessionConfig config);
    ~Session();

    // Runs the message loop until the transport fails or a bad header arrives.
    std::string run();
    // Handles one message; an error ends the session.
    std::expected<void, std::string> handle(AdbMessage msg);

private:
    using Entry = StreamEntry;
    void close_all();
    void close_stream(std::map<std::uint32_t, Entry>::iterator it);
    std::expected<void, std::string> open(const AdbMessage& msg);
    std::expected<void, std::string> connected();
    std::expected<void, std::string> authenticate(const AdbMessage& msg);
    std::expected<void, std::string> send_token();

    Reader reader_;
    std::shared_ptr<SharedWriter> writer_;
    SessionConfig config_;
    std::map<std::uint32_t, Entry> streams_;
    std::uint32_t max_payload_ = max_payload_limit;
    std::shared_ptr<Link> link_;
    bool open_; // past authentication
    std::optional<std::array<std::uint8_t, 20>> token_; // the one a signature may answer
    // Counted over the whole connection: a new CNXN does not reset them.
    unsigned key_offers_ = 0;
    unsigned bad_signatures_ = 0;
};

} // namespace debugd

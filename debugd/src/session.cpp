#include "session.hpp"

#include "auth.hpp"

#include <algorithm>
#include <utility>
#include <cerrno>
#include <thread>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include "devconf.hpp"

namespace debugd {

Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
}

void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

std::expected<void, std::string> write_all(int fd, std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(devconf::os_error(errno));
        }
        data = data.subspan(std::size_t(n));
    }
    return {};
}

Stop::Stop() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void Stop::operator()() const {
    std::uint64_t one = 1;
    (void)!::write(fd_.get(), &one, sizeof one);
}

bool write_unless_stopped(int fd, std::span<const std::uint8_t> data, const Stop& stop) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n > 0) {
            data = data.subspan(std::size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return false;
        pollfd p[2] = {{fd, POLLOUT, 0}, {stop.fd(), POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR) return false;
        if (p[1].revents) return false;
    }
    return true;
}

bool set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

std::uint32_t data_check(std::span<const std::uint8_t> payload) {
    std::uint32_t sum = 0;
    for (std::uint8_t b : payload) sum += b;
    return sum;
}

std::array<std::uint8_t, header_size> encode_header(std::uint32_t command, std::uint32_t first_arg,
                                                    std::uint32_t second_arg,
                                                    std::span<const std::uint8_t> payload) {
    std::array<std::uint8_t, header_size> h{};
    put_le32(&h[0], command);
    put_le32(&h[4], first_arg);
    put_le32(&h[8], second_arg);
    put_le32(&h[12], std::uint32_t(payload.size()));
    put_le32(&h[16], data_check(payload));
    put_le32(&h[20], command ^ 0xFFFFFFFFu);
    return h;
}

std::expected<Header, std::string> decode_header(std::span<const std::uint8_t, header_size> b) {
    Header h{get_le32(&b[0]), get_le32(&b[4]), get_le32(&b[8]), get_le32(&b[12]), get_le32(&b[16]), get_le32(&b[20])};
    if (h.data_length > max_payload_limit || h.magic != (h.command ^ 0xFFFFFFFFu))
        return std::unexpected("not an adb message");
    return h;
}

std::expected<void, std::string> Reader::read_exact(std::span<std::uint8_t> buf) {
    while (!buf.empty()) {
        ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(devconf::os_error(errno));
        }
        if (n == 0) {
            if (zero_read == ZeroRead::skip) continue;
            return std::unexpected("end of input");
        }
        buf = buf.subspan(std::size_t(n));
    }
    return {};
}

std::expected<AdbMessage, std::string> read_message(Reader& reader) {
    std::array<std::uint8_t, header_size> raw;
    if (auto r = reader.read_exact(raw); !r) return std::unexpected(r.error());
    auto h = decode_header(raw);
    if (!h) return std::unexpected(h.error());
    AdbMessage msg{h->command, h->first_arg, h->second_arg, {}};
    // The buffer grows with the bytes that came, at most doubling: a header
    // alone, from a host that never proved itself, must not cost the whole
    // announced size.
    std::size_t have = 0;
    while (have < h->data_length) {
        std::size_t next = std::min<std::size_t>(h->data_length, std::max<std::size_t>(65536, 2 * have));
        msg.data.resize(next);
        if (auto r = reader.read_exact(std::span(msg.data).subspan(have)); !r)
            return std::unexpected(r.error());
        have = next;
    }
    return msg;
}

std::expected<void, std::string> SharedWriter::send(std::uint32_t command, std::uint32_t first_arg,
                                                    std::uint32_t second_arg,
                                                    std::span<const std::uint8_t> payload) {
    auto header = encode_header(command, first_arg, second_arg, payload);
    std::lock_guard guard(lock_);
    if (closed_) return std::unexpected("session ended");
    if (stream_ && !payload.empty()) return write_both(fd_.get(), header, payload);
    if (auto r = write_all(fd_.get(), header); !r) return r;
    if (!payload.empty()) return write_all(fd_.get(), payload);
    return {};
}

SharedWriter::SharedWriter(Fd fd) : fd_(std::move(fd)) {
    struct stat st{};
    stream_ = ::fstat(fd_.get(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::expected<void, std::string> SharedWriter::write_both(int fd, std::span<const std::uint8_t> head,
                                                          std::span<const std::uint8_t> payload) {
    while (!head.empty()) {
        iovec v[2] = {{const_cast<std::uint8_t*>(head.data()), head.size()},
                      {const_cast<std::uint8_t*>(payload.data()), payload.size()}};
        ssize_t n = ::writev(fd, v, 2);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(devconf::os_error(errno));
        }
        std::size_t done = std::size_t(n);
        std::size_t from_head = std::min(done, head.size());
        head = head.subspan(from_head);
        payload = payload.subspan(done - from_head);
    }
    return write_all(fd, payload);
}

void SharedWriter::close() {
    std::lock_guard guard(lock_);
    closed_ = true;
}

Inbox::Pushed Inbox::push(Bytes data) {
    std::lock_guard guard(lock_);
    if (!receiver_open_) return Pushed::okay; // the service has gone: dropped, still acknowledged
    if (okay_owed_) return Pushed::overflow;
    if (!data.empty()) {
        bytes_ += data.size();
        queue_.push_back(std::move(data));
        ready_.notify_one();
        wake();
    }
    if (bytes_ < stream_queue_limit) return Pushed::okay;
    okay_owed_ = true;
    return Pushed::later;
}

std::optional<Bytes> Inbox::pop(bool& owed_okay) {
    std::unique_lock guard(lock_);
    ready_.wait(guard, [&] { return !queue_.empty() || !sender_open_ || interrupted_; });
    owed_okay = false;
    if (queue_.empty() || interrupted_) return std::nullopt;
    Bytes data = std::move(queue_.front());
    queue_.pop_front();
    bytes_ -= data.size();
    if (okay_owed_ && sender_open_ && bytes_ < stream_queue_limit) {
        okay_owed_ = false;
        owed_okay = true;
    }
    return data;
}

void Inbox::close_sender() {
    std::lock_guard guard(lock_);
    sender_open_ = false;
    ready_.notify_all();
    wake();
}

int Inbox::watch() {
    std::lock_guard guard(lock_);
    if (!watch_) {
        watch_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!queue_.empty() || !sender_open_ || interrupted_) wake();
    }
    return watch_.get();
}

void Inbox::wake() {
    std::uint64_t one = 1;
    if (watch_) (void)!::write(watch_.get(), &one, sizeof one);
}

void Inbox::interrupt() {
    std::lock_guard guard(lock_);
    interrupted_ = true;
    ready_.notify_all();
    wake();
}

bool Inbox::close_receiver() {
    std::lock_guard guard(lock_);
    receiver_open_ = false;
    queue_.clear();
    bytes_ = 0;
    bool owed = okay_owed_ && sender_open_;
    okay_owed_ = false;
    return owed;
}

void Acks::signal() {
    std::unique_lock guard(lock_);
    if (!armed_) {
        ++count_;
        ready_.notify_one();
        return;
    }
    // The armed data stays valid: its owner waits until `sent_` is set, and
    // a close, the only other way out, runs on this same thread.
    Armed a = *std::exchange(armed_, std::nullopt);
    guard.unlock();
    auto r = a.writer->send(cmd::WRTE, a.ids.local, a.ids.remote, a.data);
    guard.lock();
    sent_ = std::move(r);
    ready_.notify_all();
}

std::expected<void, std::string> Acks::send_next(SharedWriter& writer, StreamIds ids,
                                                 std::span<const std::uint8_t> data) {
    std::unique_lock guard(lock_);
    if (count_ > 0) {
        --count_;
        guard.unlock();
        return writer.send(cmd::WRTE, ids.local, ids.remote, data);
    }
    if (!open_) return std::unexpected("stream closed");
    armed_ = Armed{&writer, ids, data};
    sent_.reset();
    ready_.wait(guard, [&] { return sent_.has_value() || !open_; });
    if (sent_) return *std::exchange(sent_, std::nullopt);
    armed_.reset();
    return std::unexpected("stream closed");
}

bool Acks::wait() {
    std::unique_lock guard(lock_);
    ready_.wait(guard, [&] { return count_ > 0 || !open_; });
    if (count_ == 0) return false;
    --count_;
    return true;
}

void Acks::close() {
    std::lock_guard guard(lock_);
    open_ = false;
    ready_.notify_all();
}

bool Acks::closed() {
    std::lock_guard guard(lock_);
    return !open_;
}

StreamReader::StreamReader(std::shared_ptr<Inbox> inbox, std::shared_ptr<SharedWriter> writer,
                           StreamIds ids)
    : inbox_(std::move(inbox)), writer_(std::move(writer)), ids_(ids) {}

StreamReader::~StreamReader() {
    // Unread data is dropped; a WRTE withheld for room is answered, as the
    // host would otherwise wait on a service that has gone.
    if (inbox_ && inbox_->close_receiver()) (void)writer_->send(cmd::OKAY, ids_.local, ids_.remote);
}

std::size_t StreamReader::read(std::span<std::uint8_t> buf) {
    if (buf.empty() || !inbox_) return 0;
    while (pos_ == pending_.size()) {
        bool owed = false;
        auto next = inbox_->pop(owed);
        if (!next) return 0;
        pending_ = std::move(*next);
        pos_ = 0;
        if (owed) (void)writer_->send(cmd::OKAY, ids_.local, ids_.remote);
    }
    std::size_t n = std::min(buf.size(), pending_.size() - pos_);
    std::copy_n(pending_.begin() + std::ptrdiff_t(pos_), n, buf.begin());
    pos_ += n;
    return n;
}

bool StreamReader::read_exact(std::span<std::uint8_t> buf) {
    while (!buf.empty()) {
        std::size_t n = read(buf);
        if (n == 0) return false;
        buf = buf.subspan(n);
    }
    return true;
}

StreamWriter::StreamWriter(std::shared_ptr<Acks> acks, std::shared_ptr<SharedWriter> writer,
                           StreamIds ids, std::size_t chunk)
    : acks_(std::move(acks)), writer_(std::move(writer)), ids_(ids), chunk_(chunk) {}

StreamWriter::~StreamWriter() {
    if (writer_) (void)writer_->send(cmd::CLSE, ids_.local, ids_.remote);
}

std::expected<void, std::string> StreamWriter::write(std::span<const std::uint8_t> data) {
    if (auto r = write_ahead(data); !r) return r;
    return settle();
}

std::expected<void, std::string> StreamWriter::write_ahead(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        auto piece = data.first(std::min(data.size(), chunk_));
        auto r = owed_ ? acks_->send_next(*writer_, ids_, piece)
                       : writer_->send(cmd::WRTE, ids_.local, ids_.remote, piece);
        if (!r) return r;
        owed_ = true;
        data = data.subspan(piece.size());
    }
    return {};
}

std::expected<void, std::string> StreamWriter::settle() {
    if (!owed_) return {};
    owed_ = false;
    if (!acks_->wait()) return std::unexpected("stream closed");
    return {};
}

std::uint32_t Link::next_id() {
    std::lock_guard guard(lock_);
    std::uint32_t id = next_id_;
    next_id_ = next_id_ == 0xFFFFFFFFu ? 1 : next_id_ + 1;
    return id;
}

void Link::set_chunk(std::size_t chunk) {
    std::lock_guard guard(lock_);
    chunk_ = chunk;
}

std::optional<StreamIo> Link::open(std::string_view name) {
    auto pending = std::make_shared<Pending>();
    pending->entry = {std::make_shared<Inbox>(), std::make_shared<Acks>()};
    StreamIds ids;
    std::size_t chunk;
    {
        std::lock_guard guard(lock_);
        if (ended_ || restarting_) return std::nullopt;
        ids.local = next_id_;
        next_id_ = next_id_ == 0xFFFFFFFFu ? 1 : next_id_ + 1;
        chunk = chunk_;
        pending_[ids.local] = pending;
    }
    std::string payload(name);
    payload.push_back('\0');
    bool sent = bool(writer_->send(cmd::OPEN, ids.local, 0,
                                   std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size())));
    std::unique_lock guard(lock_);
    if (!sent) pending_.erase(ids.local);
    else answered_.wait(guard, [&] { return pending->answered; });
    if (!pending->remote) return std::nullopt;
    ids.remote = *pending->remote;
    guard.unlock();
    auto self = shared_from_this();
    return StreamIo(StreamReader(pending->entry.inbox, writer_, ids),
                    StreamWriter(pending->entry.acks, writer_, ids, chunk), self);
}

std::optional<StreamEntry> Link::accepted(std::uint32_t local, std::uint32_t remote) {
    std::lock_guard guard(lock_);
    auto it = pending_.find(local);
    if (it == pending_.end()) return std::nullopt;
    it->second->remote = remote;
    it->second->answered = true;
    StreamEntry entry = it->second->entry;
    pending_.erase(it);
    answered_.notify_all();
    return entry;
}

void Link::refused(std::uint32_t local) {
    std::lock_guard guard(lock_);
    auto it = pending_.find(local);
    if (it == pending_.end()) return;
    it->second->answered = true;
    pending_.erase(it);
    answered_.notify_all();
}

void Link::restart(bool end) {
    std::vector<std::shared_ptr<Attachment>> closing;
    {
        std::lock_guard guard(lock_);
        // Opens waiting for an answer are refused first: an attachment's
        // thread may be one of them, and closing waits for it.
        for (auto& [id, p] : pending_) p->answered = true;
        pending_.clear();
        answered_.notify_all();
        closing.swap(attachments_);
        restarting_ = true;
        ended_ = ended_ || end;
    }
    for (auto& a : closing) a->close();
    std::lock_guard guard(lock_);
    restarting_ = false;
}

Session::Session(Reader reader, Fd writer, SessionConfig config)
    : reader_(std::move(reader)), writer_(std::make_shared<SharedWriter>(std::move(writer))),
      config_(std::move(config)), link_(std::make_shared<Link>(writer_)), open_(!config_.auth) {}

Session::~Session() {
    // Refuse late writes first, so a service that sees its stream end can no
    // longer send on this transport.
    writer_->close();
    close_all();
    link_->restart(true);
}

void Session::close_stream(std::map<std::uint32_t, Entry>::iterator it) {
    it->second.inbox->close_sender();
    it->second.acks->close();
    streams_.erase(it);
}

void Session::close_all() {
    while (!streams_.empty()) close_stream(streams_.begin());
}

std::string Session::run() {
    if (open_ && config_.authenticated) std::exchange(config_.authenticated, nullptr)();
    struct stat st{};
    bool tcp = ::fstat(reader_.fd.get(), &st) == 0 && S_ISSOCK(st.st_mode);
    for (;;) {
        // Acknowledged at once: the host's next small message must not wait
        // for our delayed ACK (the kernel clears this after each use).
        int on = 1;
        if (tcp) ::setsockopt(reader_.fd.get(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
        auto msg = read_message(reader_);
        if (!msg) return msg.error();
        if (auto r = handle(std::move(*msg)); !r) return r.error();
    }
}

std::expected<void, std::string> Session::connected() {
    std::string payload = config_.banner;
    payload.push_back('\0');
    return writer_->send(cmd::CNXN, protocol_version, max_payload_limit,
                         std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
}

std::expected<void, std::string> Session::send_token() {
    auto token = Auth::token();
    // A token a host could guess would let anyone in: serve nobody instead.
    if (!token) return std::unexpected(std::string("no random bytes for a token"));
    token_ = *token;
    return writer_->send(cmd::AUTH, auth_type::token, 0, *token_);
}

std::expected<void, std::string> Session::authenticate(const AdbMessage& msg) {
    if (open_ || !config_.auth) return {};
    if (msg.first_arg == auth_type::signature) {
        if (!token_) return {}; // nothing was asked
        // Each token is answered once, right or wrong.
        bool good = config_.auth->verify(*std::exchange(token_, std::nullopt), msg.data);
        if (!good) {
            if (++bad_signatures_ >= max_bad_signatures)
                return std::unexpected(std::string("too many bad signatures"));
            return send_token();
        }
        open_ = true;
        if (config_.authenticated) std::exchange(config_.authenticated, nullptr)();
        return connected();
    }
    if (msg.first_arg == auth_type::public_key && key_offers_ < max_key_offers) {
        ++key_offers_;
        config_.auth->offer(msg.data);
    }
    return {};
}

std::expected<void, std::string> Session::open(const AdbMessage& msg) {
    std::string name = utf8_lossy(std::string_view(reinterpret_cast<const char*>(msg.data.data()),
                                                   msg.data.size()));
    while (!name.empty() && name.back() == '\0') name.pop_back();
    std::unique_ptr<Service> service = config_.lookup ? config_.lookup(name) : nullptr;
    if (!service) return writer_->send(cmd::CLSE, 0, msg.first_arg);

    StreamIds ids{link_->next_id(), msg.first_arg};
    Entry entry{std::make_shared<Inbox>(), std::make_shared<Acks>()};
    if (auto it = streams_.find(ids.local); it != streams_.end()) close_stream(it);
    streams_.emplace(ids.local, entry);
    if (auto r = writer_->send(cmd::OKAY, ids.local, ids.remote); !r) return r;

    StreamIo io(StreamReader(entry.inbox, writer_, ids),
                StreamWriter(entry.acks, writer_, ids, max_payload_), link_);
    // Without a thread the stream just closes again.
    (void)detach_thread([service = std::move(service), io = std::move(io)]() mutable {
        service->run(std::move(io));
    });
    return {};
}

std::expected<void, std::string> Session::handle(AdbMessage msg) {
    switch (msg.command) {
    case cmd::CNXN:
        close_all();
        link_->restart(false);
        max_payload_ = std::clamp(msg.second_arg, min_payload, max_payload_limit);
        link_->set_chunk(max_payload_);
        if (config_.auth) {
            // Every new connection proves itself again.
            open_ = false;
            return send_token();
        }
        return connected();
    case cmd::AUTH:
        return authenticate(msg);
    default:
        break;
    }
    if (!open_) return {}; // nothing else is served before authentication

    switch (msg.command) {
    case cmd::OPEN:
        return open(msg);
    case cmd::WRTE: {
        auto it = streams_.find(msg.second_arg);
        if (it == streams_.end()) return {};
        switch (it->second.inbox->push(std::move(msg.data))) {
        case Inbox::Pushed::okay:
            return writer_->send(cmd::OKAY, msg.second_arg, msg.first_arg);
        case Inbox::Pushed::later:
            return {};
        case Inbox::Pushed::overflow:
            // Closed as if by the host; the service's own CLSE follows.
            close_stream(it);
            return {};
        }
        return {};
    }
    case cmd::OKAY:
        if (auto it = streams_.find(msg.second_arg); it != streams_.end()) it->second.acks->signal();
        // The first OKAY of a stream we opened is the host's yes.
        else if (auto entry = link_->accepted(msg.second_arg, msg.first_arg)) streams_.emplace(msg.second_arg, *entry);
        return {};
    case cmd::CLSE:
        if (auto it = streams_.find(msg.second_arg); it != streams_.end()) close_stream(it);
        else link_->refused(msg.second_arg);
        return {};
    default:
        return {};
    }
}

} // namespace debugd

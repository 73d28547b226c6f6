#include "stream.hpp"

#include <algorithm>
#include <cerrno>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <utility>

#include <text.hpp>

namespace debugd {

Result<> SharedWriter::send(std::uint32_t command, std::uint32_t first_arg,
                            std::uint32_t second_arg, std::span<const std::uint8_t> payload) {
    return send(encode_header(command, first_arg, second_arg, payload), payload);
}

Result<> SharedWriter::send(std::span<const std::uint8_t, header_size> header,
                            std::span<const std::uint8_t> payload) {
    std::lock_guard guard(lock_);
    if (closed_) return fail_with(error::session_ended);
    if (stream_ && !payload.empty()) return write_both(fd_.get(), header, payload);
    TRY(write_all(fd_.get(), header));
    return write_all(fd_.get(), payload);
}

SharedWriter::SharedWriter(Fd fd) : fd_(std::move(fd)) {
    struct stat st{};
    stream_ = ::fstat(fd_.get(), &st) == 0 && S_ISSOCK(st.st_mode);
}

Result<> SharedWriter::write_both(int fd, std::span<const std::uint8_t> head,
                                  std::span<const std::uint8_t> payload) {
    while (!head.empty()) {
        iovec v[2] = {{const_cast<std::uint8_t*>(head.data()), head.size()},
                      {const_cast<std::uint8_t*>(payload.data()), payload.size()}};
        ssize_t n = ::writev(fd, v, 2);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_failure(errno);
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
    if (armed_.empty()) {
        ++count_;
        ready_.notify_all();
        return;
    }
    // The first stays queued, its data valid, until it is out: its owner
    // waits until then, and a close, the only other way out, runs on this
    // same thread.
    Armed a = armed_.front();
    guard.unlock();
    auto r = a.writer->send(a.header, a.data);
    guard.lock();
    if (!armed_.empty()) armed_.pop_front();
    if (!r && failed_) failed_ = std::move(r);
    ready_.notify_all();
}

Result<> Acks::waited(std::unique_lock<std::mutex>& guard, std::size_t left) {
    ready_.wait(guard, [&] { return armed_.size() <= left || !open_ || !failed_; });
    if (!failed_) return failed_;
    if (armed_.size() <= left) return {};
    armed_.clear(); // nothing sends them now, and their data goes
    return fail_with(error::stream_closed);
}

Result<> Acks::queue(SharedWriter& writer, StreamIds ids, std::span<const std::uint8_t> data) {
    auto header = encode_header(cmd::WRTE, ids.local, ids.remote, data);
    std::unique_lock guard(lock_);
    if (!failed_) return failed_;
    if (count_ > 0) {
        // Acknowledged already (nothing waits then): out at once.
        --count_;
        guard.unlock();
        return writer.send(header, data);
    }
    if (!open_) return fail_with(error::stream_closed);
    armed_.push_back(Armed{&writer, header, data});
    return waited(guard, depth - 1);
}

Result<> Acks::send_next(SharedWriter& writer, StreamIds ids, std::span<const std::uint8_t> data) {
    TRY(queue(writer, ids, data));
    std::unique_lock guard(lock_);
    return waited(guard, 0);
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

Result<> StreamReader::read_exact(std::span<std::uint8_t> buf) {
    while (!buf.empty()) {
        std::size_t n = read(buf);
        if (n == 0) return fail_with(error::end_of_input);
        buf = buf.subspan(n);
    }
    return {};
}

StreamWriter::StreamWriter(std::shared_ptr<Acks> acks, std::shared_ptr<SharedWriter> writer,
                           StreamIds ids, std::size_t chunk)
    : acks_(std::move(acks)), writer_(std::move(writer)), ids_(ids), chunk_(chunk) {}

StreamWriter::~StreamWriter() {
    if (writer_) (void)writer_->send(cmd::CLSE, ids_.local, ids_.remote);
}

Result<> StreamWriter::write(std::span<const std::uint8_t> data) {
    TRY(write_ahead(data));
    return settle();
}

Result<> StreamWriter::write_ahead(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        auto piece = data.first(std::min(data.size(), chunk_));
        TRY(owed_ ? acks_->send_next(*writer_, ids_, piece)
                  : writer_->send(cmd::WRTE, ids_.local, ids_.remote, piece));
        owed_ = true;
        data = data.subspan(piece.size());
    }
    return {};
}

Result<> StreamWriter::queue(std::span<const std::uint8_t> data) {
    if (!owed_) {
        owed_ = true;
        return writer_->send(cmd::WRTE, ids_.local, ids_.remote, data);
    }
    return acks_->queue(*writer_, ids_, data);
}

Result<> StreamWriter::settle() {
    if (!owed_) return {};
    owed_ = false;
    if (!acks_->wait()) return fail_with(error::stream_closed);
    return {};
}

std::uint32_t Link::next_id() {
    std::lock_guard guard(lock_);
    return take_id();
}

std::uint32_t Link::take_id() {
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
        ids.local = take_id();
        chunk = chunk_;
        pending_[ids.local] = pending;
    }
    std::string payload(name);
    payload.push_back('\0');
    bool sent = bool(writer_->send(
        cmd::OPEN, ids.local, 0,
        std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size())));
    std::unique_lock guard(lock_);
    if (!sent)
        pending_.erase(ids.local);
    else
        answered_.wait(guard, [&] { return pending->answered; });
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

} // namespace debugd

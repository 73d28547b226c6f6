#include "session.hpp"

#include "auth.hpp"

#include <algorithm>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include <text.hpp>

namespace debugd {

Result<> Reader::read_exact(std::span<std::uint8_t> buf) {
    while (!buf.empty()) {
        ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_failure(errno);
        }
        if (n == 0) {
            if (zero_read == ZeroRead::skip) continue;
            return fail_with(error::end_of_input);
        }
        buf = buf.subspan(std::size_t(n));
    }
    return {};
}

Result<AdbMessage> read_message(Reader& reader) {
    std::array<std::uint8_t, header_size> raw;
    TRY(reader.read_exact(raw));
    Header h = TRY(decode_header(raw));
    AdbMessage msg{h.command, h.first_arg, h.second_arg, {}};
    // The buffer grows with the bytes that came, at most doubling: a header
    // alone, from a host that never proved itself, must not cost the whole
    // announced size.
    std::size_t have = 0;
    while (have < h.data_length) {
        std::size_t next =
            std::min<std::size_t>(h.data_length, std::max<std::size_t>(65536, 2 * have));
        msg.data.resize(next);
        TRY(reader.read_exact(std::span(msg.data).subspan(have)));
        have = next;
    }
    return msg;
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

Result<> Session::run() {
    if (open_ && config_.authenticated) std::exchange(config_.authenticated, nullptr)();
    struct stat st{};
    bool tcp = ::fstat(reader_.fd.get(), &st) == 0 && S_ISSOCK(st.st_mode);
    for (;;) {
        // Acknowledged at once: the host's next small message must not wait
        // for our delayed ACK (the kernel clears this after each use).
        int on = 1;
        if (tcp) ::setsockopt(reader_.fd.get(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
        AdbMessage msg = TRY(read_message(reader_));
        TRY(handle(std::move(msg)));
    }
}

Result<> Session::connected() {
    std::string payload = config_.banner;
    payload.push_back('\0');
    return writer_->send(
        cmd::CNXN, protocol_version, max_payload_limit,
        std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
}

Result<> Session::send_token() {
    auto token = Auth::token();
    // A token a host could guess would let anyone in: serve nobody instead.
    if (!token) return fail_with(error::no_token);
    token_ = *token;
    return writer_->send(cmd::AUTH, auth_type::token, 0, *token_);
}

Result<> Session::authenticate(const AdbMessage& msg) {
    if (open_ || !config_.auth) return {};
    if (msg.first_arg == auth_type::signature) {
        if (!token_) return {}; // nothing was asked
        // Each token is answered once, right or wrong.
        bool good = config_.auth->verify(*std::exchange(token_, std::nullopt), msg.data);
        if (!good) {
            if (++bad_signatures_ >= max_bad_signatures)
                return fail_with(error::too_many_bad_signatures);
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

Result<> Session::open(const AdbMessage& msg) {
    std::string name = utf8_lossy(
        std::string_view(reinterpret_cast<const char*>(msg.data.data()), msg.data.size()));
    while (!name.empty() && name.back() == '\0') name.pop_back();
    std::unique_ptr<Service> service = config_.lookup ? config_.lookup(name) : nullptr;
    if (!service) return writer_->send(cmd::CLSE, 0, msg.first_arg);
    // First of all: a child starting here runs while the host hears OKAY
    // and the stream's thread is made, rather than after them. Should the
    // OKAY fail, the service is dropped and its child killed with it.
    service->begin();

    StreamIds ids{link_->next_id(), msg.first_arg};
    Entry entry{std::make_shared<Inbox>(), std::make_shared<Acks>()};
    if (auto it = streams_.find(ids.local); it != streams_.end()) close_stream(it);
    streams_.emplace(ids.local, entry);
    TRY(writer_->send(cmd::OKAY, ids.local, ids.remote));

    StreamIo io(StreamReader(entry.inbox, writer_, ids),
                StreamWriter(entry.acks, writer_, ids, max_payload_), link_);
    // Without a thread the stream just closes again.
    (void)detach_thread([service = std::move(service), io = std::move(io)]() mutable {
        service->run(std::move(io));
    });
    return {};
}

Result<> Session::handle(AdbMessage msg) {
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
        if (auto it = streams_.find(msg.second_arg); it != streams_.end())
            it->second.acks->signal();
        // The first OKAY of a stream we opened is the host's yes.
        else if (auto entry = link_->accepted(msg.second_arg, msg.first_arg))
            streams_.emplace(msg.second_arg, *entry);
        return {};
    case cmd::CLSE:
        if (auto it = streams_.find(msg.second_arg); it != streams_.end())
            close_stream(it);
        else
            link_->refused(msg.second_arg);
        return {};
    default:
        return {};
    }
}

} // namespace debugd

// The ADB session shared by the TCP and USB transports: reading messages off
// the transport, authentication, and handing streams to services.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "stream.hpp"
#include "system.hpp"
#include "wire.hpp"

namespace debugd {

class Auth;

namespace error {
inline constexpr std::string_view no_token = "no random bytes for a token";
inline constexpr std::string_view too_many_bad_signatures = "too many bad signatures";
} // namespace error

// How a read that returns no bytes is taken: the end of the connection (TCP),
// or nothing at all (USB bulk endpoints deliver zero-length packets).
enum class ZeroRead { end, skip };

// The read half of a transport.
struct Reader {
    Fd fd;
    ZeroRead zero_read = ZeroRead::end;

    Result<> read_exact(std::span<std::uint8_t> buf);
};

Result<AdbMessage> read_message(Reader& reader);

class Service {
  public:
    virtual ~Service() = default;
    // On the session thread as the stream opens, before the host's OKAY and
    // before the stream's own thread exists: for the little work that must
    // wait for neither (starting a child). Blocks the session, so keep it
    // short.
    virtual void begin() {}
    virtual void run(StreamIo io) = 0;
};

using Lookup = std::function<std::unique_ptr<Service>(std::string_view name)>;

// What every session of a transport is given.
struct SessionConfig {
    std::string banner;
    Lookup lookup;                    // service name -> service
    std::shared_ptr<const Auth> auth; // none: every host is served
    // Called once, when the host has proven itself (at once without auth).
    std::function<void()> authenticated = {};
};

class Session {
  public:
    Session(Reader reader, Fd writer, SessionConfig config);
    ~Session();

    // Runs the message loop until the transport fails or a bad header
    // arrives; the error says which (it never ends otherwise).
    Result<> run();
    // Handles one message; an error ends the session.
    Result<> handle(AdbMessage msg);

  private:
    using Entry = StreamEntry;
    void close_all();
    void close_stream(std::map<std::uint32_t, Entry>::iterator it);
    Result<> open(const AdbMessage& msg);
    Result<> connected();
    Result<> authenticate(const AdbMessage& msg);
    Result<> send_token();

    Reader reader_;
    std::shared_ptr<SharedWriter> writer_;
    SessionConfig config_;
    std::map<std::uint32_t, Entry> streams_;
    std::uint32_t max_payload_ = max_payload_limit;
    std::shared_ptr<Link> link_;
    bool open_;                                         // past authentication
    std::optional<std::array<std::uint8_t, 20>> token_; // the one a signature may answer
    // Counted over the whole connection: a new CNXN does not reset them.
    unsigned key_offers_ = 0;
    unsigned bad_signatures_ = 0;
};

} // namespace debugd

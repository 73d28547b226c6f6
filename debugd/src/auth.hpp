// Host authentication: the host signs a random token with its RSA key, and the
// daemon accepts it when the key is in the authorized keys file.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "system.hpp"

namespace debugd {

namespace auth_type {
constexpr std::uint32_t token = 1;
constexpr std::uint32_t signature = 2;
constexpr std::uint32_t public_key = 3;
} // namespace auth_type

constexpr std::size_t token_size = 20;
using Token = std::array<std::uint8_t, token_size>;

// What the host client makes; a key with any other exponent is refused (a
// tiny one turns a padded digest into its own signature).
constexpr std::uint32_t key_exponent = 65537;
// Key offers one session may make; a host offers the one key it signed with.
constexpr unsigned max_key_offers = 3;
// Bad signatures a session may send before it is closed: a host tries each of
// its keys once, a guesser far more.
constexpr unsigned max_bad_signatures = 10;
// Characters of a host's comment shown in the log and kept in the pending file.
constexpr std::size_t comment_limit = 200;
// New keys noted in a minute, over all sessions: a host that reconnects to
// offer key after key must not flood the log nor rewrite the pending file
// without end. The first one past it in a minute is said once.
constexpr unsigned key_notes_per_minute = 30;
// Keys offered by unknown hosts wait in the pending file; a host that offers
// key after key must not fill the disk. A full file drops its oldest keys, so
// a real new host is always recorded.
constexpr std::size_t pending_limit = 256 * 1024;

// One host key as written in the host's adbkey.pub: base64 of the key
// structure, then a comment.
struct PublicKey {
    std::vector<std::uint8_t> blob; // the decoded key structure
    std::string encoded;            // its base64 text
    std::string comment;            // escaped and cut, safe to show on one line
    std::shared_ptr<void> pkey;     // EVP_PKEY
};

struct KeyList {
    std::vector<PublicKey> keys;
    std::vector<std::size_t> bad_lines; // 1-based numbers of lines that hold text but no key
};

// Standard alphabet; the "=" padding may be left out.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);
std::optional<PublicKey> parse_key_line(std::string_view line);
// Every line that parses; a UTF-8 byte order mark at the start is skipped.
KeyList parse_key_list(std::string_view text);
std::vector<PublicKey> parse_keys(std::string_view text);
// A PKCS#1 v1.5 signature over the token taken as a SHA-1 digest.
bool verify(const PublicKey& key, std::span<const std::uint8_t> token,
            std::span<const std::uint8_t> signature);
// "SHA256:" and the unpadded base64 of the key structure's digest.
std::string fingerprint(const PublicKey& key);
// Outside text made fit for one quoted log line: quotes, backslashes, control,
// format (bidi and the like) and separator characters escaped, and cut to
// `limit` characters.
std::string escape_comment(std::string_view text, std::size_t limit = comment_limit);

class Auth {
  public:
    // Reads the keys file at once, and says so when it cannot.
    explicit Auth(std::string keys_path, unsigned notes_per_minute = key_notes_per_minute);

    // Fresh random bytes; none if the system has no randomness to give.
    static std::optional<Token> token();
    // Reads the keys file anew when it has changed, so approving a host
    // needs no restart.
    bool verify(std::span<const std::uint8_t> token, std::span<const std::uint8_t> signature) const;
    // A key the host offers after its signatures failed: never trusted, only
    // noted for the device's owner to approve.
    void offer(std::span<const std::uint8_t> payload) const;

    const std::string& pending_path() const { return pending_; }

  private:
    // What tells a changed keys file from the one read last.
    struct Stamp {
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = -1;
        timespec mtime{}, ctime{};
        bool operator==(const Stamp&) const;
    };
    std::shared_ptr<const std::vector<PublicKey>> keys() const;

    std::string keys_;
    std::string pending_;
    mutable std::mutex lock_; // sessions run on threads of their own
    mutable std::shared_ptr<const std::vector<PublicKey>> cache_;
    mutable std::optional<Stamp> stamp_;
    mutable bool trusted_ = false; // the stamp tells every later change
    mutable std::string problem_;  // the last one reported, so it is said once
    mutable std::mutex pending_lock_;
    unsigned notes_per_minute_;
    mutable std::chrono::steady_clock::time_point minute_{};
    mutable unsigned notes_ = 0; // new keys noted since minute_
};

} // namespace debugd

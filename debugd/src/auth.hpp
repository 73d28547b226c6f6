// Host authentication: the host signs a random token with its RSA key, and the
// daemon accepts it when the key is in the authorized keys file.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace debugd {

namespace auth_type {
constexpr std::uint32_t token = 1;
constexpr std::uint32_t signature = 2;
constexpr std::uint32_t public_key = 3;
} // namespace auth_type

constexpr std::size_t token_size = 20;
using Token = std::array<std::uint8_t, token_size>;

// One host key as written in the host's adbkey.pub: base64 of the key
// structure, then a comment.
struct PublicKey {
    std::vector<std::uint8_t> blob; // the decoded key structure
    std::string encoded;            // its base64 text
    std::string comment;
    std::shared_ptr<void> pkey;     // EVP_PKEY
};

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);
std::optional<PublicKey> parse_key_line(std::string_view line);
// Every line that parses; the others are skipped.
std::vector<PublicKey> parse_keys(std::string_view text);
// A PKCS#1 v1.5 signature over the token taken as a SHA-1 digest.
bool verify(const PublicKey& key, std::span<const std::uint8_t> token,
            std::span<const std::uint8_t> signature);
// "SHA256:" and the unpadded base64 of the key structure's digest.
std::string fingerprint(const PublicKey& key);

class Auth {
public:
    explicit Auth(std::string keys_path);

    // Fresh random bytes; none if the system has no randomness to give.
    static std::optional<Token> token();
    // Reads the keys file anew, so approving a host needs no restart.
    bool verify(std::span<const std::uint8_t> token, std::span<const std::uint8_t> signature) const;
    // A key the host offers after its signatures failed: never trusted, only
    // noted for the device's owner to approve.
    void offer(std::span<const std::uint8_t> payload) const;

    const std::string& keys_path() const { return keys_; }
    const std::string& pending_path() const { return pending_; }

private:
    std::string keys_;
    std::string pending_;
};

} // namespace debugd

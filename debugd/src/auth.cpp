#include "auth.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <format>
#include <mutex>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "devconf.hpp"
#include "session.hpp"

namespace debugd {

namespace {

constexpr std::size_t modulus_words = 64;
constexpr std::size_t key_blob_size = 4 + 4 + modulus_words * 4 * 2 + 4; // 524
// Keys offered by unknown hosts wait here; a host that offers key after key
// must not fill the disk.
constexpr off_t pending_limit = 256 * 1024;

template <class T, void (*F)(T*)> struct Deleter {
    void operator()(T* p) const { F(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using BldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;


std::string_view trim(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

std::optional<std::string> read_file(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, std::size_t(n));
    }
    return text;
}

// A comment goes into a log line and a keys file: keep it on one line.
std::string printable(std::string_view s) {
    std::string out = utf8_lossy(s);
    for (char& c : out)
        if (std::uint8_t(c) < 0x20 || c == 0x7F) c = '?';
    return out;
}

std::string base64_encode(std::span<const std::uint8_t> data) {
    static constexpr char digits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        std::uint32_t v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
        for (int k = 18; k >= 0; k -= 6) out += digits[(v >> k) & 63];
    }
    if (std::size_t rest = data.size() - i) {
        std::uint32_t v = data[i] << 16 | (rest == 2 ? data[i + 1] << 8 : 0);
        out += digits[(v >> 18) & 63];
        out += digits[(v >> 12) & 63];
        if (rest == 2) out += digits[(v >> 6) & 63];
    }
    return out;
}

} // namespace

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    if (text.size() % 4) return std::nullopt;
    std::size_t pad = 0;
    while (pad < 2 && text.size() > pad && text[text.size() - 1 - pad] == '=') ++pad;
    std::vector<std::uint8_t> out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < text.size() - pad; ++i) {
        int v = value(text[i]);
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | std::uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(std::uint8_t(acc >> bits));
        }
    }
    return out;
}

std::optional<PublicKey> parse_key_line(std::string_view line) {
    line = trim(line);
    std::size_t space = line.find_first_of(" \t");
    std::string_view encoded = line.substr(0, space);
    std::string_view comment = space == line.npos ? "" : trim(line.substr(space));
    auto blob = base64_decode(encoded);
    if (!blob || blob->size() != key_blob_size || get_le32(blob->data()) != modulus_words)
        return std::nullopt;

    // Words are little-endian and least significant first: the modulus is
    // one little-endian number.
    BnPtr n(BN_lebin2bn(blob->data() + 8, int(modulus_words * 4), nullptr));
    BnPtr e(BN_new());
    if (!n || !e || !BN_set_word(e.get(), get_le32(blob->data() + key_blob_size - 4)) ||
        BN_num_bits(n.get()) < 2048 - 8 || !BN_is_odd(n.get()) || BN_is_zero(e.get()))
        return std::nullopt;

    BldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()))
        return std::nullopt;
    ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* pkey = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
        return std::nullopt;

    return PublicKey{std::move(*blob), std::string(encoded), printable(comment),
                     std::shared_ptr<void>(pkey, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); })};
}

std::vector<PublicKey> parse_keys(std::string_view text) {
    std::vector<PublicKey> keys;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        if (auto key = parse_key_line(text.substr(0, nl))) keys.push_back(std::move(*key));
        if (nl == text.npos) break;
        text.remove_prefix(nl + 1);
    }
    return keys;
}

bool verify(const PublicKey& key, std::span<const std::uint8_t> token,
            std::span<const std::uint8_t> signature) {
    if (token.size() != token_size || signature.empty()) return false;
    CtxPtr ctx(EVP_PKEY_CTX_new(static_cast<EVP_PKEY*>(key.pkey.get()), nullptr));
    return ctx && EVP_PKEY_verify_init(ctx.get()) > 0 &&
           EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) > 0 &&
           EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) > 0 &&
           EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), token.data(), token.size()) == 1;
}

std::string fingerprint(const PublicKey& key) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(key.blob.data(), key.blob.size(), digest, &size, EVP_sha256(), nullptr);
    return "SHA256:" + base64_encode(std::span(digest, size));
}

Auth::Auth(std::string keys_path) : keys_(std::move(keys_path)), pending_(keys_ + ".pending") {}

std::optional<Token> Auth::token() {
    Token t{};
    std::size_t got = 0;
    while (got < t.size()) {
        ssize_t n = ::getrandom(t.data() + got, t.size() - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        got += std::size_t(n);
    }
    return t;
}

bool Auth::verify(std::span<const std::uint8_t> token, std::span<const std::uint8_t> signature) const {
    auto text = read_file(keys_);
    if (!text) return false;
    for (const PublicKey& key : parse_keys(*text))
        if (debugd::verify(key, token, signature)) return true;
    return false;
}

void Auth::offer(std::span<const std::uint8_t> payload) const {
    auto key = parse_key_line(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
    if (!key) return;
    static std::mutex lock; // sessions run on threads of their own
    std::lock_guard guard(lock);
    auto known = [&](const std::string& path) {
        auto text = read_file(path);
        if (!text) return false;
        for (const PublicKey& k : parse_keys(*text))
            if (k.blob == key->blob) return true;
        return false;
    };
    if (known(keys_) || known(pending_)) return;

    std::string line = key->encoded + (key->comment.empty() ? "" : " " + key->comment) + "\n";
    Fd fd(::open(pending_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    struct stat st{};
    std::string where;
    if (!fd)
        where = std::format("; {}: {}", pending_, devconf::os_error(errno));
    else if (::fstat(fd.get(), &st) == 0 && st.st_size >= pending_limit)
        where = std::format("; {} is full", pending_);
    else if (auto r = write_all(fd.get(), line); !r)
        where = std::format("; {}: {}", pending_, r.error());
    std::string name = key->comment.empty() ? "(no comment)" : key->comment;
    std::fprintf(stderr, "debugd: unknown host key \"%s\" (%s); to allow it, add its line from %s to %s%s\n",
                 name.c_str(), fingerprint(*key).c_str(), pending_.c_str(), keys_.c_str(), where.c_str());
}

} // namespace debugd

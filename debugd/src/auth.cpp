#include "auth.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <format>
#include <sys/random.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "system.hpp"
#include "wire.hpp"
#include <text.hpp>

namespace debugd {

namespace {

constexpr std::size_t modulus_words = 64;
constexpr std::size_t key_blob_size = 4 + 4 + modulus_words * 4 * 2 + 4; // 524

template <class T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using BldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;

std::string_view trim(std::string_view s) {
    using namespace std::string_view_literals;
    return tamsel::trim_of(s, " \t\r\n\0"sv);
}

// The key text of a line and its comment.
std::pair<std::string_view, std::string_view> split_line(std::string_view line) {
    line = trim(line);
    std::size_t space = line.find_first_of(" \t");
    if (space == line.npos) return {line, {}};
    return {line.substr(0, space), trim(line.substr(space))};
}

std::string base64_encode(std::span<const std::uint8_t> data, bool pad) {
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
        if (pad) out.append(3 - rest, '=');
    }
    return out;
}

// Unicode's format characters (general category Cf): invisible, and some
// of them reorder the text around them.
bool format_char(char32_t c) {
    static constexpr std::pair<char32_t, char32_t> ranges[] = {
        {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
        {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
        {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
        {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
        {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
        {0xE0020, 0xE007F},
    };
    for (auto [lo, hi] : ranges)
        if (c >= lo && c <= hi) return true;
    return false;
}

// The code point at s[i] of valid UTF-8, and its length.
std::pair<char32_t, std::size_t> decode_utf8(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return char32_t(std::uint8_t(s[i + k])); };
    if (b(0) < 0x80) return {b(0), 1};
    if (b(0) < 0xE0) return {(b(0) & 0x1F) << 6 | (b(1) & 0x3F), 2};
    if (b(0) < 0xF0) return {(b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F), 3};
    return {(b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F), 4};
}

} // namespace

std::string escape_comment(std::string_view text, std::size_t limit) {
    std::string valid = utf8_lossy(text);
    std::string out;
    std::size_t shown = 0;
    for (std::size_t i = 0; i < valid.size();) {
        auto [c, n] = decode_utf8(valid, i);
        std::string piece;
        if (c == '"' || c == '\\')
            piece = {'\\', char(c)};
        else if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
                 format_char(c))
            piece = std::format("\\u{{{:x}}}", std::uint32_t(c));
        else
            piece = valid.substr(i, n);
        std::size_t width = n == 1 || piece.size() != n ? piece.size() : 1;
        if (shown + width > limit) {
            out += "...";
            break;
        }
        out += piece;
        shown += width;
        i += n;
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::size_t pad = 0;
    while (pad < 2 && text.size() > pad && text[text.size() - 1 - pad] == '=') ++pad;
    // Padded to whole groups of four, or not padded at all.
    if (pad ? text.size() % 4 != 0 : text.size() % 4 == 1) return std::nullopt;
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
    auto [encoded, comment] = split_line(line);
    auto blob = base64_decode(encoded);
    if (!blob || blob->size() != key_blob_size || get_le32(blob->data()) != modulus_words ||
        get_le32(blob->data() + key_blob_size - 4) != key_exponent)
        return std::nullopt;

    // Words are little-endian and least significant first: the modulus is
    // one little-endian number.
    BnPtr n(BN_lebin2bn(blob->data() + 8, int(modulus_words * 4), nullptr));
    BnPtr e(BN_new());
    if (!n || !e || !BN_set_word(e.get(), key_exponent) || BN_num_bits(n.get()) < 2048 - 8 ||
        !BN_is_odd(n.get()))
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

    std::string canonical = base64_encode(*blob, true);
    return PublicKey{
        std::move(*blob), std::move(canonical), escape_comment(comment),
        std::shared_ptr<void>(pkey, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); })};
}

KeyList parse_key_list(std::string_view text) {
    KeyList list;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    for (std::size_t number = 1; !text.empty(); ++number) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (auto key = parse_key_line(line))
            list.keys.push_back(std::move(*key));
        else if (!trim(line).empty())
            list.bad_lines.push_back(number);
        if (nl == text.npos) break;
        text.remove_prefix(nl + 1);
    }
    return list;
}

std::vector<PublicKey> parse_keys(std::string_view text) {
    return parse_key_list(text).keys;
}

bool verify(const PublicKey& key, std::span<const std::uint8_t> token,
            std::span<const std::uint8_t> signature) {
    if (token.size() != token_size || signature.empty()) return false;
    CtxPtr ctx(EVP_PKEY_CTX_new(static_cast<EVP_PKEY*>(key.pkey.get()), nullptr));
    return ctx && EVP_PKEY_verify_init(ctx.get()) > 0 &&
           EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) > 0 &&
           EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) > 0 &&
           EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), token.data(),
                           token.size()) == 1;
}

std::string fingerprint(const PublicKey& key) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(key.blob.data(), key.blob.size(), digest, &size, EVP_sha256(), nullptr);
    return "SHA256:" + base64_encode(std::span(digest, size), false);
}

bool Auth::Stamp::operator==(const Stamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
}

Auth::Auth(std::string keys_path, unsigned notes_per_minute)
    : keys_(std::move(keys_path)), pending_(keys_ + ".pending"),
      notes_per_minute_(notes_per_minute) {
    (void)keys();
}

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

std::shared_ptr<const std::vector<PublicKey>> Auth::keys() const {
    std::lock_guard guard(lock_);
    struct stat st{};
    auto stamp_of = [](const struct stat& s) {
        return Stamp{s.st_dev, s.st_ino, s.st_size, s.st_mtim, s.st_ctim};
    };
    std::string problem;
    if (::stat(keys_.c_str(), &st) != 0) {
        problem = tamsel::os_error(errno);
        cache_.reset();
        stamp_.reset();
    } else if (!cache_ || !trusted_ || !stamp_ || !(*stamp_ == stamp_of(st))) {
        auto read_at = std::chrono::system_clock::now();
        auto text = sys::read_regular_file(keys_, &st);
        if (!text) {
            problem = text.error();
            cache_.reset();
            stamp_.reset();
        } else {
            KeyList list = parse_key_list(*text);
            Stamp stamp = stamp_of(st);
            if (!list.bad_lines.empty() && !(stamp_ && *stamp_ == stamp)) {
                std::string more =
                    list.bad_lines.size() == 1
                        ? ""
                        : std::format(" (and {} more lines)", list.bad_lines.size() - 1);
                std::fprintf(stderr, "debugd: keys file %s: line %zu holds no usable host key%s\n",
                             keys_.c_str(), list.bad_lines.front(), more.c_str());
            }
            cache_ = std::make_shared<const std::vector<PublicKey>>(std::move(list.keys));
            stamp_ = stamp;
            // A change within the clock's step after this read would leave the
            // stamp as it is: a file that fresh is read again next time.
            auto modified = std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::seconds(st.st_mtim.tv_sec) +
                    std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
            trusted_ = read_at - modified > std::chrono::seconds(1);
        }
    }
    if (problem != problem_) {
        if (!problem.empty())
            std::fprintf(stderr,
                         "debugd: keys file %s: %s; no host is let in until it can be read\n",
                         keys_.c_str(), problem.c_str());
        problem_ = problem;
    }
    return cache_ ? cache_ : std::make_shared<const std::vector<PublicKey>>();
}

bool Auth::verify(std::span<const std::uint8_t> token,
                  std::span<const std::uint8_t> signature) const {
    auto known = keys();
    for (const PublicKey& key : *known)
        if (debugd::verify(key, token, signature)) return true;
    return false;
}

void Auth::offer(std::span<const std::uint8_t> payload) const {
    auto key = parse_key_line(
        std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
    if (!key) return;
    auto known = keys();
    for (const PublicKey& k : *known)
        if (k.blob == key->blob) return;

    std::lock_guard guard(pending_lock_);
    auto text = sys::read_regular_file(pending_);
    if (text)
        for (std::string_view rest = *text; !rest.empty();) {
            std::size_t nl = rest.find('\n');
            if (base64_decode(split_line(rest.substr(0, nl)).first) == key->blob) return;
            rest.remove_prefix(nl == rest.npos ? rest.size() : nl + 1);
        }
    auto now = std::chrono::steady_clock::now();
    if (notes_ == 0 || now - minute_ >= std::chrono::minutes(1)) {
        minute_ = now;
        notes_ = 0;
    }
    if (notes_ >= notes_per_minute_) {
        if (notes_ == notes_per_minute_)
            std::fprintf(stderr,
                         "debugd: more than %u new host keys offered in a minute; the others "
                         "of this minute are not noted\n",
                         notes_per_minute_);
        notes_ = notes_per_minute_ + 1;
        return;
    }
    ++notes_;
    std::string where;
    if (!text && text.error() != tamsel::os_error(ENOENT)) {
        where = std::format("; {}: {}", pending_, text.error());
    } else {
        std::string content = text.value_or("");
        if (!content.empty() && content.back() != '\n') content += '\n';
        std::string line = key->encoded + (key->comment.empty() ? "" : " " + key->comment) + "\n";
        std::size_t dropped = 0, cut = 0;
        while (content.size() - cut + line.size() > pending_limit && cut < content.size()) {
            std::size_t nl = content.find('\n', cut);
            cut = nl == content.npos ? content.size() : nl + 1;
            ++dropped;
        }
        content = content.substr(cut) + line;
        // Written aside and renamed over the old file, so an owner reading it
        // never sees half a rewrite.
        std::string fresh = pending_ + ".new";
        ::unlink(fresh.c_str());
        auto fd = sys::open(fresh, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
        Result<> written = fd ? write_all(fd->get(), content) : std::unexpected(fd.error());
        if (written && ::rename(fresh.c_str(), pending_.c_str()) != 0) written = os_failure(errno);
        if (!written) {
            ::unlink(fresh.c_str());
            where = std::format("; {}: {}", pending_, written.error());
        } else if (dropped) {
            where =
                std::format("; {} was full, its {} oldest lines were dropped", pending_, dropped);
        }
    }
    std::string name = key->comment.empty() ? "(no comment)" : key->comment;
    std::fprintf(
        stderr, "debugd: unknown host key \"%s\" (%s); to allow it, add its line from %s to %s%s\n",
        name.c_str(), fingerprint(*key).c_str(), pending_.c_str(), keys_.c_str(), where.c_str());
}

} // namespace debugd

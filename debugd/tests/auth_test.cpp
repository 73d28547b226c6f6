#include "host.hpp"

#include <fstream>
#include <random>
#include <sys/stat.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "auth.hpp"

using namespace debugd;
using namespace debugd::test;

namespace {

// A host key pair, with its public half in the host client's text format.
struct HostKey {
    std::shared_ptr<EVP_PKEY> pkey;
    std::string line;

    explicit HostKey(std::string comment = "dev@laptop") {
        pkey.reset(EVP_RSA_gen(2048), EVP_PKEY_free);
        BIGNUM *n = nullptr, *e = nullptr;
        EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_N, &n);
        EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_E, &e);
        BN_CTX* ctx = BN_CTX_new();
        // n0inv = -1/n mod 2^32, rr = 2^4096 mod n
        BIGNUM *r32 = BN_new(), *n0 = BN_new(), *rr = BN_new();
        BN_set_bit(r32, 32);
        BN_mod(n0, n, r32, ctx);
        BN_mod_inverse(n0, n0, r32, ctx);
        BN_sub(n0, r32, n0);
        BN_set_bit(rr, 4096);
        BN_mod(rr, rr, n, ctx);
        std::string blob = le32(64) + le32(std::uint32_t(BN_get_word(n0)));
        std::string words(256, '\0');
        BN_bn2lebinpad(n, reinterpret_cast<unsigned char*>(words.data()), 256);
        blob += words;
        BN_bn2lebinpad(rr, reinterpret_cast<unsigned char*>(words.data()), 256);
        blob += words + le32(std::uint32_t(BN_get_word(e)));
        std::string b64(4 * ((blob.size() + 2) / 3) + 1, '\0');
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                        reinterpret_cast<const unsigned char*>(blob.data()), int(blob.size()));
        b64.pop_back();
        line = b64 + " " + comment;
        for (BIGNUM* b : {n, e, r32, n0, rr}) BN_free(b);
        BN_CTX_free(ctx);
    }

    // What the host sends for a token: the token signed as a SHA-1 digest.
    Bytes sign(std::span<const std::uint8_t> token) const {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey.get(), nullptr);
        EVP_PKEY_sign_init(ctx);
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
        EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1());
        std::size_t size = 0;
        EVP_PKEY_sign(ctx, nullptr, &size, token.data(), token.size());
        Bytes sig(size);
        EVP_PKEY_sign(ctx, sig.data(), &size, token.data(), token.size());
        EVP_PKEY_CTX_free(ctx);
        sig.resize(size);
        return sig;
    }
};

const HostKey& alice() {
    static HostKey k("alice@host");
    return k;
}
const HostKey& bob() {
    static HostKey k("bob@host");
    return k;
}

// The host client's text form of a key structure.
std::string key_text(const std::string& blob) {
    std::string b64(4 * ((blob.size() + 2) / 3) + 1, '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                    reinterpret_cast<const unsigned char*>(blob.data()), int(blob.size()));
    b64.pop_back();
    return b64;
}

std::string decoded(const std::string& line) {
    auto blob = base64_decode(line.substr(0, line.find(' '))).value();
    return std::string(blob.begin(), blob.end());
}

// A line that parses as a key but belongs to no one: what a hostile host can
// make by the thousand without generating a key pair.
std::string made_up_key(std::mt19937& random, const std::string& comment) {
    std::string words(256, '\0');
    for (char& c : words) c = char(random());
    words[0] |= 1;            // odd
    words[255] |= char(0x80); // full length
    return key_text(le32(64) + le32(1) + words + std::string(256, '\1') + le32(65537)) + " " +
           comment;
}

Bytes offer_payload(const std::string& line) {
    Bytes b = bytes(line);
    b.push_back(0);
    return b;
}

std::size_t lines(const std::string& text) {
    return std::size_t(std::count(text.begin(), text.end(), '\n'));
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}
std::string read_file(const std::string& path) {
    std::ifstream f(path);
    return {std::istreambuf_iterator<char>(f), {}};
}

} // namespace

TEST(Auth, KeysAndSignatures) {
    auto keys = parse_keys("garbage line\n" + alice().line + "\n\n" + alice().line.substr(0, 100) +
                           "\nAAAA comment\n" + bob().line);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].comment, "alice@host");
    EXPECT_EQ(keys[0].blob.size(), 524u);
    EXPECT_TRUE(fingerprint(keys[0]).starts_with("SHA256:"));
    EXPECT_NE(fingerprint(keys[0]), fingerprint(keys[1]));

    Token token = Auth::token().value();
    Token other = Auth::token().value();
    EXPECT_NE(token, other);
    EXPECT_TRUE(verify(keys[0], token, alice().sign(token)));
    EXPECT_FALSE(verify(keys[0], token, alice().sign(other)));
    EXPECT_FALSE(verify(keys[0], token, bob().sign(token)));
    Bytes broken = alice().sign(token);
    broken[10] ^= 1;
    EXPECT_FALSE(verify(keys[0], token, broken));
    EXPECT_FALSE(verify(keys[0], token, {}));
}

TEST(Auth, Handshake) {
    std::string dir = temp_dir();
    std::string keys = dir + "/adb_keys";
    write_file(keys, bob().line + "\n");
    SessionConfig c;
    c.banner = "device::x";
    c.lookup = [](std::string_view) -> std::unique_ptr<Service> {
        struct Hello : Service {
            void run(StreamIo io) override { (void)io.write("hi"); }
        };
        return std::make_unique<Hello>();
    };
    c.auth = std::make_shared<Auth>(keys);
    Host host(std::move(c));

    // Nothing is served before authentication, and no signature counts
    // before a token was sent.
    host.send(cmd::AUTH, auth_type::signature, 0, bob().sign(Token{}));
    host.send(cmd::OPEN, 1, 0, bytes("x"));
    host.send(cmd::WRTE, 1, 1, bytes("x"));
    EXPECT_TRUE(host.quiet());
    host.send(cmd::CNXN, 0x01000000, 4096, bytes("host::"));
    auto t1 = host.expect(cmd::AUTH);
    EXPECT_EQ(t1.first_arg, auth_type::token);
    ASSERT_EQ(t1.data.size(), 20u);
    host.send(cmd::OPEN, 2, 0, bytes("x"));
    EXPECT_TRUE(host.quiet());

    // An unknown key: a new token, then the key is only noted.
    host.send(cmd::AUTH, auth_type::signature, 0, alice().sign(t1.data));
    auto t2 = host.expect(cmd::AUTH);
    EXPECT_EQ(t2.first_arg, auth_type::token);
    EXPECT_NE(t2.data, t1.data);
    Bytes offer = bytes(alice().line);
    offer.push_back(0);
    testing::internal::CaptureStderr();
    host.send(cmd::AUTH, auth_type::public_key, 0, offer);
    host.send(cmd::AUTH, auth_type::public_key, 0, offer);
    EXPECT_TRUE(host.quiet());
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_TRUE(log.starts_with("debugd: ")) << log;
    EXPECT_NE(log.find("alice@host"), std::string::npos) << log;
    EXPECT_NE(log.find(keys), std::string::npos) << log;
    EXPECT_EQ(read_file(keys + ".pending"), alice().line + "\n");
    host.send(cmd::OPEN, 3, 0, bytes("x"));
    EXPECT_TRUE(host.quiet());

    // Approved by moving the line: the keys file is read again.
    write_file(keys, bob().line + "\n" + alice().line + "\n");
    host.send(cmd::AUTH, auth_type::signature, 0, alice().sign(t1.data)); // a stale token
    auto t3 = host.expect(cmd::AUTH);
    host.send(cmd::AUTH, auth_type::signature, 0, alice().sign(t3.data));
    auto cnxn = host.expect(cmd::CNXN);
    EXPECT_EQ(cnxn.first_arg, 0x01000001u);
    EXPECT_EQ(cnxn.second_arg, 0x40000u);
    EXPECT_EQ(str(cnxn.data), std::string("device::x") + '\0');
    Stream s(host, "x");
    EXPECT_EQ(s.local(), 1u);
    EXPECT_EQ(s.read_all(), "hi");

    // A new CNXN starts over.
    host.send(cmd::CNXN, 0x01000000, 4096, bytes("host::"));
    host.expect(cmd::AUTH);
    host.send(cmd::OPEN, 4, 0, bytes("x"));
    EXPECT_TRUE(host.quiet());
}

TEST(Auth, KeyLinesAsWritten) {
    std::string blob = decoded(alice().line);
    auto with_exponent = [&](std::uint32_t e) {
        return key_text(blob.substr(0, blob.size() - 4) + le32(e)) + " x";
    };
    std::string unpadded = alice().line;
    unpadded.erase(unpadded.find('='), unpadded.find(' ') - unpadded.find('='));
    // line -> whether it holds a usable key
    std::pair<std::string, bool> cases[] = {
        {alice().line, true},
        {alice().line + "\r", true},
        {"\t" + alice().line + "  ", true},
        {unpadded, true},
        {with_exponent(65537), true},
        {with_exponent(1), false},
        {with_exponent(3), false},
        {with_exponent(0), false},
        {alice().line.substr(0, 100), false},
        {"AAAA comment", false},
        {"A", false},
        {"A=== x", false},
    };
    for (auto& [line, usable] : cases) EXPECT_EQ(parse_key_line(line).has_value(), usable) << line;
    EXPECT_EQ(parse_key_line(unpadded)->encoded, alice().line.substr(0, alice().line.find(' ')));

    // With e = 1 the padded digest is its own signature.
    Token token = Auth::token().value();
    Bytes forged(256, 0xFF);
    forged[0] = 0;
    forged[1] = 1;
    const std::uint8_t sha1_info[] = {0x00, 0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b,
                                      0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
    std::copy(std::begin(sha1_info), std::end(sha1_info), forged.end() - 36);
    std::copy(token.begin(), token.end(), forged.end() - 20);
    auto weak = parse_key_line(with_exponent(1));
    EXPECT_FALSE(weak && verify(*weak, token, forged));

    // A byte order mark at the start; lines without a key are numbered.
    KeyList list = parse_key_list("\xEF\xBB\xBF" + alice().line + "\njunk\n\n" + with_exponent(3) +
                                  "\r\n\r\n" + unpadded + "\n");
    EXPECT_EQ(list.keys.size(), 2u);
    EXPECT_EQ(list.bad_lines, (std::vector<std::size_t>{2, 4}));
}

TEST(Auth, CommentsAreEscapedAndCut) {
    // comment -> as logged
    std::pair<std::string, std::string> cases[] = {
        {"dev@laptop", "dev@laptop"},
        {"Zoë 日本", "Zoë 日本"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"back\\slash", "back\\\\slash"},
        {"bell\a\x1b[31mred", "bell\\u{7}\\u{1b}[31mred"},
        {"del\x7f and \xc2\x85", "del\\u{7f} and \\u{85}"},
        {"\xe2\x80\xae"
         "evil\xe2\x81\xa6",
         "\\u{202e}evil\\u{2066}"},
        {"zero\xe2\x80\x8bwidth\xef\xbb\xbf", "zero\\u{200b}width\\u{feff}"},
        {"line\xe2\x80\xa8sep", "line\\u{2028}sep"},
        {"tag\xf3\xa0\x80\x81", "tag\\u{e0001}"},
        {"bad \xff byte", "bad \xef\xbf\xbd byte"},
        {std::string(200, 'x'), std::string(200, 'x')},
        {std::string(201, 'x'), std::string(200, 'x') + "..."},
        {std::string(199, 'x') + "\"", std::string(199, 'x') + "..."},
        {std::string(300, 'e') + "\xc3\xa9", std::string(200, 'e') + "..."},
        {std::string(199, 'e') + "\xc3\xa9\xc3\xa9", std::string(199, 'e') + "\xc3\xa9..."},
    };
    for (auto& [comment, shown] : cases) EXPECT_EQ(escape_comment(comment), shown) << comment;

    // A comment cannot forge the rest of its log line, nor make it long.
    std::string dir = temp_dir();
    Auth auth(dir + "/adb_keys");
    std::string key = alice().line.substr(0, alice().line.find(' '));
    testing::internal::CaptureStderr();
    auth.offer(offer_payload(key + " me\" (SHA256:x); to allow it, add \xe2\x80\xae" +
                             std::string(100000, 'y')));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines(log), 1u) << log;
    EXPECT_LT(log.size(), 600u);
    EXPECT_TRUE(log.starts_with(
        "debugd: unknown host key \"me\\\" (SHA256:x); to allow it, add \\u{202e}yyy"))
        << log;
    std::size_t quotes = 0;
    for (std::size_t i = 0; i < log.size(); ++i)
        quotes += log[i] == '"' && (i == 0 || log[i - 1] != '\\');
    EXPECT_EQ(quotes, 2u) << log;
}

TEST(Auth, PendingFileKeepsTheNewestWithinItsBound) {
    std::string dir = temp_dir();
    Auth auth(dir + "/adb_keys", 1000);
    std::mt19937 random(7);
    std::vector<std::string> offered;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 320; ++i) {
        offered.push_back(made_up_key(random, std::to_string(i) + std::string(1000, 'c')));
        auth.offer(offer_payload(offered.back()));
    }
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines(log), 320u);
    std::string pending = read_file(auth.pending_path());
    EXPECT_LE(pending.size(), pending_limit);
    EXPECT_GT(pending.size(), pending_limit - 1000);
    auto kept = parse_key_list(pending);
    EXPECT_TRUE(kept.bad_lines.empty());
    ASSERT_FALSE(kept.keys.empty());
    EXPECT_TRUE(kept.keys.back().comment.starts_with("319cc")) << kept.keys.back().comment;
    EXPECT_EQ(kept.keys.back().blob,
              base64_decode(offered.back().substr(0, offered.back().find(' '))));
    EXPECT_EQ(pending.find(offered.front().substr(0, 700)), std::string::npos);
    EXPECT_NE(log.rfind("was full, its 1 oldest lines were dropped\n"), std::string::npos);

    // Known keys are not noted twice.
    testing::internal::CaptureStderr();
    auth.offer(offer_payload(offered.back()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(read_file(auth.pending_path()), pending);

    // Only so many new keys a minute, over all sessions; the first one past
    // that is said, the others are not.
    std::string busy_dir = temp_dir();
    Auth busy(busy_dir + "/adb_keys");
    testing::internal::CaptureStderr();
    for (unsigned i = 0; i < key_notes_per_minute + 10; ++i)
        busy.offer(offer_payload(made_up_key(random, "k")));
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines(log), key_notes_per_minute + 1) << log;
    EXPECT_TRUE(
        log.ends_with("debugd: more than 30 new host keys offered in a minute; the others of this "
                      "minute are not noted\n"))
        << log;
    EXPECT_EQ(lines(read_file(busy.pending_path())), key_notes_per_minute);

    // Something that is not a file in its place is never waited on.
    std::string fifo_dir = temp_dir();
    ASSERT_EQ(::mkfifo((fifo_dir + "/adb_keys.pending").c_str(), 0644), 0);
    Auth blocked(fifo_dir + "/adb_keys");
    testing::internal::CaptureStderr();
    blocked.offer(offer_payload(alice().line));
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("adb_keys.pending: not a regular file\n"), std::string::npos) << log;
}

TEST(Auth, KeysFileProblemsAreSaidOnce) {
    std::string dir = temp_dir();
    Token token = Auth::token().value();
    auto said = [](auto&& what) {
        testing::internal::CaptureStderr();
        what();
        return testing::internal::GetCapturedStderr();
    };

    std::string missing = dir + "/missing";
    std::optional<Auth> auth;
    EXPECT_EQ(
        said([&] { auth.emplace(missing); }),
        "debugd: keys file " + missing +
            ": No such file or directory (os error 2); no host is let in until it can be read\n");
    EXPECT_EQ(said([&] { EXPECT_FALSE(auth->verify(token, alice().sign(token))); }), "");
    write_file(missing, alice().line + "\n");
    EXPECT_EQ(said([&] { EXPECT_TRUE(auth->verify(token, alice().sign(token))); }), "");

    // A FIFO in its place: refused at once, not waited on.
    std::string fifo = dir + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    EXPECT_EQ(said([&] { auth.emplace(fifo); }),
              "debugd: keys file " + fifo +
                  ": not a regular file; no host is let in until it can be read\n");
    EXPECT_EQ(said([&] { EXPECT_FALSE(auth->verify(token, alice().sign(token))); }), "");

    // Lines that hold no key are named once for each version of the file.
    std::string keys = dir + "/adb_keys";
    write_file(keys, "junk\n" + alice().line + "\nAAAA\n");
    EXPECT_EQ(said([&] { auth.emplace(keys); }),
              "debugd: keys file " + keys +
                  ": line 1 holds no usable host key (and 1 more lines)\n");
    EXPECT_EQ(said([&] { EXPECT_TRUE(auth->verify(token, alice().sign(token))); }), "");

    // A rewrite of the same size right after a read is still seen.
    HostKey carol("carol@host"), dave("dave1@host");
    ASSERT_EQ(carol.line.size(), dave.line.size());
    write_file(keys, carol.line + "\n");
    EXPECT_TRUE(auth->verify(token, carol.sign(token)));
    write_file(keys, dave.line + "\n");
    EXPECT_FALSE(auth->verify(token, carol.sign(token)));
    EXPECT_TRUE(auth->verify(token, dave.sign(token)));
}

TEST(Auth, HostileHost) {
    std::string dir = temp_dir();
    std::string keys = dir + "/adb_keys";
    write_file(keys, bob().line + "\n");
    SessionConfig c;
    c.auth = std::make_shared<Auth>(keys);
    Host host(std::move(c));
    host.send(cmd::CNXN, 0x01000000, 4096, bytes("host::"));
    auto token = host.expect(cmd::AUTH);

    // A few key offers a session, however many it sends.
    std::mt19937 random(11);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 8; ++i)
        host.send(cmd::AUTH, auth_type::public_key, 0, offer_payload(made_up_key(random, "k")));
    // A CNXN starts the handshake over, not the count.
    host.send(cmd::CNXN, 0x01000000, 4096, bytes("host::"));
    token = host.expect(cmd::AUTH);
    host.send(cmd::AUTH, auth_type::public_key, 0, offer_payload(alice().line));
    // Bad signatures get a fresh token each, up to a bound; then the end.
    for (unsigned i = 1; i < max_bad_signatures; ++i) {
        host.send(cmd::AUTH, auth_type::signature, 0, alice().sign(token.data));
        token = host.expect(cmd::AUTH);
        EXPECT_EQ(token.first_arg, auth_type::token);
    }
    host.send(cmd::AUTH, auth_type::signature, 0, alice().sign(token.data));
    EXPECT_EQ(host.ended(), "too many bad signatures");
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines(log), max_key_offers) << log;
    EXPECT_EQ(lines(read_file(keys + ".pending")), max_key_offers);
}

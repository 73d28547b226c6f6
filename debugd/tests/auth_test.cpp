#include "host.hpp"

#include <fstream>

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

void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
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

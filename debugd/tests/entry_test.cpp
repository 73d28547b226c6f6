#include "host.hpp"

#include <fstream>
#include <thread>

#include "entry.hpp"

using namespace debugd;
using namespace debugd::entry;

TEST(Entry, Arguments) {
    // arguments -> usb, tcp port, keys file; none: usage and status 2
    struct Case {
        std::vector<std::string_view> args;
        std::optional<Args> parsed;
    } cases[] = {
        {{}, std::nullopt},
        {{"--usb"}, Args{true, std::nullopt}},
        {{"--usb", "--usb"}, Args{true, std::nullopt}},
        {{"--tcp", "5555"}, Args{false, 5555}},
        {{"--tcp", "+5555"}, Args{false, 5555}},
        {{"--tcp", "0"}, Args{false, 0}},
        {{"--tcp", "65535", "--usb"}, Args{true, 65535}},
        {{"--tcp", "word"}, std::nullopt},
        {{"--tcp"}, std::nullopt},
        {{"--tcp", "65536"}, std::nullopt},
        {{"--tcp", "-1"}, std::nullopt},
        {{"--tcp", ""}, std::nullopt},
        {{"--tcp", "5555", "--tcp", "x"}, std::nullopt}, // the later one wins, and is off
        {{"--usb", "--tcp", "5555", "--tcp", "x"}, Args{true, std::nullopt}},
        {{"--tcp", "x", "--tcp", "7"}, Args{false, 7}},
        {{"--tcp", "--usb"}, std::nullopt}, // "--usb" was taken as the port
        {{"--help"}, std::nullopt},
        {{"--usb", "--USB"}, std::nullopt},
        {{"--usb", "-u"}, std::nullopt},
        {{"--usb", "--keys", "/k"}, Args{true, std::nullopt, "/k"}},
        {{"--usb", "--keys"}, std::nullopt},
        {{"--keys", "/k"}, std::nullopt},
    };
    for (auto& c : cases) {
        std::string shown;
        for (auto a : c.args) shown += std::string(a) + " ";
        EXPECT_EQ(parse_args(c.args), c.parsed) << shown;
    }
    EXPECT_EQ(Args{}.keys, "/etc/tamsel/adb_keys");
}

TEST(Entry, Banner) {
    std::string dir = test::temp_dir();
    // device file -> banner
    std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "device::ro.product.name=tamsel;ro.product.model=tamsel;ro.product.device="
                       "tamsel;features=shell_v2;"},
        {"[device]\nname = \"pine\"\ndescription = \"Pine Phone  Pro\"\n",
         "device::ro.product.name=pine;ro.product.model=Pine_Phone__Pro;ro.product.device=pine;"
         "features=shell_v2;"},
        {"[device]\nname = \"pine\"\ndescription = 3\n",
         "device::ro.product.name=pine;ro.product.model=tamsel;ro.product.device=pine;features="
         "shell_v2;"},
        {"[device]\nname = \"\"\n",
         "device::ro.product.name=;ro.product.model=tamsel;ro.product.device=;features=shell_v2;"},
        {"[other]\nname = \"x\"\n", "device::ro.product.name=tamsel;ro.product.model=tamsel;ro."
                                    "product.device=tamsel;features=shell_v2;"},
        {"this is [not valid\n", "device::ro.product.name=tamsel;ro.product.model=tamsel;ro."
                                 "product.device=tamsel;features=shell_v2;"},
    };
    int n = 0;
    for (auto& [text, banner_text] : cases) {
        std::string path = dir + "/device" + std::to_string(n++) + ".toml";
        if (text) std::ofstream(path) << *text;
        EXPECT_EQ(banner(path), banner_text) << text.value_or("(missing)");
    }
}

TEST(Entry, ConnectionEndsWithItsSession) {
    // A service that keeps the stream's write half until its input ends.
    struct Waits : Service {
        void run(StreamIo io) override {
            std::uint8_t b[16];
            while (io.read(b)) {
            }
        }
    };
    std::signal(SIGPIPE, SIG_IGN); // as in the daemon
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    Fd host(sv[0]);
    SessionConfig c;
    c.lookup = [](std::string_view) { return std::make_unique<Waits>(); };
    std::thread served(serve_connection, Fd(sv[1]), c, nullptr);
    auto send = [&](std::uint32_t command, std::string_view data) {
        Bytes payload = test::bytes(data);
        ASSERT_TRUE(write_all(host.get(), encode_header(command, 1, 0, payload)));
        ASSERT_TRUE(write_all(host.get(), payload));
    };
    send(cmd::OPEN, "x");
    auto bad = encode_header(cmd::WRTE, 0, 0, {});
    bad[20] ^= 1;
    ASSERT_TRUE(write_all(host.get(), bad));
    served.join();
    // The OKAY for the OPEN, then the end, though the service still runs.
    std::uint8_t buf[64];
    std::size_t total = 0;
    for (;;) {
        ssize_t n = ::read(host.get(), buf, sizeof buf);
        ASSERT_GE(n, 0);
        if (n == 0) break;
        total += std::size_t(n);
    }
    EXPECT_EQ(total, header_size);
}

TEST(Entry, HandshakesDropTheOldestAndTheLate) {
    using namespace std::chrono_literals;
    // A connection's far end, and whether the daemon's end was shut down.
    struct Pair {
        Fd near, far;
        Pair() {
            int sv[2];
            EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
            near.reset(sv[0]);
            far.reset(sv[1]);
        }
        bool dropped(int timeout_ms) {
            pollfd p{far.get(), POLLIN, 0};
            if (::poll(&p, 1, timeout_ms) != 1) return false;
            char c;
            return ::read(far.get(), &c, 1) == 0;
        }
    } a, b, c, d;
    Handshakes handshakes(2, 500ms);
    handshakes.add(a.near.get());
    auto waiting_b = handshakes.add(b.near.get());
    handshakes.add(c.near.get());
    EXPECT_TRUE(a.dropped(20000));
    EXPECT_EQ(handshakes.size(), 2u);
    // b proves itself; c does not and its deadline passes, then d's.
    handshakes.remove(waiting_b);
    EXPECT_TRUE(c.dropped(20000));
    handshakes.add(d.near.get());
    EXPECT_TRUE(d.dropped(20000));
    EXPECT_FALSE(b.dropped(0));
    EXPECT_EQ(handshakes.size(), 0u);
}

#include "host.hpp"

#include <atomic>
#include <mutex>
#include <semaphore>
#include <set>

using namespace debugd;
using namespace debugd::test;

namespace {

// Services the tests open by name.
struct Probe {
    std::mutex lock;
    std::vector<std::string> names;         // every name looked up
    std::binary_semaphore start_reading{0}; // "lazy" waits for this
    std::atomic<bool> saw_end{false};
};

class Writes : public Service {
  public:
    explicit Writes(std::size_t n) : n_(n) {}
    void run(StreamIo io) override {
        Bytes data(n_);
        for (std::size_t i = 0; i < n_; ++i) data[i] = std::uint8_t(i * 7);
        (void)io.write(data);
    }
    std::size_t n_;
};

// Echoes host data back until end of input.
class Echo : public Service {
  public:
    explicit Echo(std::shared_ptr<Probe> p) : p_(std::move(p)) {}
    void run(StreamIo io) override {
        std::uint8_t buf[4096];
        while (std::size_t n = io.read(buf))
            if (!io.write(std::span(buf, n))) return;
        p_->saw_end = true;
    }
    std::shared_ptr<Probe> p_;
};

// Reads nothing until told to, then everything.
class Lazy : public Service {
  public:
    explicit Lazy(std::shared_ptr<Probe> p) : p_(std::move(p)) {}
    void run(StreamIo io) override {
        p_->start_reading.acquire();
        std::uint8_t buf[65536];
        while (io.read(buf)) {
        }
        p_->saw_end = true;
    }
    std::shared_ptr<Probe> p_;
};

// Services outlive a test's session: they share the probe.
SessionConfig config(const std::shared_ptr<Probe>& probe, std::string banner = "device::test") {
    SessionConfig c;
    c.banner = std::move(banner);
    c.lookup = [probe](std::string_view name) -> std::unique_ptr<Service> {
        {
            std::lock_guard g(probe->lock);
            probe->names.emplace_back(name);
        }
        if (name.starts_with("write:"))
            return std::make_unique<Writes>(std::stoul(std::string(name.substr(6))));
        if (name == "echo") return std::make_unique<Echo>(probe);
        if (name == "lazy") return std::make_unique<Lazy>(probe);
        return nullptr;
    };
    return c;
}

} // namespace

TEST(Session, HandshakeAndChunkSize) {
    // host max payload -> size of the chunks a stream opened afterwards sends
    struct Case {
        std::optional<std::uint32_t> host;
        std::size_t chunk;
    } cases[] = {{std::nullopt, 262144}, {100, 1024}, {4096, 4096}, {1048576, 262144}};
    for (auto c : cases) {
        auto probe = std::make_shared<Probe>();
        Host host(config(probe, "device::ro.product.name=x;"));
        if (c.host) {
            host.send(cmd::CNXN, 0x01000000, *c.host, bytes("host::\0"));
            auto m = host.expect(cmd::CNXN);
            EXPECT_EQ(m.first_arg, 0x01000001u);
            EXPECT_EQ(m.second_arg, 0x40000u);
            EXPECT_EQ(str(m.data), std::string("device::ro.product.name=x;") + '\0');
        }
        std::uint32_t id = host.open("write:300000", 5);
        std::size_t total = 0;
        while (total < 300000) {
            auto m = host.expect(cmd::WRTE);
            ASSERT_FALSE(m.data.empty());
            EXPECT_EQ(m.data.size(), std::min(c.chunk, 300000 - total));
            total += m.data.size();
            host.send(cmd::OKAY, 5, id);
        }
        host.expect(cmd::CLSE);
    }
}

TEST(Session, LocalIdsAndUnknownServices) {
    auto probe = std::make_shared<Probe>();
    Host host(config(probe));
    host.send(cmd::OPEN, 40, 0, bytes("nothing\0"));
    auto refused = host.expect(cmd::CLSE);
    EXPECT_EQ(refused.first_arg, 0u);
    EXPECT_EQ(refused.second_arg, 40u);
    EXPECT_EQ(host.open("echo", 41), 1u);
    EXPECT_EQ(host.open("echo", 42), 2u);
    // Trailing zeros go, invalid bytes are replaced before the lookup.
    host.send(cmd::OPEN, 43, 0, Bytes{'x', 0xFF, 0, 0, 0});
    host.expect(cmd::CLSE);
    std::lock_guard g(probe->lock);
    EXPECT_EQ(probe->names.back(), "x\xEF\xBF\xBD");
}

TEST(Session, OneWriteInFlight) {
    auto probe = std::make_shared<Probe>();
    Host host(config(probe));
    std::uint32_t id = host.open("write:600000", 9);
    for (std::size_t size : {262144u, 262144u, 75712u}) {
        auto m = host.expect(cmd::WRTE);
        EXPECT_EQ(m.data.size(), size);
        EXPECT_EQ(m.first_arg, id);
        EXPECT_EQ(m.second_arg, 9u);
        EXPECT_TRUE(host.quiet()) << "next chunk sent before its OKAY";
        host.send(cmd::OKAY, 9, id);
    }
    host.expect(cmd::CLSE);
}

TEST(Session, RoutingAndClose) {
    auto probe = std::make_shared<Probe>();
    Host host(config(probe));
    std::uint32_t a = host.open("echo", 1);
    std::uint32_t b = host.open("echo", 2);
    host.send(cmd::WRTE, 2, b, bytes("to b"));
    // An empty WRTE is acknowledged and is not the end of input.
    host.send(cmd::WRTE, 1, a, {});
    host.send(cmd::WRTE, 1, a, bytes("to a"));
    // OKAYs and echoes interleave in any order.
    std::multiset<std::pair<std::uint32_t, std::uint32_t>> okays;
    std::map<std::uint32_t, std::string> got;
    for (int i = 0; i < 5; ++i) {
        auto m = host.recv();
        ASSERT_TRUE(m);
        if (m->command == cmd::OKAY) {
            okays.emplace(m->first_arg, m->second_arg);
            continue;
        }
        ASSERT_EQ(m->command, cmd::WRTE);
        got[m->first_arg] = str(m->data);
        host.send(cmd::OKAY, m->second_arg, m->first_arg);
    }
    EXPECT_EQ(okays,
              (std::multiset<std::pair<std::uint32_t, std::uint32_t>>{{a, 1}, {a, 1}, {b, 2}}));
    EXPECT_EQ(got[a], "to a");
    EXPECT_EQ(got[b], "to b");
    // Unknown ids are ignored.
    host.send(cmd::WRTE, 1, 99, bytes("lost"));
    host.send(cmd::OKAY, 1, 99);
    EXPECT_TRUE(host.quiet());
    // The host closes a: its service sees the end and closes its side.
    host.send(cmd::CLSE, 1, a);
    auto closed = host.expect(cmd::CLSE);
    EXPECT_EQ(closed.first_arg, a);
    EXPECT_EQ(closed.second_arg, 1u);
    // No OKAY for a stream the host has closed.
    host.send(cmd::WRTE, 1, a, bytes("late"));
    EXPECT_TRUE(host.quiet());
}

TEST(Session, ServiceDoneButStreamOpenStillAcknowledged) {
    auto probe = std::make_shared<Probe>();
    Host host(config(probe));
    std::uint32_t id = host.open("write:0", 3);
    host.expect(cmd::CLSE);
    host.send(cmd::WRTE, 3, id, bytes("dropped"));
    host.expect(cmd::OKAY);
}

TEST(Session, SecondCnxnClosesStreams) {
    auto probe = std::make_shared<Probe>();
    Host host(config(probe));
    host.send(cmd::CNXN, 0x01000000, 4096, {});
    host.expect(cmd::CNXN);
    host.open("echo", 1);
    host.send(cmd::CNXN, 0x01000000, 4096, {});
    // The echo's CLSE and the new CNXN, in either order.
    std::set<std::uint32_t> seen;
    for (int i = 0; i < 2; ++i) seen.insert(host.recv()->command);
    EXPECT_EQ(seen, (std::set<std::uint32_t>{cmd::CNXN, cmd::CLSE}));
    EXPECT_TRUE(probe->saw_end);
}

TEST(Session, HostDataIsBounded) {
    auto probe = std::make_shared<Probe>();
    Host host(config(probe));
    std::uint32_t id = host.open("lazy", 1);
    Bytes chunk(262144, 'x');
    // Below the stream's limit every WRTE is acknowledged at once.
    for (int i = 0; i < 3; ++i) {
        host.send(cmd::WRTE, 1, id, chunk);
        host.expect(cmd::OKAY);
    }
    host.send(cmd::WRTE, 1, id, chunk);
    EXPECT_TRUE(host.quiet()) << "acknowledged past the limit";
    probe->start_reading.release();
    auto ok = host.expect(cmd::OKAY);
    EXPECT_EQ(ok.first_arg, id);
    EXPECT_EQ(ok.second_arg, 1u);
    host.send(cmd::CLSE, 1, id);
    host.expect(cmd::CLSE);
    EXPECT_TRUE(probe->saw_end);

    // A host that writes on without its OKAY loses the stream, not memory.
    auto probe2 = std::make_shared<Probe>();
    Host rude(config(probe2));
    id = rude.open("lazy", 2);
    for (int i = 0; i < 4; ++i) {
        rude.send(cmd::WRTE, 2, id, chunk);
        if (i < 3) rude.expect(cmd::OKAY);
    }
    for (int i = 0; i < 8; ++i) rude.send(cmd::WRTE, 2, id, chunk);
    probe2->start_reading.release();
    auto closed = rude.expect(cmd::CLSE);
    EXPECT_EQ(closed.first_arg, id);
    EXPECT_TRUE(rude.quiet());
}

TEST(Session, WriteAfterCloseFails) {
    // A service whose stream the host closed while it waits for an OKAY.
    auto result = std::make_shared<std::promise<std::string>>();
    auto error = result->get_future();
    class Blocked : public Service {
      public:
        explicit Blocked(std::shared_ptr<std::promise<std::string>> r) : r_(std::move(r)) {}
        void run(StreamIo io) override {
            auto w = io.write("hello");
            r_->set_value(w ? "" : w.error());
        }
        std::shared_ptr<std::promise<std::string>> r_;
    };
    SessionConfig c;
    c.lookup = [result](std::string_view) { return std::make_unique<Blocked>(result); };
    Host host(std::move(c));
    std::uint32_t id = host.open("x", 1);
    host.expect(cmd::WRTE);
    host.send(cmd::CLSE, 1, id);
    EXPECT_EQ(error.get(), "stream closed");
}

TEST(Session, NothingIsSentOnceTheSessionHasEnded) {
    // A service still running when its session ends must not write into the
    // transport, which (over USB) goes on to carry the next host's session.
    auto result = std::make_shared<std::promise<std::string>>();
    auto error = result->get_future();
    class Late : public Service {
      public:
        explicit Late(std::shared_ptr<std::promise<std::string>> r) : r_(std::move(r)) {}
        void run(StreamIo io) override {
            std::uint8_t buf[16];
            while (io.read(buf)) {
            }
            auto w = io.write("late");
            r_->set_value(w ? "" : w.error());
        }
        std::shared_ptr<std::promise<std::string>> r_;
    };
    SessionConfig c;
    c.lookup = [result](std::string_view) { return std::make_unique<Late>(result); };
    Host host(std::move(c));
    host.open("late", 1);
    auto bad = encode_header(cmd::CNXN, 0, 0, {});
    bad[23] ^= 0x80;
    host.send_raw(bad); // ends the session; the connection itself stays up
    EXPECT_EQ(host.ended(), "not an adb message");
    EXPECT_EQ(error.get(), "session ended");
    // No WRTE and no CLSE; the connection only ends once the last holder lets go.
    EXPECT_FALSE(host.recv(300).has_value());
}

TEST(Session, EndsOnBadHeaderOrEnd) {
    auto probe = std::make_shared<Probe>();
    {
        Host host(config(probe));
        auto h = encode_header(cmd::CNXN, 0, 0, {});
        h[12] = 0x01, h[14] = 0x04; // 0x40001
        host.send_raw(h);
        EXPECT_EQ(host.ended(), "not an adb message");
    }
    {
        Host host(config(probe));
        auto h = encode_header(cmd::CNXN, 0, 0, {});
        h[23] ^= 0x80;
        host.send_raw(h);
        EXPECT_EQ(host.ended(), "not an adb message");
    }
    {
        // A wrong data_check and unknown commands do not matter.
        Host host(config(probe));
        auto h = encode_header(0x12345678, 0, 0, Bytes{1});
        h[16] = 99;
        host.send_raw(h);
        host.send_raw(Bytes{1});
        host.send(cmd::CNXN, 0, 4096, {});
        host.expect(cmd::CNXN);
        host.send_raw(std::span(h).first(10));
        host.close();
        EXPECT_EQ(host.ended(), "end of input");
    }
}

TEST(Reader, ZeroLengthReadsOnUsb) {
    // A datagram socket delivers empty packets as reads of 0 bytes, as a bulk
    // endpoint does.
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    Fd host(sv[0]);
    Reader usb{Fd(sv[1]), ZeroRead::skip};
    auto h = encode_header(cmd::WRTE, 1, 2, bytes("abc"));
    ASSERT_EQ(::send(host.get(), h.data(), 10, 0), 10);
    ASSERT_EQ(::send(host.get(), "", 0, 0), 0);
    ASSERT_EQ(::send(host.get(), h.data() + 10, 14, 0), 14);
    ASSERT_EQ(::send(host.get(), "", 0, 0), 0);
    ASSERT_EQ(::send(host.get(), "abc", 3, 0), 3);
    auto m = read_message(usb);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(str(m->data), "abc");

    ASSERT_EQ(::send(host.get(), h.data(), 10, 0), 10);
    ASSERT_EQ(::send(host.get(), "", 0, 0), 0);
    Reader tcp{Fd(::dup(usb.fd.get())), ZeroRead::end};
    EXPECT_FALSE(read_message(tcp));
}

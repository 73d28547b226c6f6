// ADB sessions over the function's bulk endpoints, played by FIFOs at ep1 and
// ep2: a host that lets go of ep1 mid-message makes the daemon read nothing,
// as a zero-length packet does; a host that goes away makes writes fail.
#include "usb.hpp"
#include "usb_capture.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;
using namespace debugd;
using namespace debugd::usb;
using namespace std::literals;

namespace {

// Sends back whatever the host writes, until the host closes the stream.
class Echo : public Service {
  public:
    void run(StreamIo io) override {
        std::array<std::uint8_t, 4096> buf;
        while (std::size_t n = io.read(buf))
            if (!io.write(std::span(buf.data(), n))) return;
    }
};

SessionConfig echo_config() {
    return SessionConfig{
        .banner = "device::ro.product.name=usbtest;",
        .lookup = [](std::string_view name) -> std::unique_ptr<Service> {
            if (name == "echo") return std::make_unique<Echo>();
            return nullptr;
        },
        .auth = nullptr,
    };
}

Bytes bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

struct UsbEndpoints : testing::Test {
    fs::path root;
    Paths paths;
    fs::path ep1, ep2;

    void SetUp() override {
        // A host gone from ep2 is a write error here, not the test's end.
        std::signal(SIGPIPE, SIG_IGN);
        std::string tmpl = (fs::temp_directory_path() / "usb-ep-XXXXXX").string();
        root = ::mkdtemp(tmpl.data());
        paths = {(root / "g1").string(), root.string(), (root / "udc").string()};
        ep1 = root / "ep1";
        ep2 = root / "ep2";
    }
    void TearDown() override { fs::remove_all(root); }

    void fifos() {
        ASSERT_EQ(::mkfifo(ep1.c_str(), 0600), 0);
        ASSERT_EQ(::mkfifo(ep2.c_str(), 0600), 0);
    }
};

// The host's side of the two endpoints.
struct Host {
    fs::path ep1_path;
    Fd out; // into ep1
    Fd in;  // from ep2

    Host(const fs::path& ep1, const fs::path& ep2)
        : ep1_path(ep1), out(::open(ep1.c_str(), O_WRONLY | O_CLOEXEC)),
          in(::open(ep2.c_str(), O_RDONLY | O_CLOEXEC)) {
        EXPECT_TRUE(out && in);
    }

    void write(std::span<const std::uint8_t> data) { ASSERT_TRUE(write_all(out.get(), data)); }

    // Waits until the daemon has taken everything written so far, then lets
    // go of ep1 for a moment: meanwhile each of its reads returns nothing.
    void gap() {
        int queued = 1;
        while (::ioctl(out.get(), FIONREAD, &queued) == 0 && queued > 0) std::this_thread::yield();
        out.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Without a reader the daemon has ended the session.
        out.reset(::open(ep1_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(out) << "the daemon let go of ep1";
        ::fcntl(out.get(), F_SETFL, 0);
    }

    // Writes a message with a gap in its header and one in its payload.
    void send_in_pieces(std::uint32_t command, std::uint32_t a, std::uint32_t b,
                        const Bytes& payload) {
        auto header = encode_header(command, a, b, payload);
        std::span<const std::uint8_t> h = header, p = payload;
        write(h.first(10));
        gap();
        write(h.subspan(10));
        write(p.first(p.size() / 2));
        gap();
        write(p.subspan(p.size() / 2));
    }

    void send(std::uint32_t command, std::uint32_t a, std::uint32_t b, const Bytes& payload = {}) {
        auto header = encode_header(command, a, b, payload);
        write(header);
        if (!payload.empty()) write(payload);
    }

    AdbMessage recv() {
        pollfd p{in.get(), POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0) {
            ADD_FAILURE() << "no message from the daemon";
            return {};
        }
        Reader r{Fd(::dup(in.get())), ZeroRead::end};
        auto m = read_message(r);
        EXPECT_TRUE(m) << m.error();
        return m.value_or(AdbMessage{});
    }

    // Leaves ep2 and sends something that needs an answer: the daemon's write fails.
    void vanish() {
        in.reset();
        send(cmd::OPEN, 9, 0, bytes("nothing here\0"sv));
    }
};

// Runs the endpoint loop for the given number of sessions on its own thread.
struct Loop {
    std::mutex lock;
    std::condition_variable paused;
    int rounds = 0;
    std::thread thread;

    Loop(const Paths& paths, int sessions) {
        thread = std::thread([this, paths, sessions] {
            endpoint_loop(paths, echo_config(), [this, sessions] {
                std::lock_guard g(lock);
                paused.notify_all();
                return ++rounds < sessions;
            });
        });
    }
    ~Loop() { thread.join(); }

    void wait_for_round(int n) {
        std::unique_lock g(lock);
        paused.wait(g, [&] { return rounds >= n; });
    }
};

TEST_F(UsbEndpoints, ZeroLengthReadsInsideMessagesAreSkipped) {
    fifos();
    StderrCapture log;
    {
        Loop loop(paths, 1);
        Host host(ep1, ep2);
        host.send_in_pieces(cmd::CNXN, protocol_version, 4096, bytes("host::\0"sv));
        auto reply = host.recv();
        EXPECT_EQ(reply.command, cmd::CNXN);
        EXPECT_EQ(reply.first_arg, protocol_version);
        EXPECT_EQ(reply.second_arg, max_payload_limit);
        std::string banner(reply.data.begin(), reply.data.end());
        EXPECT_EQ(banner, std::string("device::ro.product.name=usbtest;") + '\0');

        host.send(cmd::OPEN, 7, 0, bytes("echo\0"sv));
        auto okay = host.recv();
        ASSERT_EQ(okay.command, cmd::OKAY);
        EXPECT_EQ(okay.second_arg, 7u);
        const std::uint32_t local = okay.first_arg;

        Bytes data;
        for (int i = 0; i < 3000; ++i) data.push_back(std::uint8_t(i * 7));
        host.send_in_pieces(cmd::WRTE, 7, local, data);
        // The daemon's OKAY for our WRTE and the echo may come in either order.
        Bytes echoed;
        while (echoed.size() < data.size()) {
            auto m = host.recv();
            if (m.command == cmd::OKAY) continue;
            ASSERT_EQ(m.command, cmd::WRTE);
            echoed.insert(echoed.end(), m.data.begin(), m.data.end());
            host.send(cmd::OKAY, 7, local);
        }
        EXPECT_EQ(echoed, data);

        host.send(cmd::CLSE, 7, local);
        host.vanish();
    }
    EXPECT_EQ(log.text(), "debugd: USB: Broken pipe (os error 32)\n");
}

TEST_F(UsbEndpoints, EndpointErrorEndsTheSessionAndTheNextOneServesAgain) {
    fifos();
    StderrCapture log;
    {
        Loop loop(paths, 2);
        for (int session = 0; session < 2; ++session) {
            Host host(ep1, ep2);
            host.send(cmd::CNXN, protocol_version, max_payload_limit, bytes("host::\0"sv));
            EXPECT_EQ(host.recv().command, cmd::CNXN) << "session " << session;
            // An unknown service is refused and the session goes on.
            host.send(cmd::OPEN, 3, 0, bytes("nothing here\0"sv));
            auto refused = host.recv();
            EXPECT_EQ(refused.command, cmd::CLSE);
            EXPECT_EQ(refused.second_arg, 3u);
            host.vanish();
            // The daemon has let go of the endpoints once it pauses.
            loop.wait_for_round(session + 1);
        }
    }
    EXPECT_EQ(log.text(),
              "debugd: USB: Broken pipe (os error 32)\ndebugd: USB: Broken pipe (os error 32)\n");
}

TEST_F(UsbEndpoints, BadHeaderEndsTheSession) {
    fifos();
    StderrCapture log;
    {
        Loop loop(paths, 1);
        Host host(ep1, ep2);
        auto header = encode_header(cmd::CNXN, 0, 0, {});
        header[20] ^= 1;
        host.write(header);
    }
    EXPECT_EQ(log.text(), "debugd: USB: not an adb message\n");
}

TEST_F(UsbEndpoints, EndpointsThatDoNotOpenAreReportedAndRetried) {
    struct Case {
        const char* name;
        bool ep1_there;
        std::string line;
    } cases[] = {
        {"no ep1: its error comes first", false,
         "debugd: USB endpoints: No such file or directory (os error 2)\n"},
        {"ep2 fails", true, "debugd: USB endpoints: Is a directory (os error 21)\n"},
    };
    for (const auto& c : cases) {
        fs::remove_all(ep1);
        fs::remove_all(ep2);
        if (c.ep1_there) std::ofstream(ep1).put('x');
        fs::create_directory(ep2);
        StderrCapture log;
        {
            Loop loop(paths, 2);
        }
        EXPECT_EQ(log.text(), c.line + c.line) << c.name;
    }
}

} // namespace

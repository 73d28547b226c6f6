// A raw ADB host for tests: a Session on one end of a socketpair, run on its
// own thread, and helpers to speak the protocol on the other end.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <future>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "session.hpp"

namespace debugd::test {

inline Bytes bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}
inline std::string str(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

class Host {
  public:
    explicit Host(SessionConfig config) {
        // As in the daemon: a closed peer is a write error.
        std::signal(SIGPIPE, SIG_IGN);
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        fd_.reset(sv[0]);
        Fd dev(sv[1]);
        Fd dev_out(::dup(dev.get()));
        ended_ = std::async(std::launch::async,
                            [r = Reader{std::move(dev), ZeroRead::end}, w = std::move(dev_out),
                             c = std::move(config)]() mutable {
                                Session s(std::move(r), std::move(w), std::move(c));
                                return s.run().error();
                            });
    }
    ~Host() {
        fd_.reset();
        if (ended_.valid()) ended_.wait();
    }

    int fd() const { return fd_.get(); }

    void send_raw(std::span<const std::uint8_t> data) { ASSERT_TRUE(write_all(fd_.get(), data)); }

    void send(std::uint32_t command, std::uint32_t a, std::uint32_t b, const Bytes& data = {}) {
        auto h = encode_header(command, a, b, data);
        send_raw(h);
        if (!data.empty()) send_raw(data);
    }

    // The next message, or none if nothing arrives within the timeout.
    std::optional<AdbMessage> recv(int timeout_ms = 20000) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
        Reader r{Fd(::dup(fd_.get())), ZeroRead::end};
        auto m = read_message(r);
        if (!m) return std::nullopt;
        return *m;
    }

    AdbMessage expect(std::uint32_t command) {
        auto m = recv();
        if (!m) {
            ADD_FAILURE() << "no message";
            return {};
        }
        EXPECT_EQ(m->command, command)
            << "got " << std::string(reinterpret_cast<char*>(&m->command), 4);
        return *m;
    }

    // Nothing arrives for a while (only ever a weak check: it cannot fail wrongly).
    bool quiet(int ms = 200) {
        pollfd p{fd_.get(), POLLIN, 0};
        return ::poll(&p, 1, ms) == 0;
    }

    // OPEN and its OKAY; the local id.
    std::uint32_t open(std::string_view name, std::uint32_t remote) {
        Bytes payload = bytes(name);
        payload.push_back(0);
        send(cmd::OPEN, remote, 0, payload);
        // A stream closed just before may still be answered (the OKAY of its
        // last WRTE can follow its CLSE): the host skips what is not ours.
        for (;;) {
            auto m = recv();
            if (!m) {
                ADD_FAILURE() << "no answer to OPEN";
                return 0;
            }
            if (m->second_arg != remote) continue;
            EXPECT_EQ(m->command, cmd::OKAY)
                << "got " << std::string(reinterpret_cast<char*>(&m->command), 4);
            return m->first_arg;
        }
    }

    // Collects WRTE payloads (acknowledging each) until CLSE.
    std::string read_stream(std::uint32_t local, std::uint32_t remote) {
        std::string out;
        for (;;) {
            auto m = recv();
            if (!m) {
                ADD_FAILURE() << "stream did not end";
                return out;
            }
            if (m->command == cmd::CLSE) return out;
            EXPECT_EQ(m->command, cmd::WRTE);
            EXPECT_EQ(m->first_arg, local);
            EXPECT_EQ(m->second_arg, remote);
            out += str(m->data);
            send(cmd::OKAY, remote, local);
        }
    }

    // The session's ending error, once the daemon side has stopped.
    std::string ended() { return ended_.get(); }
    void close() { fd_.reset(); }

  private:
    Fd fd_;
    std::future<std::string> ended_;
};

// One stream seen from the host: data in both directions with the host's own
// one-WRTE-in-flight rule, whatever order the device's messages come in.
class Stream {
  public:
    // Each stream its own id, as a real host gives them: a late message of
    // the stream before is then never taken for this one's.
    Stream(Host& host, std::string_view name, std::uint32_t remote = next_remote())
        : host_(host), remote_(remote), local_(host.open(name, remote)) {}

    static std::uint32_t next_remote() {
        static std::atomic<std::uint32_t> next{77};
        return next++;
    }

    // Sends bytes as WRTE messages of at most `chunk` bytes.
    void write(std::string_view data, std::size_t chunk = 65536) {
        while (!data.empty()) {
            auto piece = data.substr(0, chunk);
            host_.send(cmd::WRTE, remote_, local_, bytes(piece));
            std::size_t okays = okays_;
            while (okays_ == okays && !closed_)
                if (!pump()) return;
            data.remove_prefix(piece.size());
        }
    }

    // Exactly n bytes of device output, or none if the stream closed first.
    std::optional<std::string> read(std::size_t n) {
        while (buf_.size() < n)
            if (closed_ || !pump()) return std::nullopt;
        std::string out = buf_.substr(0, n);
        buf_.erase(0, n);
        return out;
    }

    // Output up to and including `text`, or none if the stream closed first.
    std::optional<std::string> read_until(std::string_view text) {
        while (buf_.find(text) == std::string::npos)
            if (closed_ || !pump()) {
                ADD_FAILURE() << "output so far: " << buf_;
                return std::nullopt;
            }
        std::size_t end = buf_.find(text) + text.size();
        std::string out = buf_.substr(0, end);
        buf_.erase(0, end);
        return out;
    }

    // Everything until the device closes the stream.
    std::string read_all() {
        while (!closed_ && pump()) {
        }
        EXPECT_TRUE(closed_) << "stream did not close";
        return std::exchange(buf_, {});
    }

    bool closed() {
        while (!closed_ && pump()) {
        }
        return closed_;
    }

    void close() { host_.send(cmd::CLSE, remote_, local_); }
    std::uint32_t local() const { return local_; }

  private:
    bool pump() {
        auto m = host_.recv();
        if (!m) {
            ADD_FAILURE() << "no message from the device";
            return false;
        }
        if (m->second_arg != remote_) return true; // another stream's
        if (m->command == cmd::WRTE) {
            buf_ += str(m->data);
            host_.send(cmd::OKAY, remote_, local_);
        } else if (m->command == cmd::OKAY) {
            ++okays_;
        } else if (m->command == cmd::CLSE) {
            closed_ = true;
        }
        return true;
    }

    Host& host_;
    std::uint32_t remote_;
    std::uint32_t local_;
    std::string buf_;
    std::size_t okays_ = 0;
    bool closed_ = false;
};

// A fresh folder for one test.
inline std::string temp_dir() {
    const char* base = std::getenv("TAMSEL_TEST_TMP");
    std::string templ = std::string(base ? base : "/tmp") + "/debugd-XXXXXX";
    char* made = ::mkdtemp(templ.data());
    EXPECT_NE(made, nullptr);
    return templ;
}

inline std::string le32(std::uint32_t v) {
    std::string s(4, '\0');
    put_le32(reinterpret_cast<std::uint8_t*>(s.data()), v);
    return s;
}

} // namespace debugd::test

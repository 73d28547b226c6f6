// The non-blocking writer and the event channel, against real sockets and a
// real main loop.
#include "channel.hpp"
#include "peer.hpp"

#include <task.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

using namespace herald;

namespace {
struct Pair {
    std::shared_ptr<Peer> peer;
    int other = -1;
    Pair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        peer = Peer::adopt(Fd(fds[0]), true);
        other = fds[1];
    }
    ~Pair() {
        if (peer) peer->close();
        if (other >= 0) close(other);
    }
    // Reads what is there until `want` bytes came, running the main context
    // so the writer's watch can flush.
    std::string drain(std::size_t want) {
        std::string got;
        char buf[65536];
        while (got.size() < want) {
            g_main_context_iteration(nullptr, FALSE);
            ssize_t n = recv(other, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) got.append(buf, std::size_t(n));
            if (n == 0) break;
        }
        return got;
    }
};

std::size_t one(const int&) {
    return 1;
}

void fill_socket_buffer(Peer& peer) {
    std::string chunk(4096, 'f');
    while (peer.backlog() == 0) ASSERT_EQ(peer.put(chunk), Peer::Put::done);
}
} // namespace

TEST(Peer, BacklogKeepsOrderAndFlushesWhenThePeerReads) {
    Pair p;
    std::string sent;
    for (int i = 0; p.peer->backlog() < 100000; ++i) {
        std::string line = "line " + std::to_string(i) + std::string(100, '.') + "\n";
        ASSERT_EQ(p.peer->put(line), Peer::Put::done);
        sent += line;
    }
    EXPECT_EQ(p.drain(sent.size()), sent);
    EXPECT_EQ(p.peer->backlog(), 0u);
}

TEST(Peer, ReplaysRenderAsTheSocketDrainsAndGoFirst) {
    Pair p;
    int rendered = 0;
    constexpr int lines = 2000;
    std::string line(1000, 'r');
    line += '\n';
    p.peer->put("before\n");
    p.peer->replay(
        [&]() -> Line {
            return rendered < lines
                       ? std::make_shared<const std::string>(line + std::to_string(rendered++))
                       : nullptr;
        },
        lines* line.size());
    // Only what the socket took was made; the rest counts as backlog.
    EXPECT_LT(rendered, lines);
    EXPECT_GT(p.peer->backlog(), Peer::backlog_limit);
    EXPECT_EQ(p.peer->put("after\n"), Peer::Put::done);
    std::string want = "before\n";
    for (int i = 0; i < lines; ++i) want += line + std::to_string(i);
    want += "after\n";
    EXPECT_EQ(p.drain(want.size()), want);
    EXPECT_EQ(p.peer->backlog(), 0u);
}

TEST(Peer, APeerFarBehindIsRefusedButOneHugeLineIsNot) {
    Pair p;
    fill_socket_buffer(*p.peer);
    std::string line(Peer::backlog_ceiling / 4, 'b');
    // Over the bound, but not for long yet: still queued.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(p.peer->put(line), Peer::Put::done);
    EXPECT_EQ(p.peer->put(line + line), Peer::Put::stalled);
}

TEST(Peer, OneLineLargerThanTheLimitStillGoesToAnIdlePeer) {
    Pair p;
    std::string big(Peer::backlog_ceiling * 2, 'L');
    EXPECT_EQ(p.peer->put(big), Peer::Put::done);
    EXPECT_EQ(p.drain(big.size()), big);
}

TEST(Peer, HangUpFailsAndCloseWakesTheOtherSide) {
    {
        Pair p;
        close(std::exchange(p.other, -1));
        EXPECT_EQ(p.peer->put("x\n"), Peer::Put::failed);
        EXPECT_TRUE(p.peer->broken());
        EXPECT_EQ(p.peer->put("x\n"), Peer::Put::failed);
    }
    {
        // Our reader thread reads through a handle of its own; close() must
        // still end its blocking read.
        Pair p;
        int reader = dup(p.other);
        std::thread t([&] {
            char c;
            EXPECT_EQ(read(reader, &c, 1), 0);
        });
        p.peer->close();
        // The other side's own handle sees the end too.
        char c;
        EXPECT_EQ(read(p.other, &c, 1), 0);
        shutdown(p.other, SHUT_RDWR);
        t.join();
        close(reader);
    }
}

TEST(Channel, CarriesEveryValueInOrderPerSenderAndEndsWhenSendersGo) {
    constexpr int threads = 4, per_thread = 2000;
    std::vector<int> got;
    bool done = false;
    {
        auto [sender, receiver] = Channel<int>::make(1 << 20, one);
        auto consume = [](Channel<int>::Receiver rx, std::vector<int>& out) -> tamsel::Task<bool> {
            while (auto v = co_await rx.next()) out.push_back(*v);
            co_return true;
        };
        tamsel::spawn(consume(std::move(receiver), got), [&](bool) { done = true; });
        std::vector<std::thread> producers;
        for (int t = 0; t < threads; ++t)
            producers.emplace_back([tx = sender, t] {
                for (int i = 0; i < per_thread; ++i) tx.send(t * per_thread + i);
            });
        for (auto& p : producers) p.join();
    }
    while (!done) g_main_context_iteration(nullptr, TRUE);
    ASSERT_EQ(got.size(), std::size_t(threads * per_thread));
    std::vector<int> last(threads, -1);
    for (int v : got) {
        EXPECT_GT(v % per_thread, last[v / per_thread]);
        last[v / per_thread] = v % per_thread;
    }
}

TEST(Channel, SendersWaitForRoom) {
    constexpr std::size_t capacity = 10;
    constexpr int count = 500;
    std::atomic<int> sent = 0;
    int received = 0, most = 0;
    bool done = false;
    std::thread producer;
    {
        auto [sender, receiver] = Channel<int>::make(capacity, one);
        // The counters go in as arguments: a coroutine lambda's captures
        // do not live in its frame.
        auto consume = [](Channel<int>::Receiver rx, std::atomic<int>& sent_so_far, int& got,
                          int& ahead) -> tamsel::Task<bool> {
            while (auto v = co_await rx.next()) {
                ++got;
                ahead = std::max(ahead, sent_so_far.load() - got);
            }
            co_return true;
        };
        producer = std::thread([tx = sender, &sent] {
            for (int i = 0; i < count; ++i) {
                tx.send(i);
                ++sent;
            }
        });
        tamsel::spawn(consume(std::move(receiver), sent, received, most),
                      [&](bool) { done = true; });
    }
    while (!done) g_main_context_iteration(nullptr, TRUE);
    producer.join();
    EXPECT_EQ(received, count);
    EXPECT_LE(most, int(capacity));
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
    auto [sender, receiver] = Channel<int>::make(1 << 20, one);
    EXPECT_TRUE(sender.send(1));
    {
        auto gone = std::move(receiver);
    }
    EXPECT_FALSE(sender.send(2));
}

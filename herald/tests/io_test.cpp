// The non-blocking writer and the event channel, against real sockets and a
// real main loop.
#include "channel.hpp"
#include "peer.hpp"

#include <task.hpp>

#include <gtest/gtest.h>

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
        peer = Peer::adopt(fds[0]);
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

void fill_socket_buffer(Peer& peer) {
    std::string chunk(4096, 'f');
    while (peer.backlog() == 0) ASSERT_EQ(peer.put(chunk, true), Peer::Put::done);
}
} // namespace

TEST(Peer, BacklogKeepsOrderAndFlushesWhenThePeerReads) {
    Pair p;
    std::string sent;
    for (int i = 0; p.peer->backlog() < 100000; ++i) {
        std::string line = "line " + std::to_string(i) + std::string(100, '.') + "\n";
        ASSERT_EQ(p.peer->put(line, true), Peer::Put::done);
        sent += line;
    }
    EXPECT_EQ(p.drain(sent.size()), sent);
    EXPECT_EQ(p.peer->backlog(), 0u);
}

TEST(Peer, BoundedPutsStopAtTheLimitAndReplaysDoNotCount) {
    Pair p;
    fill_socket_buffer(*p.peer);
    // The live list goes to a new subscriber whatever its size, and the
    // feed after it still has the whole bound.
    std::string replay(Peer::backlog_limit * 3, 'r');
    EXPECT_EQ(p.peer->put(replay, false), Peer::Put::done);
    std::string line(1000, 'b');
    std::size_t taken = 0;
    Peer::Put put;
    while ((put = p.peer->put(line, true)) == Peer::Put::done) taken += line.size();
    EXPECT_EQ(put, Peer::Put::full);
    EXPECT_LE(p.peer->backlog(), replay.size() + Peer::backlog_limit);
    EXPECT_GT(taken + line.size(), Peer::backlog_limit - 4096);
    EXPECT_LE(taken, Peer::backlog_limit);
}

TEST(Peer, OneLineLargerThanTheLimitStillGoesToAnIdlePeer) {
    Pair p;
    std::string big(Peer::backlog_limit * 2, 'L');
    EXPECT_EQ(p.peer->put(big, true), Peer::Put::done);
    EXPECT_EQ(p.drain(big.size()), big);
}

TEST(Peer, HangUpFailsAndCloseWakesTheOtherSide) {
    {
        Pair p;
        close(std::exchange(p.other, -1));
        EXPECT_EQ(p.peer->put("x\n", true), Peer::Put::failed);
        EXPECT_TRUE(p.peer->broken());
        EXPECT_EQ(p.peer->put("x\n", true), Peer::Put::failed);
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
        auto [sender, receiver] = Channel<int>::make();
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

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
    auto [sender, receiver] = Channel<int>::make();
    EXPECT_TRUE(sender.send(1));
    { auto gone = std::move(receiver); }
    EXPECT_FALSE(sender.send(2));
}

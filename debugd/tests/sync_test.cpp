#include "host.hpp"

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "services.hpp"
#include "sync.hpp"

using namespace debugd;
using namespace debugd::test;
namespace fs = std::filesystem;

namespace {

SessionConfig services_config() {
    SessionConfig c;
    c.banner = "device::";
    c.lookup = [](std::string_view name) { return services::lookup(name); };
    return c;
}

std::string request(std::string_view id, std::string_view path) {
    return std::string(id) + le32(std::uint32_t(path.size())) + std::string(path);
}

std::string record(std::string_view id, std::uint32_t word, std::string_view data = {}) {
    return std::string(id) + le32(word) + std::string(data);
}

std::uint32_t word(std::string_view s, std::size_t at) {
    return get_le32(reinterpret_cast<const std::uint8_t*>(s.data()) + at);
}

void write_file(const std::string& path, std::string_view data) {
    std::ofstream(path, std::ios::binary) << data;
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

std::string os_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// A STAT round trip: mode, size, mtime.
std::array<std::uint32_t, 3> stat_of(Stream& s, const std::string& path) {
    s.write(request("STAT", path));
    auto r = s.read(16);
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->substr(0, 4), "STAT");
    return {word(*r, 4), word(*r, 8), word(*r, 12)};
}

// A FAIL or OKAY reply: its text ("" for OKAY).
std::optional<std::string> status(Stream& s) {
    auto head = s.read(8);
    if (!head) return std::nullopt;
    if (head->substr(0, 4) == "OKAY") return "";
    EXPECT_EQ(head->substr(0, 4), "FAIL");
    return s.read(word(*head, 4)).value_or("?");
}

class Sync : public ::testing::Test {
  protected:
    std::string dir = temp_dir();
    Host host{services_config()};
};

} // namespace

TEST_F(Sync, Stat) {
    std::string file = dir + "/f", link = dir + "/l";
    write_file(file, "hello");
    ::chmod(file.c_str(), 0640);
    struct timespec t[2] = {{0, UTIME_OMIT}, {1234567, 0}};
    ::utimensat(AT_FDCWD, file.c_str(), t, 0);
    fs::create_symlink("f", link);
    Stream s(host, "sync:");
    EXPECT_EQ(stat_of(s, file), (std::array<std::uint32_t, 3>{0100640, 5, 1234567}));
    EXPECT_EQ(stat_of(s, link)[0] & 0170000, 0120000u);
    EXPECT_EQ(stat_of(s, dir + "/missing"), (std::array<std::uint32_t, 3>{0, 0, 0}));
}

TEST_F(Sync, List) {
    fs::create_directory(dir + "/empty");
    fs::create_directory(dir + "/full");
    write_file(dir + "/full/one", "1");
    fs::create_directory(dir + "/full/sub");
    Stream s(host, "sync:");
    s.write(request("LIST", dir + "/empty"));
    EXPECT_EQ(s.read(20), "DONE" + std::string(16, '\0'));
    s.write(request("LIST", dir + "/nowhere"));
    EXPECT_EQ(s.read(20), "DONE" + std::string(16, '\0'));

    s.write(request("LIST", dir + "/full/"));
    std::map<std::string, std::uint32_t> seen;
    for (;;) {
        auto head = s.read(4);
        ASSERT_TRUE(head);
        if (*head == "DONE") break;
        ASSERT_EQ(*head, "DENT");
        auto fields = s.read(16);
        ASSERT_TRUE(fields);
        seen[*s.read(word(*fields, 12))] = word(*fields, 0);
    }
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen["one"] & 0170000, 0100000u);
    EXPECT_EQ(seen["sub"] & 0170000, 0040000u);
}

TEST_F(Sync, Recv) {
    write_file(dir + "/empty", "");
    std::string big(65537, 'x');
    big.back() = 'y';
    write_file(dir + "/big", big);
    Stream s(host, "sync:");
    s.write(request("RECV", dir + "/empty"));
    EXPECT_EQ(s.read(8), record("DONE", 0));

    s.write(request("RECV", dir + "/big"));
    EXPECT_EQ(s.read(8), record("DATA", 65536));
    EXPECT_EQ(s.read(65536), big.substr(0, 65536));
    EXPECT_EQ(s.read(9), record("DATA", 1, "y"));
    EXPECT_EQ(s.read(8), record("DONE", 0));

    std::string missing = dir + "/missing";
    s.write(request("RECV", missing));
    EXPECT_EQ(status(s), missing + ": " + os_text(ENOENT));
    // The stream stays usable.
    EXPECT_EQ(stat_of(s, dir + "/empty")[1], 0u);
}

TEST_F(Sync, RecvFillsEveryWrite) {
    // chunk size -> how a 1 MiB + 5 file's records travel
    for (std::uint32_t chunk : {0x40000u, 4096u}) {
        Host h(services_config());
        h.send(cmd::CNXN, protocol_version, chunk, bytes("host::\0"));
        h.expect(cmd::CNXN);
        std::string data(1048581, '\0');
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 % 253);
        write_file(dir + "/f", data);
        std::uint32_t local = h.open("sync:", 9);
        h.send(cmd::WRTE, 9, local, bytes(request("RECV", dir + "/f")));
        // The request's OKAY and the first records' WRTE may come in either
        // order: the service starts as soon as it has the request.
        std::optional<AdbMessage> early;
        for (;;) {
            auto m = h.recv();
            ASSERT_TRUE(m) << "no answer to the request";
            if (m->command == cmd::OKAY) break;
            ASSERT_EQ(m->command, cmd::WRTE);
            ASSERT_FALSE(early) << "a second WRTE before the first was acknowledged";
            early = *m;
        }
        std::string got;
        std::vector<std::size_t> sizes;
        while (!got.ends_with(record("DONE", 0))) {
            AdbMessage m = early ? *std::exchange(early, std::nullopt) : h.expect(cmd::WRTE);
            ASSERT_FALSE(m.data.empty());
            sizes.push_back(m.data.size());
            got += str(m.data);
            // Still one WRTE in flight, though the next two are made
            // meanwhile.
            if (sizes.size() <= 3) {
                EXPECT_TRUE(h.quiet(100));
            }
            h.send(cmd::OKAY, 9, local);
        }
        // Every write but the last is full, and the records still say the file.
        for (std::size_t i = 0; i + 1 < sizes.size(); ++i)
            EXPECT_EQ(sizes[i], chunk) << chunk << " " << i;
        std::string file;
        for (std::size_t at = 0; got.substr(at, 4) == "DATA";) {
            std::uint32_t n = word(got, at + 4);
            EXPECT_LE(n, sync::max_data);
            file += got.substr(at + 8, n);
            at += 8 + n;
        }
        EXPECT_EQ(file, data) << chunk;
    }
}

TEST_F(Sync, RecvClosedByTheHostMidway) {
    write_file(dir + "/f", std::string(1 << 20, 'z'));
    Host h(services_config());
    h.send(cmd::CNXN, protocol_version, 0x40000, bytes("host::\0"));
    h.expect(cmd::CNXN);
    std::uint32_t local = h.open("sync:", 9);
    h.send(cmd::WRTE, 9, local, bytes(request("RECV", dir + "/f")));
    h.expect(cmd::OKAY);
    EXPECT_EQ(h.expect(cmd::WRTE).data.size(), 0x40000u);
    // The next chunks wait their turn; the host closes instead of taking them.
    EXPECT_TRUE(h.quiet(100));
    h.send(cmd::CLSE, 9, local);
    auto m = h.expect(cmd::CLSE);
    EXPECT_EQ(m.first_arg, local);
    EXPECT_TRUE(h.quiet(100));
    // The session goes on.
    std::uint32_t next = h.open("sync:", 10);
    h.send(cmd::WRTE, 10, next, bytes(request("STAT", dir + "/f")));
    h.expect(cmd::OKAY);
    EXPECT_EQ(str(h.expect(cmd::WRTE).data).substr(0, 4), "STAT");
}

TEST_F(Sync, SpecialFilesRefused) {
    // Nothing reads or writes these FIFOs: an open or a read that waited on
    // them would wait for good.
    std::string fifo = dir + "/fifo", read_fifo = dir + "/read-fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo(read_fifo.c_str(), 0644), 0);
    Fd reader(
        ::open(read_fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)); // a reader that never reads
    ASSERT_TRUE(reader);
    fs::create_directory(dir + "/folder");
    Stream s(host, "sync:");
    // request -> the path its FAIL names
    std::pair<std::string, std::string> cases[] = {
        {request("RECV", fifo), fifo},
        {request("RECV", dir + "/folder"), dir + "/folder"},
        {request("RECV", "/dev/zero"), "/dev/zero"},
        {request("SEND", fifo + ",420") + record("DATA", 1, "x") + record("DONE", 0), fifo},
        {request("SEND", read_fifo + ",420") +
             record("DATA", 70000 - 65536, std::string(70000 - 65536, 'x')) + record("DONE", 0),
         read_fifo},
        {request("SEND", "/dev/null,420") + record("DATA", 1, "x") + record("DONE", 0),
         "/dev/null"},
    };
    for (auto& [req, path] : cases) {
        s.write(req);
        EXPECT_EQ(status(s), path + ": not a regular file") << path;
    }
    // Nothing reached the FIFO with a reader, and the stream is still usable.
    char c;
    EXPECT_LE(::read(reader.get(), &c, 1), 0);
    EXPECT_EQ(stat_of(s, fifo)[0] & 0170000, 0010000u);
}

TEST_F(Sync, SendFiles) {
    ::mode_t old = ::umask(077);
    Stream s(host, "sync:");
    // Mode 755 whatever the umask, the mtime from DONE, missing folders made.
    std::string target = dir + "/new/deeper/file";
    s.write(request("SEND", target + ",33261") + record("DATA", 3, "abc"));
    s.write(record("DATA", 2, "de") + record("DONE", 1500000000));
    EXPECT_EQ(status(s), "");
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_mtime, 1500000000);
    EXPECT_EQ(read_file(target), "abcde");

    // No comma, or a mode that does not read: 644.
    for (std::string spec : {dir + "/plain", dir + "/odd,12x", dir + "/neg,-1"}) {
        s.write(request("SEND", spec) + record("DATA", 1, "z") + record("DONE", 7));
        EXPECT_EQ(status(s), "") << spec;
        std::string path = spec.substr(0, spec.find(',', dir.size()));
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 07777, 0644u) << spec;
    }
    ::umask(old);
}

TEST_F(Sync, SendLink) {
    write_file(dir + "/link", "a file in the way");
    Stream s(host, "sync:");
    s.write(request("SEND", dir + "/link,41471") + record("DATA", 4, "targ") +
            record("DATA", 2, "et") + record("DONE", 0));
    EXPECT_EQ(status(s), "");
    EXPECT_EQ(fs::read_symlink(dir + "/link"), "target");
    s.write(request("SEND", dir + "/new/link,41471") + record("DATA", 1, "t") + record("DONE", 0));
    EXPECT_EQ(status(s), "");
    EXPECT_EQ(fs::read_symlink(dir + "/new/link"), "t");
    // A target no link can hold fails like the link call would, without
    // being collected.
    s.write(request("SEND", dir + "/long,41471"));
    for (int i = 0; i < 100; ++i) s.write(record("DATA", 65536, std::string(65536, 'a')));
    s.write(record("DONE", 0));
    EXPECT_EQ(status(s), dir + "/long: " + os_text(ENAMETOOLONG));
}

TEST_F(Sync, SendToUnwritablePathDrainsFirst) {
    fs::create_directory(dir + "/ro");
    write_file(dir + "/ro/blocker", "");
    std::string target = dir + "/ro/blocker/file"; // a parent that is a file
    Stream s(host, "sync:");
    s.write(request("SEND", target + ",420"));
    for (int i = 0; i < 5; ++i) s.write(record("DATA", 65536, std::string(65536, 'q')));
    s.write(record("DONE", 0));
    EXPECT_EQ(status(s), target + ": " + os_text(ENOTDIR));
    EXPECT_EQ(stat_of(s, dir + "/ro/blocker")[1], 0u);
}

TEST_F(Sync, StopsWithoutReply) {
    // request bytes -> the stream closes with no reply
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"quit", request("QUIT", "")},
        {"unknown id", request("stat", "/")},
        {"path too long", request("STAT", std::string(4097, 'a'))},
        {"broken send",
         request("SEND", dir + "/broken,420") + record("DATA", 3, "abc") + record("XXXX", 0)},
        {"record too big",
         request("SEND", dir + "/huge,420") + record("DATA", 65537) + std::string(65537, 'h')},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Stream s(host, "sync:");
        s.write(c.bytes);
        EXPECT_EQ(s.read_all(), "");
    }
    // The broken transfer leaves what was written.
    EXPECT_EQ(read_file(dir + "/broken"), "abc");
}

TEST_F(Sync, RecordsSplitAndJoinedAcrossWrites) {
    write_file(dir + "/f", "12");
    Stream s(host, "sync:");
    // A 4096-byte path is accepted; two requests in one WRTE, then one
    // request a byte at a time.
    std::string longest = "/" + std::string(4095, 'p');
    s.write(request("STAT", longest) + request("STAT", dir + "/f"));
    EXPECT_EQ(s.read(16), "STAT" + std::string(12, '\0'));
    EXPECT_EQ(word(*s.read(16), 8), 2u);
    s.write(request("STAT", dir + "/f"), 1);
    EXPECT_EQ(word(*s.read(16), 8), 2u);
}

TEST(SyncRequest, SplitMode) {
    // SEND path text -> target path and mode
    std::tuple<std::string, std::string, std::uint32_t> cases[] = {
        {"/a/b,33261", "/a/b", 0100755},
        {"/a,b/c,+420", "/a,b/c", 0644}, // split at the last comma
        {"/a/b", "/a/b", 0644},
        {"/a/b,", "/a/b", 0644},
        {"/a/b,4294967295", "/a/b", 0xFFFFFFFF},
        {"/a/b,4294967296", "/a/b", 0644}, // does not fit 32 bits
        {"/a/b,-1", "/a/b", 0644},
        {"/a/b,0x1ff", "/a/b", 0644},
    };
    for (auto& [spec, path, mode] : cases)
        EXPECT_EQ(sync::split_mode(spec), std::pair(path, mode)) << spec;
}

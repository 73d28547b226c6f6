#include "sync.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <format>
#include <sys/stat.h>
#include <unistd.h>

#include <text.hpp>

namespace debugd::sync {

namespace {

constexpr std::uint32_t default_mode = 0644;
// The longest target a symbolic link can hold; a longer one fails the same
// way without being collected in memory.
constexpr std::size_t max_link_target = 4095;

void put(Bytes& out, std::string_view id) {
    out.insert(out.end(), id.begin(), id.end());
}
void put(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
}
std::string_view text(std::span<const std::uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Every request handler below fails only when the service must stop (the
// stream or the host's records went wrong); a path that cannot be served is
// answered with FAIL and the service goes on.

// Refuses a transfer: "path: why" back to the host.
Result<> fail(StreamWriter& out, std::string_view path, std::string_view why) {
    std::string message = std::format("{}: {}", path, why);
    Bytes record;
    put(record, "FAIL");
    put(record, std::uint32_t(message.size()));
    record.insert(record.end(), message.begin(), message.end());
    return out.write(record);
}

void put_stat(Bytes& out, const struct stat& st) {
    put(out, std::uint32_t(st.st_mode));
    put(out, std::uint32_t(st.st_size));
    put(out, std::uint32_t(st.st_mtime));
}

Result<> stat_path(StreamWriter& out, const std::string& path) {
    struct stat st{};
    Bytes record;
    put(record, "STAT");
    if (::lstat(path.c_str(), &st) == 0)
        put_stat(record, st);
    else
        record.resize(16, 0);
    return out.write(record);
}

Result<> list(StreamWriter& out, const std::string& path) {
    Bytes records;
    if (auto dir = sys::Dir::open(path)) {
        std::string prefix = path.ends_with('/') ? path : path + "/";
        while (auto name = dir->next()) {
            struct stat st{};
            if (::lstat((prefix + std::string(*name)).c_str(), &st) != 0) continue;
            std::string shown = utf8_lossy(*name);
            put(records, "DENT");
            put_stat(records, st);
            put(records, std::uint32_t(shown.size()));
            records.insert(records.end(), shown.begin(), shown.end());
        }
    }
    put(records, "DONE");
    records.resize(records.size() + 16, 0);
    return out.write(records);
}

// Sends the file as DATA records of at most max_data bytes, packed so that
// every WRTE but the last is as full as the stream allows: a pull then
// costs one round trip per chunk, not one per record.
Result<> recv(StreamWriter& out, const std::string& path) {
    auto opened = sys::open_regular(path, O_RDONLY);
    if (!opened) return fail(out, path, opened.error());
    Fd fd = std::move(*opened);
    // Whole chunks, and at least one whole record.
    std::size_t chunk = out.chunk();
    std::size_t size = (8 + max_data + chunk - 1) / chunk * chunk;
    // Two buffers in turn: while one waits for the OKAY of the one in
    // flight, the next is read into the other.
    std::array<Bytes, 2> bufs{Bytes(size), Bytes(size)};
    std::size_t turn = 0;
    std::size_t used = 0;
    for (;;) {
        Bytes& buf = bufs[turn];
        if (buf.size() - used <= 8) {
            // Only a whole chunk waits its turn; a larger buffer (a small
            // chunk) goes out as it always did.
            if (used <= chunk)
                TRY(out.queue(std::span(buf).first(used)));
            else
                TRY(out.write_ahead(std::span(buf).first(used)));
            turn ^= 1;
            used = 0;
            continue;
        }
        std::size_t room = std::min(buf.size() - used - 8, max_data);
        ssize_t n = ::read(fd.get(), buf.data() + used + 8, room);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return os_failure(errno);
        if (n == 0) break;
        std::copy_n("DATA", 4, buf.begin() + std::ptrdiff_t(used));
        put_le32(buf.data() + used + 4, std::uint32_t(n));
        used += 8 + std::size_t(n);
    }
    Bytes& buf = bufs[turn];
    if (buf.size() - used < 8) {
        TRY(out.write(std::span(buf).first(used)));
        used = 0;
    }
    std::copy_n("DONE", 4, buf.begin() + std::ptrdiff_t(used));
    put_le32(buf.data() + used + 4, 0);
    return out.write(std::span(buf).first(used + 8));
}

Result<> receive(StreamReader& in, StreamWriter& out, const std::string& spec) {
    auto [path, mode] = split_mode(spec);
    bool link = (mode & 0170000) == 0120000;
    std::string target;
    Fd fd;
    Result<> outcome; // the first failure, reported after the transfer
    // Missing folders are made for links too: a pushed tree may list a link
    // before any file beside it.
    std::error_code ec;
    auto parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    if (!link) {
        // Emptied only once it is known to be a regular file.
        if (auto opened = sys::open_regular(path, O_WRONLY | O_CREAT)) {
            fd = std::move(*opened);
            if (::ftruncate(fd.get(), 0) != 0) outcome = os_failure(errno);
        } else {
            outcome = std::unexpected(opened.error());
        }
    }

    std::uint32_t mtime = 0;
    Bytes data;
    for (;;) {
        std::uint8_t head[8];
        TRY(in.read_exact(head));
        std::string_view id = text(std::span(head, 4));
        std::uint32_t length = get_le32(head + 4);
        if (id == "DONE") {
            mtime = length;
            break;
        }
        // The host client never sends more than this in one record.
        if (id != "DATA" || length > max_data) return fail_with(error::bad_send);
        data.resize(length);
        TRY(in.read_exact(data));
        if (link) {
            if (target.size() + data.size() > max_link_target) {
                if (outcome) outcome = os_failure(ENAMETOOLONG);
            } else
                target.append(text(data));
        } else if (fd && outcome) {
            outcome = write_all(fd.get(), data);
        }
    }

    if (!outcome) return fail(out, path, outcome.error());
    if (link) {
        std::filesystem::remove(path, ec);
        if (::symlink(utf8_lossy(target).c_str(), path.c_str()) != 0)
            return fail(out, path, tamsel::os_error(errno));
    } else {
        if (::fchmod(fd.get(), mode & 07777) != 0) return fail(out, path, tamsel::os_error(errno));
        struct timespec times[2] = {{0, UTIME_OMIT}, {time_t(mtime), 0}};
        if (::futimens(fd.get(), times) != 0) return fail(out, path, tamsel::os_error(errno));
        // A failed close can mean lost data; it is not a success.
        if (auto closed = fd.close(); !closed) return fail(out, path, closed.error());
    }
    Bytes okay;
    put(okay, "OKAY");
    put(okay, 0u);
    return out.write(okay);
}

class Sync : public Service {
  public:
    void run(StreamIo io) override {
        auto [in, out] = std::move(io).split();
        (void)serve(in, out);
    }
};

} // namespace

// "path,mode": the mode is decimal, with an optional "+"; anything else gives
// the default.
std::pair<std::string, std::uint32_t> split_mode(const std::string& spec) {
    std::size_t comma = spec.rfind(',');
    if (comma == std::string::npos) return {spec, default_mode};
    auto mode = tamsel::parse_number<std::uint32_t>(std::string_view(spec).substr(comma + 1),
                                                    {.plus = true});
    return {spec.substr(0, comma), mode.value_or(default_mode)};
}

Result<Request> request_header(std::span<const std::uint8_t, 8> head) {
    std::string_view id = text(head.first(4));
    std::uint32_t length = get_le32(head.data() + 4);
    Request r{Request::Kind::stat, length};
    if (id == "LIST")
        r.kind = Request::Kind::list;
    else if (id == "RECV")
        r.kind = Request::Kind::recv;
    else if (id == "SEND")
        r.kind = Request::Kind::send;
    else if (id != "STAT")
        return fail_with(error::unknown_request);
    if (length > max_path) return fail_with(error::path_too_long);
    return r;
}

Result<> serve(StreamReader& in, StreamWriter& out) {
    for (;;) {
        std::array<std::uint8_t, 8> head;
        TRY(in.read_exact(head));
        Request req = TRY(request_header(head));
        Bytes raw(req.path_length);
        TRY(in.read_exact(raw));
        std::string path = utf8_lossy(text(raw));
        switch (req.kind) {
        case Request::Kind::stat:
            TRY(stat_path(out, path));
            break;
        case Request::Kind::list:
            TRY(list(out, path));
            break;
        case Request::Kind::recv:
            TRY(recv(out, path));
            break;
        case Request::Kind::send:
            TRY(receive(in, out, path));
            break;
        }
    }
}

std::unique_ptr<Service> service() {
    return std::make_unique<Sync>();
}

} // namespace debugd::sync

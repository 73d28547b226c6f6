#include "sync.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <format>
#include <sys/stat.h>
#include <unistd.h>

#include "devconf.hpp"

namespace debugd::sync {

namespace {

constexpr std::uint32_t default_mode = 0644;
// The longest target a symbolic link can hold; a longer one fails the same
// way without being collected in memory.
constexpr std::size_t max_link_target = 4095;

void put(Bytes& out, std::string_view id) { out.insert(out.end(), id.begin(), id.end()); }
void put(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
}
std::string_view text(std::span<const std::uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Writes every byte; 0 or the error number.
int write_file(int fd, std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        data = data.subspan(std::size_t(n));
    }
    return 0;
}

struct Stopped {
    std::string why;
};

std::expected<void, Stopped> send(StreamWriter& out, std::span<const std::uint8_t> record) {
    if (auto r = out.write(record); !r) return std::unexpected(Stopped{r.error()});
    return {};
}

// Why a transfer fails: a system error, or a path that is no regular file.
struct Refusal {
    int error = 0;
    bool special = false;
    explicit operator bool() const { return error || special; }
};

constexpr std::string_view not_regular = "not a regular file";

std::expected<void, Stopped> fail(StreamWriter& out, std::string_view path, Refusal why) {
    std::string message =
        std::format("{}: {}", path, why.special ? std::string(not_regular) : devconf::os_error(why.error));
    Bytes record;
    put(record, "FAIL");
    put(record, std::uint32_t(message.size()));
    record.insert(record.end(), message.begin(), message.end());
    return send(out, record);
}

std::expected<void, Stopped> fail(StreamWriter& out, std::string_view path, int err) {
    return fail(out, path, Refusal{err, false});
}

// Opens a path for a transfer without ever waiting on it: a FIFO or a device
// could block the open or every read for good, so only a regular file is
// taken.
std::expected<Fd, Refusal> open_regular(const std::string& path, int flags) {
    // Devices are not even opened (an open alone can act on some); what is
    // made or swapped in meanwhile is caught on the open file.
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        return std::unexpected(Refusal{0, true});
    Fd fd(::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0666));
    if (!fd) return std::unexpected(Refusal{errno, false});
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(Refusal{errno, false});
    if (!S_ISREG(st.st_mode)) return std::unexpected(Refusal{0, true});
    int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return std::unexpected(Refusal{errno, false});
    return fd;
}

void put_stat(Bytes& out, const struct stat& st) {
    put(out, std::uint32_t(st.st_mode));
    put(out, std::uint32_t(st.st_size));
    put(out, std::uint32_t(st.st_mtime));
}

std::expected<void, Stopped> stat_path(StreamWriter& out, const std::string& path) {
    struct stat st{};
    Bytes record;
    put(record, "STAT");
    if (::lstat(path.c_str(), &st) == 0) put_stat(record, st);
    else record.resize(16, 0);
    return send(out, record);
}

std::expected<void, Stopped> list(StreamWriter& out, const std::string& path) {
    Bytes records;
    if (DIR* dir = ::opendir(path.c_str())) {
        std::string prefix = path.ends_with('/') ? path : path + "/";
        while (struct dirent* e = ::readdir(dir)) {
            std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            struct stat st{};
            if (::lstat((prefix + e->d_name).c_str(), &st) != 0) continue;
            std::string shown = utf8_lossy(name);
            put(records, "DENT");
            put_stat(records, st);
            put(records, std::uint32_t(shown.size()));
            records.insert(records.end(), shown.begin(), shown.end());
        }
        ::closedir(dir);
    }
    put(records, "DONE");
    records.resize(records.size() + 16, 0);
    return send(out, records);
}

// Sends the file as DATA records of at most max_data bytes, packed so that
// every WRTE but the last is as full as the stream allows: a pull then
// costs one round trip per chunk, not one per record.
std::expected<void, Stopped> recv(StreamWriter& out, const std::string& path) {
    auto opened = open_regular(path, O_RDONLY);
    if (!opened) return fail(out, path, opened.error());
    Fd fd = std::move(*opened);
    // Whole chunks, and at least one whole record.
    std::size_t chunk = out.chunk();
    Bytes buf((8 + max_data + chunk - 1) / chunk * chunk);
    std::size_t used = 0;
    for (;;) {
        // The next chunk is read while the host takes this one.
        if (buf.size() - used <= 8) {
            if (auto r = out.write_ahead(std::span(buf).first(used)); !r) return std::unexpected(Stopped{r.error()});
            used = 0;
        }
        std::size_t room = std::min(buf.size() - used - 8, max_data);
        ssize_t n = ::read(fd.get(), buf.data() + used + 8, room);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(Stopped{devconf::os_error(errno)});
        if (n == 0) break;
        std::copy_n("DATA", 4, buf.begin() + std::ptrdiff_t(used));
        put_le32(buf.data() + used + 4, std::uint32_t(n));
        used += 8 + std::size_t(n);
    }
    if (buf.size() - used < 8) {
        if (auto r = out.write(std::span(buf).first(used)); !r) return std::unexpected(Stopped{r.error()});
        used = 0;
    }
    std::copy_n("DONE", 4, buf.begin() + std::ptrdiff_t(used));
    put_le32(buf.data() + used + 4, 0);
    return send(out, std::span(buf).first(used + 8));
}

std::expected<void, Stopped> receive(StreamReader& in, StreamWriter& out, const std::string& spec) {
    auto [path, mode] = split_mode(spec);
    bool link = (mode & 0170000) == 0120000;
    std::string target;
    Fd fd;
    Refusal error; // the first failure, reported after the transfer
    // Missing folders are made for links too: a pushed tree may list a link
    // before any file beside it.
    std::error_code ec;
    auto parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    if (!link) {
        // Emptied only once it is known to be a regular file.
        if (auto opened = open_regular(path, O_WRONLY | O_CREAT)) {
            fd = std::move(*opened);
            if (::ftruncate(fd.get(), 0) != 0) error = Refusal{errno, false};
        } else {
            error = opened.error();
        }
    }

    std::uint32_t mtime = 0;
    Bytes data;
    for (;;) {
        std::uint8_t head[8];
        if (!in.read_exact(head)) return std::unexpected(Stopped{"end of input"});
        std::string_view id = text(std::span(head, 4));
        std::uint32_t length = get_le32(head + 4);
        if (id == "DONE") {
            mtime = length;
            break;
        }
        // The host client never sends more than this in one record.
        if (id != "DATA" || length > max_data) return std::unexpected(Stopped{"bad SEND"});
        data.resize(length);
        if (!in.read_exact(data)) return std::unexpected(Stopped{"end of input"});
        if (link) {
            if (target.size() + data.size() > max_link_target) {
                if (!error) error = Refusal{ENAMETOOLONG, false};
            } else
                target.append(text(data));
        } else if (fd && !error) {
            error = Refusal{write_file(fd.get(), data), false};
        }
    }

    if (error) return fail(out, path, error);
    if (link) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
        if (::symlink(utf8_lossy(target).c_str(), path.c_str()) != 0) return fail(out, path, errno);
    } else {
        if (::fchmod(fd.get(), mode & 07777) != 0) return fail(out, path, errno);
        struct timespec times[2] = {{0, UTIME_OMIT}, {time_t(mtime), 0}};
        if (::futimens(fd.get(), times) != 0) return fail(out, path, errno);
        // A failed close can mean lost data; it is not a success.
        if (::close(fd.release()) != 0) return fail(out, path, errno);
    }
    Bytes okay;
    put(okay, "OKAY");
    put(okay, 0u);
    return send(out, okay);
}

class Sync : public Service {
public:
    void run(StreamIo io) override {
        auto [in, out] = std::move(io).split();
        serve(in, out);
    }
};

} // namespace

// "path,mode": the mode is decimal, with an optional "+"; anything else gives
// the default.
std::pair<std::string, std::uint32_t> split_mode(const std::string& spec) {
    std::size_t comma = spec.rfind(',');
    if (comma == std::string::npos) return {spec, default_mode};
    std::string_view digits = std::string_view(spec).substr(comma + 1);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint32_t mode = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mode);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
        mode = default_mode;
    return {spec.substr(0, comma), mode};
}

std::expected<Request, std::string> request_header(std::span<const std::uint8_t, 8> head) {
    std::string_view id = text(head.first(4));
    std::uint32_t length = get_le32(head.data() + 4);
    Request r{Request::Kind::stat, length};
    if (id == "LIST") r.kind = Request::Kind::list;
    else if (id == "RECV") r.kind = Request::Kind::recv;
    else if (id == "SEND") r.kind = Request::Kind::send;
    else if (id != "STAT") return std::unexpected("unknown request");
    if (length > max_path) return std::unexpected("path too long");
    return r;
}

std::string serve(StreamReader& in, StreamWriter& out) {
    for (;;) {
        std::array<std::uint8_t, 8> head;
        if (!in.read_exact(head)) return "end of input";
        auto req = request_header(head);
        if (!req) return req.error();
        Bytes raw(req->path_length);
        if (!in.read_exact(raw)) return "end of input";
        std::string path = utf8_lossy(text(raw));
        std::expected<void, Stopped> r;
        switch (req->kind) {
        case Request::Kind::stat: r = stat_path(out, path); break;
        case Request::Kind::list: r = list(out, path); break;
        case Request::Kind::recv: r = recv(out, path); break;
        case Request::Kind::send: r = receive(in, out, path); break;
        }
        if (!r) return r.error().why;
    }
}

std::unique_ptr<Service> service() { return std::make_unique<Sync>(); }

} // namespace debugd::sync

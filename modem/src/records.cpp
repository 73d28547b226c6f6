#include "records.hpp"

#include "gobj.hpp"
#include "text.hpp"

#include <glib.h>
#include <glib/gstdio.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace modem::records {

using tamsel::os_error;

std::string data_file(std::string_view name) {
    std::string file(name);
    tamsel::GStr p(g_build_filename(g_get_user_data_dir(), "tamsel", file.c_str(), nullptr));
    return p.str();
}

void make_parent(const std::string& path) {
    tamsel::GStr parent(g_path_get_dirname(path.c_str()));
    if (std::string_view(parent.get()) != ".") g_mkdir_with_parents(parent.get(), 0777);
}

namespace {

// Closes the descriptor it holds. Close errors of a regular file after a
// complete write only repeat what the write already told.
class File {
  public:
    explicit File(int fd) : fd_(fd) {}
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

// Whether a file of `size` bytes ends in anything but a line feed: the tail
// of a record whose write was cut short (full disk, crash).
bool torn(int fd, off_t size) {
    if (size <= 0) return false;
    char last = '\n';
    ssize_t r;
    do
        r = ::pread(fd, &last, 1, size - 1);
    while (r < 0 && errno == EINTR);
    return r == 1 && last != '\n';
}

} // namespace

std::expected<void, std::string> append(const std::string& path, std::string_view line) {
    make_parent(path);

    File file(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (file.get() < 0) return std::unexpected(os_error(errno));
    // Writers take turns, so the look at the end and the write after it see
    // the same file. Without the lock (ENOLCK) appends still work, only a
    // torn write of another writer in between is not guarded against.
    int locked;
    while ((locked = ::flock(file.get(), LOCK_EX)) < 0 && errno == EINTR) {
    }
    struct stat st;
    off_t size = ::fstat(file.get(), &st) == 0 ? st.st_size : -1;

    // A damaged last line is ended in the same write as the new record, so
    // the record never joins it and only the torn one is lost.
    std::string out;
    out.reserve(line.size() + 1);
    if (torn(file.get(), size)) out += '\n';
    out += line;
    ssize_t written;
    do {
        written = ::write(file.get(), out.data(), out.size());
    } while (written < 0 && errno == EINTR);
    int write_error = errno;
    if (written >= 0 && static_cast<size_t>(written) == out.size()) return {};
    // What did go out of a short write is taken back, so no torn record of
    // ours stays behind to be read as a message or a call.
    if (written > 0 && locked == 0 && size >= 0) (void)::ftruncate(file.get(), size);
    return std::unexpected(os_error(written < 0 ? write_error : ENOSPC));
}

std::vector<std::string> lines(std::string_view contents) {
    std::vector<std::string> out;
    each_line(contents, [&out](std::string_view line) { out.emplace_back(line); });
    return out;
}

std::vector<std::string> read(const std::string& path) {
    gchar* data = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(path.c_str(), &data, &length, nullptr)) return {};
    tamsel::GStr owned(data);
    return lines(std::string_view(data, length));
}

} // namespace modem::records

#include "records.hpp"

#include "gobj.hpp"
#include "text.hpp"

#include <glib.h>
#include <glib/gstdio.h>

#include <cerrno>
#include <fcntl.h>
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

std::expected<void, std::string> append(const std::string& path, std::string_view line) {
    make_parent(path);

    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(os_error(errno));
    ssize_t written;
    do {
        written = ::write(fd, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
    int write_error = errno;
    // Close errors of a regular file after a complete write only repeat what
    // the write already told.
    ::close(fd);
    if (written < 0) return std::unexpected(os_error(write_error));
    if (static_cast<size_t>(written) != line.size()) return std::unexpected(os_error(ENOSPC));
    return {};
}

std::vector<std::string> lines(std::string_view contents) {
    std::vector<std::string> out;
    while (!contents.empty()) {
        size_t end = contents.find('\n');
        std::string_view line = contents.substr(0, end);
        if (end == std::string_view::npos)
            contents = {};
        else {
            contents.remove_prefix(end + 1);
            if (line.ends_with('\r')) line.remove_suffix(1);
        }
        out.push_back(tamsel::valid_utf8(line));
    }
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

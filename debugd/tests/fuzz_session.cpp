// A host is outside input: feed a session arbitrary bytes, with and without
// authentication, over a transport whose reads end where the bytes do. The
// service behind every stream only echoes, so nothing on the machine changes.
#include "auth.hpp"
#include "session.hpp"

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/mman.h>
#include <unistd.h>

using namespace debugd;

namespace {

class Echo : public Service {
  public:
    void run(StreamIo io) override {
        std::uint8_t buf[4096];
        while (std::size_t n = io.read(buf))
            if (!io.write(std::span(buf, n))) return;
    }
};

Fd bytes_fd(const uint8_t* data, size_t size) {
    int fd = ::memfd_create("host", MFD_CLOEXEC);
    if (fd < 0) std::abort();
    for (size_t off = 0; off < size;) {
        ssize_t n = ::write(fd, data + off, size - off);
        if (n <= 0) std::abort();
        off += size_t(n);
    }
    ::lseek(fd, 0, SEEK_SET);
    return Fd(fd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    bool with_auth = data[0] & 1;
    SessionConfig config;
    config.banner =
        "device::ro.product.name=fuzz;ro.product.model=fuzz;ro.product.device=fuzz;features=";
    config.lookup = [](std::string_view name) -> std::unique_ptr<Service> {
        if (name.starts_with("echo")) return std::make_unique<Echo>();
        return nullptr;
    };
    // No keys file: every signature fails, and offered keys go to a pending
    // file that cannot be created.
    if (with_auth) config.auth = std::make_shared<Auth>("/nonexistent/fuzz/adb_keys");
    // The end of the bytes ends the session (the USB rule would wait forever).
    Reader reader{bytes_fd(data + 1, size - 1), ZeroRead::end};
    Fd sink(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    Session session(std::move(reader), std::move(sink), std::move(config));
    (void)session.run();
    return 0;
}

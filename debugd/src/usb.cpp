#include "usb.hpp"

#include <cerrno>
#include <chrono>
#include <format>
#include <optional>
#include <span>
#include <thread>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <text.hpp>

namespace debugd::usb {

namespace {

using tamsel::os_error;

template <std::size_t N>
constexpr void put(std::array<std::uint8_t, N>& out, std::size_t& at,
                   std::initializer_list<std::uint8_t> bytes) {
    for (auto b : bytes) out[at++] = b;
}

template <std::size_t N>
constexpr void put32(std::array<std::uint8_t, N>& out, std::size_t& at, std::uint32_t v) {
    put(out, at,
        {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)});
}

// FunctionFS descriptors, version 2: one vendor interface with a bulk OUT and
// a bulk IN endpoint at full, high and super speed, plus the WinUSB compat ID
// so Windows hosts bind their generic driver without an .inf.
constexpr std::array<std::uint8_t, 144> make_descriptors() {
    std::array<std::uint8_t, 144> d{};
    std::size_t at = 0;
    put32(d, at, 3);    // FUNCTIONFS_DESCRIPTORS_MAGIC_V2
    put32(d, at, 144);  // length
    put32(d, at, 0x0F); // has fs, hs, ss and os descriptors
    put32(d, at, 3);
    put32(d, at, 3);
    put32(d, at, 5);
    put32(d, at, 1);
    auto interface = [&] { put(d, at, {9, 4, 0, 0, 2, 0xFF, 0x42, 0x01, 1}); };
    auto endpoint = [&](std::uint8_t address, std::uint16_t packet) {
        put(d, at, {7, 5, address, 2, std::uint8_t(packet), std::uint8_t(packet >> 8), 0});
    };
    auto companion = [&] { put(d, at, {6, 0x30, 0, 0, 0, 0}); };
    for (std::uint16_t packet : {64, 512}) {
        interface();
        endpoint(0x01, packet);
        endpoint(0x82, packet);
    }
    interface();
    endpoint(0x01, 1024);
    companion();
    endpoint(0x82, 1024);
    companion();
    // Extended compat ID for interface 0.
    put(d, at, {0});
    put32(d, at, 35);
    put(d, at, {1, 0, 4, 0, 1, 0, 0, 1});
    put(d, at, {'W', 'I', 'N', 'U', 'S', 'B', 0, 0});
    at += 8 + 6; // sub-compatible ID and reserved stay zero
    return at == d.size() ? d : throw "descriptor blob size";
}

constexpr std::array<std::uint8_t, 32> make_strings() {
    std::array<std::uint8_t, 32> s{};
    std::size_t at = 0;
    put32(s, at, 2); // FUNCTIONFS_STRINGS_MAGIC
    put32(s, at, 32);
    put32(s, at, 1); // strings per language
    put32(s, at, 1); // languages
    put(s, at, {0x09, 0x04});
    for (char c : std::string_view("ADB Interface")) put(s, at, {std::uint8_t(c)});
    put(s, at, {0});
    return at == s.size() ? s : throw "strings blob size";
}

Result<> write_attr(const std::string& path, std::string_view text) {
    Fd fd = TRY(sys::open(path, O_WRONLY | O_TRUNC));
    return write_all(fd.get(), text);
}

Result<std::string> read_trimmed(const std::string& path) {
    std::string text = TRY(sys::read_file(path));
    constexpr std::string_view blanks = " \t\n\r\f\v";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool exists_here(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// The first controller in directory order, if the system has any.
std::optional<std::string> first_controller(const std::string& dir) {
    auto d = sys::Dir::open(dir);
    if (!d) return std::nullopt;
    auto name = d->next();
    if (!name) return std::nullopt;
    return std::string(*name);
}

Result<> make_dirs(const std::string& path) {
    for (std::size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/') continue;
        std::string part = path.substr(0, at);
        if (::mkdir(part.c_str(), 0777) == 0 || errno == EEXIST) continue;
        return os_failure(errno);
    }
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return os_failure(errno);
    if (!S_ISDIR(st.st_mode)) return os_failure(ENOTDIR);
    return {};
}

struct Layout {
    std::string function, link, udc, os_desc, config;
    explicit Layout(const std::string& g)
        : function(std::format("{}/functions/ffs.adb", g)),
          link(std::format("{}/configs/c.1/ffs.adb", g)), udc(std::format("{}/UDC", g)),
          os_desc(std::format("{}/os_desc", g)), config(std::format("{}/configs/c.1", g)) {}
};

} // namespace

// Built at compile time, so a miscounted blob does not compile.
constexpr std::array<std::uint8_t, 144> descriptors = make_descriptors();
constexpr std::array<std::uint8_t, 32> strings = make_strings();

Kernel system_kernel() {
    return Kernel{
        .mount = [](const std::string& dir) -> Result<> {
            if (::mount("adb", dir.c_str(), "functionfs", 0, nullptr) != 0)
                return os_failure(errno);
            return {};
        },
        .write = write_attr,
    };
}

void log(std::string_view line) {
    (void)write_all(STDERR_FILENO, std::format("debugd: {}\n", line));
}

Result<Bound> set_up(const Paths& paths, const Kernel& kernel) {
    const Layout g(paths.gadget);
    if (!exists(paths.gadget)) return fail_with(error::no_gadget);

    // Creating the directory is what makes the kernel create the instance.
    if (!exists(g.function) && ::mkdir(g.function.c_str(), 0777) != 0) return os_failure(errno);
    TRY(make_dirs(paths.ffs));
    const std::string ep0_path = std::format("{}/ep0", paths.ffs);
    if (!exists(ep0_path)) TRY(kernel.mount(paths.ffs));

    Bound bound{TRY(sys::open(ep0_path, O_RDWR)), {}};
    TRY(write_all(bound.ep0.get(), descriptors));
    TRY(write_all(bound.ep0.get(), strings));

    // A bound gadget must be unbound before its configuration may change;
    // it goes back to the same controller.
    std::string current = TRY(read_trimmed(g.udc));
    if (!current.empty()) {
        bound.controller = current;
        TRY(kernel.write(g.udc, "\n"));
    } else if (auto first = first_controller(paths.udc_class)) {
        bound.controller = *first;
    } else {
        return fail_with(error::no_controller);
    }

    if (!exists_here(g.link) && ::symlink(g.function.c_str(), g.link.c_str()) != 0)
        return os_failure(errno);

    // Without these Windows hosts need a driver package; the gadget works without them.
    (void)kernel.write(std::format("{}/use", g.os_desc), "1");
    (void)kernel.write(std::format("{}/b_vendor_code", g.os_desc), "0x1");
    (void)kernel.write(std::format("{}/qw_sign", g.os_desc), "MSFT100");
    const std::string os_config = std::format("{}/c.1", g.os_desc);
    if (!exists_here(os_config)) (void)::symlink(g.config.c_str(), os_config.c_str());

    if (auto bind = kernel.write(g.udc, bound.controller); !bind) {
        // Give the gadget its other functions back rather than leave it dead.
        ::unlink(g.link.c_str());
        (void)kernel.write(g.udc, bound.controller);
        return std::unexpected(bind.error());
    }
    return bound;
}

void drain_ep0(Fd ep0) {
    std::array<std::uint8_t, 12> event; // struct usb_functionfs_event
    for (;;) {
        std::size_t got = 0;
        while (got < event.size()) {
            ssize_t n = ::read(ep0.get(), event.data() + got, event.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            got += std::size_t(n);
        }
    }
}

void endpoint_loop(const Paths& paths, const SessionConfig& config, const Pause& pause) {
    const std::string ep1_path = std::format("{}/ep1", paths.ffs),
                      ep2_path = std::format("{}/ep2", paths.ffs);
    do {
        auto ep1 = sys::open(ep1_path, O_RDONLY);
        auto ep2 = sys::open(ep2_path, O_WRONLY);
        if (!ep1 || !ep2) {
            log(std::format("USB endpoints: {}", !ep1 ? ep1.error() : ep2.error()));
            continue;
        }
        Result<> ended;
        {
            // Bulk endpoints deliver zero-length packets; they carry nothing.
            Session session(Reader{std::move(*ep1), ZeroRead::skip}, std::move(*ep2), config);
            ended = session.run();
        }
        log(std::format("USB: {}", ended.error()));
    } while (pause());
}

void serve(const Paths& paths, const Kernel& kernel, const SessionConfig& config,
           const Pause& pause) {
    auto bound = set_up(paths, kernel);
    if (!bound) {
        log(std::format("USB: {}", bound.error()));
        return;
    }
    log(std::format("USB on {}", bound->controller));
    // The function lives as long as ep0 is open; its events need no answer.
    // Without a thread to drop them ep0 just stays open here.
    int ep0 = bound->ep0.release();
    if (!detach_thread([ep0] { drain_ep0(Fd(ep0)); })) bound->ep0.reset(ep0);
    endpoint_loop(paths, config, pause);
}

void run(const Paths& paths, SessionConfig config) {
    serve(paths, system_kernel(), config, [] {
        // A host that has just gone away needs a moment before the endpoints work again.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        return true;
    });
}

void teardown(const Paths& paths) {
    teardown(paths, system_kernel());
}

void teardown(const Paths& paths, const Kernel& kernel) {
    const Layout g(paths.gadget);
    if (!exists_here(g.link)) return;
    std::string controller = read_trimmed(g.udc).value_or("");
    (void)kernel.write(g.udc, "\n");
    ::unlink(g.link.c_str());
    if (controller.empty()) {
        auto first = first_controller(paths.udc_class);
        if (!first) return;
        controller = *first;
    }
    (void)kernel.write(g.udc, controller);
}

} // namespace debugd::usb

// The USB transport: an ADB function added to the system's configfs gadget
// through FunctionFS, and ADB sessions over its two bulk endpoints.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace debugd::usb {

// An owned file descriptor (until the session's own one is shared here).
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept { reset(o.release()); return *this; }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { int fd = fd_; fd_ = -1; return fd; }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Where the gadget lives. The program passes the system's paths; tests pass
// a tree of their own.
struct Paths {
    std::string gadget = "/sys/kernel/config/usb_gadget/g1";
    std::string ffs = "/dev/usb-ffs/adb";
    std::string udc_class = "/sys/class/udc";
};

// The calls into the kernel that a plain directory tree cannot answer like
// configfs does. Tests wrap them to watch or fail them.
struct Kernel {
    // Mounts the FunctionFS instance "adb" on the directory.
    std::function<std::expected<void, std::string>(const std::string& dir)> mount;
    // Writes one gadget attribute (UDC, os_desc/...): the whole text, no newline added.
    std::function<std::expected<void, std::string>(const std::string& path, std::string_view text)> write;
};

Kernel system_kernel();

// What ep0 gets, in this order, before the endpoints come alive.
extern const std::array<std::uint8_t, 144> descriptors;
extern const std::array<std::uint8_t, 32> strings;

// Writes one diagnostic line to standard error in a single write, so lines of
// different threads never mix.
void log(std::string_view line);

// Sets up the gadget with the ADB function bound to a controller. On success
// returns the open ep0 and the controller's name; ep0 is closed on failure.
struct Bound {
    Fd ep0;
    std::string controller;
};
std::expected<Bound, std::string> set_up(const Paths& paths, const Kernel& kernel);

// Reads and drops FunctionFS events until ep0 fails or ends, then closes it.
void drain_ep0(Fd ep0);

// Takes the ADB function out of the gadget again and rebinds the gadget with
// what it had before. Runs once, just before the process exits on a signal.
void teardown(const Paths& paths, const Kernel& kernel);

} // namespace debugd::usb

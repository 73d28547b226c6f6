// The USB transport: an ADB function added to the system's configfs gadget
// through FunctionFS, and ADB sessions over its two bulk endpoints.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "session.hpp"

namespace debugd::error {
inline constexpr std::string_view no_gadget = "no USB gadget (the device is not a USB device)";
inline constexpr std::string_view no_controller = "no USB device controller";
} // namespace debugd::error

namespace debugd::usb {

// The fixed system paths, parameters so tests can pass fixture trees.
struct Paths {
    std::string gadget = "/sys/kernel/config/usb_gadget/g1";
    std::string ffs = "/dev/usb-ffs/adb";
    std::string udc_class = "/sys/class/udc";
};

// The calls into the kernel that a plain directory tree cannot answer like
// configfs does. Tests wrap them to watch or fail them.
struct Kernel {
    // Mounts the FunctionFS instance "adb" on the directory.
    std::function<Result<>(const std::string& dir)> mount;
    // Writes one gadget attribute (UDC, os_desc/...): the whole text, no newline added.
    std::function<Result<>(const std::string& path, std::string_view text)> write;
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
Result<Bound> set_up(const Paths& paths, const Kernel& kernel);

// Reads and drops FunctionFS events until ep0 fails or ends, then closes it.
void drain_ep0(Fd ep0);

// Between sessions; false ends the loop (only tests ever stop it).
using Pause = std::function<bool()>;

// Runs sessions over ep1 and ep2, one after another, with a pause after each.
void endpoint_loop(const Paths& paths, const SessionConfig& config, const Pause& pause);

// The USB thread: sets the gadget up, then runs sessions one after another
// for as long as the daemon lives. Returns only if set-up fails.
void run(const Paths& paths, SessionConfig config);
// The same with the kernel calls and the pause between sessions given.
void serve(const Paths& paths, const Kernel& kernel, const SessionConfig& config,
           const Pause& pause);

// Takes the debug function out of the gadget again and rebinds the gadget with
// what it had before; run once on SIGTERM or SIGINT, just before the process exits.
void teardown(const Paths& paths);
void teardown(const Paths& paths, const Kernel& kernel);

} // namespace debugd::usb

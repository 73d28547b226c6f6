// The USB transport: a FunctionFS function added to the system's configfs
// gadget, with ADB sessions over its bulk endpoints.
#pragma once

#include <string>

#include "session.hpp"

namespace debugd::usb {

// The fixed system paths, parameters so tests can pass fixture trees.
struct Paths {
    std::string gadget = "/sys/kernel/config/usb_gadget/g1";
    std::string ffs = "/dev/usb-ffs/adb";
    std::string udc_class = "/sys/class/udc";
};

// The USB thread: sets the gadget up, then runs sessions one after another
// for as long as the daemon lives. Returns only if set-up fails.
void run(const Paths& paths, SessionConfig config);

// Takes the debug function out of the gadget again and rebinds it; run once
// on SIGTERM or SIGINT, just before the process exits.
void teardown(const Paths& paths);

} // namespace debugd::usb

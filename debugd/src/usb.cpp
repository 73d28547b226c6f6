#include "usb.hpp"

#include <cstdio>

namespace debugd::usb {

void run(const Paths&, SessionConfig) {
    std::fputs("debugd: USB: no USB gadget (the device is not a USB device)\n", stderr);
}

void teardown(const Paths&) {}

} // namespace debugd::usb

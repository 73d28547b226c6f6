#include "entry.hpp"
#include "services.hpp"

int main(int argc, char** argv) {
#ifdef DEBUGD_SVC
    // Test builds point this at a recording stand-in found on PATH.
    return debugd::entry::main(argc, argv, DEBUGD_SVC);
#else
    return debugd::entry::main(argc, argv, debugd::services::svc_tool);
#endif
}

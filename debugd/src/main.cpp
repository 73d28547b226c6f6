#include "entry.hpp"

// Test builds point this at a recording stand-in found on PATH.
#ifndef DEBUGD_SVC
#define DEBUGD_SVC "/usr/bin/svc"
#endif

int main(int argc, char** argv) { return debugd::entry::main(argc, argv, DEBUGD_SVC); }

#pragma once

// What a bare-metal test has instead of a C++ runtime: the memory functions the compiler
// and the code under test call (in runtime.cpp) and output on the first serial port.

#include <cstdint>

// The runtime's first line on the serial port, before the test's own: what the boot
// loader wrote before it is not the test's.
#define BARE_METAL_FIRST_LINE "bare-metal test:"

namespace bare_metal {

void print(const char* text);
void print(std::uint64_t number);

// Prints the line the runner looks for, "PASSED" or "FAILED", and stops the machine.
[[noreturn]] void finish(bool passed);

}  // namespace bare_metal

// Defined by the test; called once the CPU is in long mode with the vector state on and
// the serial port is set up.
extern "C" void test_main();

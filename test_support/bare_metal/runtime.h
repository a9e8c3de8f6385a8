#pragma once

// What a bare-metal test has instead of a C++ runtime: static constructors run, the memory
// functions the compiler and the code under test call (in runtime.cpp), output on the first
// serial port, and a report of any processor exception, which then stops the machine.

#include <cstdint>

// The runtime's first line on the serial port, before the test's own: what the boot
// loader wrote before it is not the test's.
#define BARE_METAL_FIRST_LINE "bare-metal test:"

namespace bare_metal {

void print(const char* text);
void print(std::uint64_t number);
void print_hex(std::uint64_t number);

// Prints the line the runner looks for, "PASSED" or "FAILED", and stops the machine.
[[noreturn]] void finish(bool passed);

}  // namespace bare_metal

// Defined by the test; called once the CPU is in long mode with the vector state on, the
// serial port is set up, exceptions are reported and the static constructors have run.
// `arguments` is what follows the image's name on its boot command line, "" if nothing.
extern "C" void test_main(const char* arguments);

#include "runtime.h"

#include <cstddef>

namespace {

constexpr std::uint16_t com1 = 0x3F8;

void out(std::uint16_t port, std::uint8_t value) {
  asm volatile("outb %0, %1" : : "a"(value), "Nd"(port));
}

std::uint8_t in(std::uint16_t port) {
  std::uint8_t value = 0;
  asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}

void put(char c) {
  while ((in(com1 + 5) & 0x20U) == 0) {  // until the transmitter is free
  }
  out(com1, static_cast<std::uint8_t>(c));
}

}  // namespace

namespace bare_metal {

void print(const char* text) {
  for (; *text != '\0'; ++text) {
    put(*text);
  }
}

void print(std::uint64_t number) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number != 0);
  while (count > 0) {
    put(digits[--count]);
  }
}

[[noreturn]] void finish(bool passed) {
  print(passed ? "\nPASSED\n" : "\nFAILED\n");
  while (true) {
    asm volatile("cli; hlt");
  }
}

}  // namespace bare_metal

// Entered from the boot code: sets the serial port to 115200 baud, 8 data bits, no parity,
// one stop bit, then runs the test.
extern "C" void bare_metal_main() {
  out(com1 + 1, 0x00);  // no interrupts
  out(com1 + 3, 0x80);  // divisor follows
  out(com1 + 0, 0x01);  // 115200 baud
  out(com1 + 1, 0x00);
  out(com1 + 3, 0x03);  // 8N1
  out(com1 + 2, 0xC7);  // FIFOs on and cleared
  bare_metal::print("\n" BARE_METAL_FIRST_LINE "\n");
  test_main();
  bare_metal::finish(false);  // a test that returns has not said it passed
}

// The freestanding build still calls these, as the hosted one takes them from the C library.
extern "C" {

void* memchr(const void* bytes, int value, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  for (std::size_t i = 0; i < size; ++i) {
    if (p[i] == static_cast<unsigned char>(value)) {
      return const_cast<unsigned char*>(p + i);
    }
  }
  return nullptr;
}

// The string instructions, written out, so that the compiler cannot turn a loop here into
// a call of the very function it is in.
void* memmove(void* to, const void* from, std::size_t size) {
  if (to <= from) {
    asm volatile("rep movsb" : "+D"(to), "+S"(from), "+c"(size) : : "memory");
  } else {
    // Backwards, from the last byte, where the areas overlap with the target above.
    void* last_to = static_cast<char*>(to) + size - 1;
    const void* last_from = static_cast<const char*>(from) + size - 1;
    asm volatile("std; rep movsb; cld" : "+D"(last_to), "+S"(last_from), "+c"(size) : : "memory");
  }
  return to;
}

void* memcpy(void* to, const void* from, std::size_t size) {
  return memmove(to, from, size);
}

void* memset(void* to, int value, std::size_t size) {
  void* next = to;
  asm volatile("rep stosb" : "+D"(next), "+c"(size) : "a"(value) : "memory");
  return to;
}

int memcmp(const void* first, const void* second, std::size_t size) {
  const auto* a = static_cast<const unsigned char*>(first);
  const auto* b = static_cast<const unsigned char*>(second);
  for (std::size_t i = 0; i < size; ++i) {
    if (a[i] != b[i]) {
      return a[i] - b[i];
    }
  }
  return 0;
}

}  // extern "C"

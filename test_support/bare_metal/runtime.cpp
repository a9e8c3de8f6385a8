#include "runtime.h"

#include <cstddef>
#include <iterator>

extern "C" {
// In boot.S: the entry of each exception vector.
extern const std::uint64_t bare_metal_fault_entries[];
// From the link script: the bounds of the static constructors' table.
extern void (*const bare_metal_init_array_start[])();
extern void (*const bare_metal_init_array_end[])();
}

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

// 115200 baud, 8 data bits, no parity, one stop bit.
void set_up_serial_port() {
  out(com1 + 1, 0x00);  // no interrupts
  out(com1 + 3, 0x80);  // divisor follows
  out(com1 + 0, 0x01);  // 115200 baud
  out(com1 + 1, 0x00);
  out(com1 + 3, 0x03);  // 8N1
  out(com1 + 2, 0xC7);  // FIFOs on and cleared
}

// One entry of the 64-bit interrupt descriptor table.
struct [[gnu::packed]] gate {
  std::uint16_t offset_low;
  std::uint16_t code_segment;
  std::uint8_t stack_table;
  std::uint8_t kind;
  std::uint16_t offset_middle;
  std::uint32_t offset_high;
  std::uint32_t reserved;
};

struct [[gnu::packed]] descriptor_table_pointer {
  std::uint16_t limit;
  std::uint64_t base;
};

constexpr std::size_t exception_vectors = 32;

// Points every processor exception at its entry in boot.S, which calls bare_metal_fault():
// without this a fault becomes a triple fault and the emulator resets the machine.
void report_exceptions() {
  constexpr std::uint16_t code_segment = 0x08;   // the boot code's 64-bit code segment
  constexpr std::uint8_t interrupt_gate = 0x8E;  // present, kernel only, interrupts off
  static gate table[exception_vectors];
  for (std::size_t vector = 0; vector < exception_vectors; ++vector) {
    const std::uint64_t entry = bare_metal_fault_entries[vector];
    table[vector] = gate{.offset_low = static_cast<std::uint16_t>(entry),
                         .code_segment = code_segment,
                         .stack_table = 0,
                         .kind = interrupt_gate,
                         .offset_middle = static_cast<std::uint16_t>(entry >> 16U),
                         .offset_high = static_cast<std::uint32_t>(entry >> 32U),
                         .reserved = 0};
  }
  const descriptor_table_pointer pointer{.limit = sizeof(table) - 1,
                                         .base = reinterpret_cast<std::uintptr_t>(table)};
  asm volatile("lidt %0" : : "m"(pointer));
}

// The static constructors, as the link script gathers them, in order of priority.
void run_static_constructors() {
  for (const auto* constructor = bare_metal_init_array_start;
       constructor != bare_metal_init_array_end; ++constructor) {
    (*constructor)();
  }
}

// The multiboot information the boot loader leaves: its flags and, when bit 2 is set, the
// physical address of the command line, which starts with the image's own name.
struct multiboot_information {
  std::uint32_t flags;
  std::uint32_t unused[3];
  std::uint32_t command_line;
};

const char* arguments_of(const void* boot_information) {
  constexpr std::uint32_t has_command_line = 1U << 2U;
  const auto* information = static_cast<const multiboot_information*>(boot_information);
  if (information == nullptr || (information->flags & has_command_line) == 0) {
    return "";
  }
  // A physical address, which the boot code's one-to-one map makes a pointer.
  const char* text = reinterpret_cast<const char*>(  // NOLINT(performance-no-int-to-ptr)
      std::uintptr_t{information->command_line});
  while (*text != '\0' && *text != ' ') {  // the image's name
    ++text;
  }
  while (*text == ' ') {
    ++text;
  }
  return text;
}

// The short names of the processor's exceptions, by vector.
const char* exception_name(std::uint64_t vector) {
  constexpr const char* names[] = {"#DE", "#DB", "NMI", "#BP", "#OF", "#BR", "#UD", "#NM",
                                   "#DF", "-",   "#TS", "#NP", "#SS", "#GP", "#PF", "-",
                                   "#MF", "#AC", "#MC", "#XM", "#VE", "#CP"};
  return vector < std::size(names) ? names[vector] : "-";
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

void print_hex(std::uint64_t number) {
  print("0x");
  for (int shift = 60; shift >= 0; shift -= 4) {
    put("0123456789abcdef"[(number >> static_cast<unsigned>(shift)) & 15U]);
  }
}

[[noreturn]] void finish(bool passed) {
  print(passed ? "\nPASSED\n" : "\nFAILED\n");
  while (true) {
    asm volatile("cli; hlt");
  }
}

}  // namespace bare_metal

// Entered from the boot code, with the boot loader's information.
extern "C" void bare_metal_main(const void* information) {
  set_up_serial_port();
  report_exceptions();
  bare_metal::print("\n" BARE_METAL_FIRST_LINE "\n");
  run_static_constructors();
  test_main(arguments_of(information));
  bare_metal::finish(false);  // a test that returns has not said it passed
}

// Entered from boot.S on any processor exception: reports it and stops, so that the run
// fails at once with the reason instead of waiting out its time.
extern "C" [[noreturn]] void bare_metal_fault(std::uint64_t vector, std::uint64_t error_code,
                                              std::uint64_t address, std::uint64_t page_address) {
  bare_metal::print("\nprocessor exception ");
  bare_metal::print(vector);
  bare_metal::print(" (");
  bare_metal::print(exception_name(vector));
  bare_metal::print(") at ");
  bare_metal::print_hex(address);
  bare_metal::print(", error code ");
  bare_metal::print_hex(error_code);
  constexpr std::uint64_t page_fault = 14;
  if (vector == page_fault) {
    bare_metal::print(", page fault address ");
    bare_metal::print_hex(page_address);
  }
  bare_metal::finish(false);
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

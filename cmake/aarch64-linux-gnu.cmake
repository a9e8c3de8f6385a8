# Cross-builds for 64-bit ARM Linux with Debian's cross compiler, against the target's
# libraries from Debian's multiarch packages (libgtest-dev:arm64 and what it pulls in),
# and runs the target's programs under qemu-user, which finds the target's loader and
# libraries in their multiarch places.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

find_program(QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_AARCH64})

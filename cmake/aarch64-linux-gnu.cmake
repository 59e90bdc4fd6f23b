# Cross-compiling for 64-bit ARM Linux with Debian's cross toolchain (g++-aarch64-linux-gnu
# and its -cross libraries). The C library, the C++ library and their start files come
# from the cross root; the installer is the same static-pie executable as on x86-64.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(HALVERN_CROSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${HALVERN_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${HALVERN_CROSS_TRIPLET}-g++)

# Libraries and headers come from the cross root (and the prefix of our own builds,
# which the project prepends); programs such as perl or python run from the host.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${HALVERN_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs, gtest_discover_tests and try_run run under user-mode emulation (Debian's
# qemu-user-static). The test programs are linked dynamically: the emulator finds their
# program interpreter and libraries in the cross root.
find_program(HALVERN_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(NOT HALVERN_QEMU_AARCH64)
  set(HALVERN_QEMU_AARCH64 qemu-aarch64-static)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${HALVERN_QEMU_AARCH64} -L /usr/${HALVERN_CROSS_TRIPLET})

# Cross-compiling for 64-bit Windows with mingw-w64 on Debian. The -posix compilers are
# the ones whose C++ library has std::thread, std::latch and std::counting_semaphore.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(HALVERN_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${HALVERN_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${HALVERN_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${HALVERN_MINGW_TRIPLET}-windres)

# Libraries and headers come from the cross root (and the prefix of our own builds,
# which the project prepends); programs such as perl or python run from the host.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${HALVERN_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs and gtest_discover_tests run through Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)

# Static executables need nothing beyond the system DLLs of Windows itself.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)


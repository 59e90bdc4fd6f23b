# Third-party libraries. ISA-L, libsodium, fmt and cpp-httplib come from .deps/<platform>/prefix, built
# there by scripts/third-party from Debian's source packages; the rest from Debian's
# -dev packages (or, for Windows and 64-bit ARM Linux, from the same prefix).
if(WIN32)
  set(HALVERN_DEPS_PREFIX ${CMAKE_SOURCE_DIR}/.deps/windows/prefix)
elseif(CMAKE_CROSSCOMPILING)
  set(HALVERN_DEPS_PREFIX ${CMAKE_SOURCE_DIR}/.deps/${CMAKE_SYSTEM_PROCESSOR}/prefix)
else()
  set(HALVERN_DEPS_PREFIX ${CMAKE_SOURCE_DIR}/.deps/linux/prefix)
endif()
list(PREPEND CMAKE_PREFIX_PATH ${HALVERN_DEPS_PREFIX})
list(PREPEND CMAKE_FIND_ROOT_PATH ${HALVERN_DEPS_PREFIX})

find_package(Threads REQUIRED)
# zlib only for the extraction benchmark (bench/, not on Windows), which times ISA-L's
# inflater against it; nothing the installer links uses it.
if(NOT WIN32)
  set(ZLIB_USE_STATIC_LIBS ON)
  find_package(ZLIB REQUIRED)
endif()

# ISA-L: the inflater and CRC-32 of entry data.
find_path(ISAL_INCLUDE_DIR isa-l/igzip_lib.h PATHS ${HALVERN_DEPS_PREFIX}/include NO_DEFAULT_PATH REQUIRED)
find_library(ISAL_LIBRARY NAMES libisal.a PATHS ${HALVERN_DEPS_PREFIX}/lib NO_DEFAULT_PATH REQUIRED)
add_library(isal_static INTERFACE)
target_include_directories(isal_static SYSTEM INTERFACE ${ISAL_INCLUDE_DIR})
target_link_libraries(isal_static INTERFACE ${ISAL_LIBRARY})

# libsodium: Ed25519 and BLAKE2b-512 for the archive's signature, static.
find_path(SODIUM_INCLUDE_DIR sodium.h PATHS ${HALVERN_DEPS_PREFIX}/include NO_DEFAULT_PATH REQUIRED)
find_library(SODIUM_LIBRARY NAMES libsodium.a PATHS ${HALVERN_DEPS_PREFIX}/lib NO_DEFAULT_PATH REQUIRED)
add_library(sodium_static INTERFACE)
target_include_directories(sodium_static SYSTEM INTERFACE ${SODIUM_INCLUDE_DIR})
target_link_libraries(sodium_static INTERFACE ${SODIUM_LIBRARY})
target_compile_definitions(sodium_static INTERFACE SODIUM_STATIC)

# RE2: its static archive, so the installer needs no shared RE2 at run time.
find_path(RE2_INCLUDE_DIR re2/re2.h REQUIRED)
find_library(RE2_LIBRARY NAMES libre2.a re2 REQUIRED)
add_library(re2_static INTERFACE)
target_include_directories(re2_static INTERFACE ${RE2_INCLUDE_DIR})
target_link_libraries(re2_static INTERFACE ${RE2_LIBRARY} Threads::Threads)

# fmt: its static archive. Compiled header-only instead, every file that formats would
# compile fmt's implementation again (a fifth of the build's time).
find_path(FMT_INCLUDE_DIR fmt/format.h PATHS ${HALVERN_DEPS_PREFIX}/include NO_DEFAULT_PATH REQUIRED)
find_library(FMT_LIBRARY NAMES libfmt.a PATHS ${HALVERN_DEPS_PREFIX}/lib NO_DEFAULT_PATH REQUIRED)
add_library(fmt_static INTERFACE)
target_include_directories(fmt_static SYSTEM INTERFACE ${FMT_INCLUDE_DIR})
target_link_libraries(fmt_static INTERFACE ${FMT_LIBRARY})

# cpp-httplib, header-only, without TLS or compression.
find_path(HTTPLIB_INCLUDE_DIR httplib.h PATHS ${HALVERN_DEPS_PREFIX}/include NO_DEFAULT_PATH REQUIRED)
add_library(httplib_header_only INTERFACE)
target_include_directories(httplib_header_only SYSTEM INTERFACE ${HTTPLIB_INCLUDE_DIR})
target_link_libraries(httplib_header_only INTERFACE Threads::Threads)
if(WIN32)
  target_link_libraries(httplib_header_only INTERFACE ws2_32 crypt32)
endif()

if(HALVERN_TESTS)
  find_package(GTest REQUIRED)
endif()

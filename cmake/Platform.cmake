# halvern_add_library(NAME SOURCES ... [PLATFORM base ...] [DEPS ...])
#   A static library of one folder. Each PLATFORM base adds base_posix.cpp or
#   base_windows.cpp, whichever matches the platform being built.
function(halvern_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PLATFORM;DEPS" ${ARGN})
  set(sources ${ARG_SOURCES})
  foreach(base IN LISTS ARG_PLATFORM)
    list(APPEND sources ${base}_${HALVERN_PLATFORM}.cpp)
  endforeach()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# The label of the folder a test is declared in: `zip` for pkg/Util/zip (and its fuzz
# folder), `main` for main/, `executable` for tests/executable/.
function(halvern_folder_label out)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(rel MATCHES "^pkg/Util/([^/]+)")
    set(label ${CMAKE_MATCH_1})
  elseif(rel MATCHES "^tests/([^/]+)")
    set(label ${CMAKE_MATCH_1})
  else()
    string(REGEX REPLACE "/.*" "" label "${rel}")
  endif()
  set(${out} ${label} PARENT_SCOPE)
endfunction()

# halvern_add_test(NAME SOURCES ... [DEPS ...] [PLATFORMS posix windows] [LABELS ...]
#                  [TIMEOUT seconds] [RESOURCE_LOCK name] [SLOW_CASES filter]
#                  [EMULATED] [EMULATED_SKIP case ...])
#   A GoogleTest executable whose cases CTest discovers, built for the platforms listed
#   (posix alone unless told: most tests drive Linux programs), linked with the test
#   support of tests/support. Its cases carry the label of their folder
#   (halvern_folder_label: `ctest -L zip`) and the LABELS given; those matching the
#   GoogleTest filter SLOW_CASES carry the label slow as well. TIMEOUT is per case (300 s
#   unless told); cases sharing a RESOURCE_LOCK never run at the same time. The Windows
#   cases run under Wine, are listed when CTest runs (so the build needs no Wine) and carry
#   the label windows.
#   A cross build for another Linux architecture (scripts/build-aarch64) runs its tests
#   under a user-mode emulator. Only those marked EMULATED are listed there, with the label
#   emulated, less their slow cases and the cases EMULATED_SKIP names (GoogleTest names or
#   patterns); the others are built only when asked for. Mark a test EMULATED when it needs
#   neither root, nor a container, nor to start a program built for that architecture
#   (without binfmt_misc the kernel runs the host's programs only); skip there the cases
#   that hold the wall clock to a few tens of milliseconds, which emulation stretches
#   unevenly, those that count the process's threads (the emulator's own count too), and
#   those that walk from the root directory by descriptor (the test programs run with the
#   cross libraries' root as the emulator's prefix, which an open of "/" yields).
function(halvern_add_test name)
  if(NOT HALVERN_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "EMULATED" "TIMEOUT;RESOURCE_LOCK;SLOW_CASES"
                        "SOURCES;DEPS;PLATFORMS;LABELS;EMULATED_SKIP" ${ARGN})
  if(NOT ARG_PLATFORMS)
    set(ARG_PLATFORMS posix)
  endif()
  if(NOT HALVERN_PLATFORM IN_LIST ARG_PLATFORMS)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} halvern_test_support
                        GTest::gtest GTest::gmock GTest::gtest_main)
  # Every test of the folder, fuzz replays included, carries the folder's label: a
  # directory's labels reach the cases GoogleTest discovers as well.
  halvern_folder_label(folder)
  set_property(DIRECTORY APPEND PROPERTY LABELS ${folder})
  set(labels ${ARG_LABELS})
  set(discovery DISCOVERY_TIMEOUT 60)
  if(WIN32)
    list(APPEND labels windows)
    list(APPEND discovery DISCOVERY_MODE PRE_TEST)
  elseif(HALVERN_CROSS_LINUX)
    if(NOT ARG_EMULATED)
      set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
      return()
    endif()
    # The one label there besides the folder's: the others choose builds (tsan) or cases
    # (slow) it has not.
    set(labels emulated)
  endif()
  set(properties TIMEOUT ${ARG_TIMEOUT})
  if(ARG_RESOURCE_LOCK)
    list(APPEND properties RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  if(HALVERN_CROSS_LINUX)
    set(skipped ${ARG_EMULATED_SKIP} ${ARG_SLOW_CASES})
    list(JOIN skipped ":" skipped)
    if(skipped)
      set(skipped "-${skipped}")
    endif()
    halvern_discover_cases(${name} "${skipped}" "${labels}" ${discovery}
                           PROPERTIES ${properties})
    return()
  endif()
  if(NOT ARG_SLOW_CASES)
    halvern_discover_cases(${name} "" "${labels}" ${discovery} PROPERTIES ${properties})
    return()
  endif()
  halvern_discover_cases(${name} "-${ARG_SLOW_CASES}" "${labels}" ${discovery}
                         PROPERTIES ${properties})
  list(APPEND labels slow)
  halvern_discover_cases(${name} "${ARG_SLOW_CASES}" "${labels}" ${discovery}
                         PROPERTIES ${properties})
endfunction()

# The cases of one GoogleTest executable that match `filter` (all when empty), with the
# labels given; a list of labels passes through gtest_discover_tests as one value.
function(halvern_discover_cases name filter labels)
  set(args ${ARGN})
  if(filter)
    list(PREPEND args TEST_FILTER "${filter}")
  endif()
  if(labels)
    string(REPLACE ";" "\\;" labels "${labels}")
    list(APPEND args LABELS "${labels}")
  endif()
  gtest_discover_tests(${name} ${args})
endfunction()

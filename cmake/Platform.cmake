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

# halvern_add_test(NAME SOURCES ... [DEPS ...] [PLATFORMS posix windows])
#   A GoogleTest executable whose cases CTest discovers, built for the platforms listed
#   (posix alone unless told: most tests drive Linux programs). The Windows cases run
#   under Wine, are listed when CTest runs (so the build needs no Wine) and carry the
#   label windows.
function(halvern_add_test name)
  if(NOT HALVERN_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PLATFORMS" ${ARGN})
  if(NOT ARG_PLATFORMS)
    set(ARG_PLATFORMS posix)
  endif()
  if(NOT HALVERN_PLATFORM IN_LIST ARG_PLATFORMS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(WIN32)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 300 LABELS windows)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()

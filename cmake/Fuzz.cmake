# The fuzz targets, each declared once beside its code with halvern_add_fuzz.
#
# halvern_add_fuzz(NAME SOURCES ... SEEDS dir [DEPS ...] [COVER lib ...] [MAX_LEN bytes]
#                  [FUZZ_DEFINITIONS ...])
#   With -DHALVERN_FUZZ=ON (clang; scripts/fuzz): the libFuzzer executable NAME at the top
#   of the build tree, and its short CI run, the CTest test NAME (label fuzz): the seeds,
#   then 20 s of fuzzing, new inputs into a scratch corpus in build/fuzz-ci/NAME, findings
#   beside it; the test carries the label fuzz and its folder's. COVER names the project libraries whose own code is instrumented for
#   coverage; FUZZ_DEFINITIONS are compile definitions of the fuzzing build alone. Each
#   target is listed in <build>/fuzz-targets.txt as "NAME SEEDS MAX_LEN", which
#   scripts/fuzz reads for its long sessions.
#   Otherwise, in a build with tests (not Windows): NAME_replay, which feeds every seed to
#   the target's entry once, as the CTest test NAME_seeds, with its folder's label.
#   SEEDS is relative to the calling folder; MAX_LEN, the largest input, 8192 unless told.
include_guard(GLOBAL)

set(HALVERN_FUZZ_LIST ${CMAKE_BINARY_DIR}/fuzz-targets.txt)
file(WRITE ${HALVERN_FUZZ_LIST} "")

function(halvern_add_fuzz name)
  cmake_parse_arguments(ARG "" "SEEDS;MAX_LEN" "SOURCES;DEPS;COVER;FUZZ_DEFINITIONS" ${ARGN})
  if(WIN32)
    return()
  endif()
  if(NOT ARG_SEEDS OR NOT ARG_SOURCES)
    message(FATAL_ERROR "halvern_add_fuzz(${name}): SOURCES and SEEDS are required")
  endif()
  if(NOT ARG_MAX_LEN)
    set(ARG_MAX_LEN 8192)
  endif()
  get_filename_component(seeds ${ARG_SEEDS} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})

  if(HALVERN_FUZZ)
    foreach(lib IN LISTS ARG_COVER)
      target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link)
    endforeach()
    add_executable(${name} ${ARG_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_compile_definitions(${name} PRIVATE ${ARG_FUZZ_DEFINITIONS})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

    set(scratch ${CMAKE_BINARY_DIR}/fuzz-ci/${name})
    file(MAKE_DIRECTORY ${scratch}/corpus)
    add_test(NAME ${name}
      COMMAND ${name} -max_total_time=20 -timeout=10 -rss_limit_mb=1024 -max_len=${ARG_MAX_LEN}
              -print_final_stats=1 -artifact_prefix=${scratch}/ ${scratch}/corpus ${seeds})
    halvern_folder_label(folder)
    set_tests_properties(${name} PROPERTIES LABELS "fuzz;${folder}" TIMEOUT 180
      ENVIRONMENT "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")
    file(APPEND ${HALVERN_FUZZ_LIST} "${name} ${seeds} ${ARG_MAX_LEN}\n")
  elseif(HALVERN_TESTS)
    add_executable(${name}_replay ${ARG_SOURCES}
      ${CMAKE_SOURCE_DIR}/tests/support/fuzz_replay_main.cpp)
    target_include_directories(${name}_replay PRIVATE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name}_replay PRIVATE ${ARG_DEPS})
    add_test(NAME ${name}_seeds COMMAND ${name}_replay ${seeds})
    halvern_folder_label(folder)
    set_tests_properties(${name}_seeds PROPERTIES LABELS ${folder})
  endif()
endfunction()

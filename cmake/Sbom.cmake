# halvern_add_sbom(TARGET)
#   Writes <name>.cdx.json beside the executable TARGET each time it is linked: a CycloneDX
#   document of every library the linker took in (from its map, <file>.map beside it),
#   mapped through cmake/sbom-components.json, with the executable's SHA-256. A library the
#   table does not know fails the link. The test Sbom.<TARGET> links the executable again
#   with the linker's --trace and checks the document against what it names.
#   The link takes files from outside the build (libc.a, libstdc++.a, the cross toolchains'
#   runtimes) that the compiler driver finds by itself, so the build does not know them: a
#   check before every link (<TARGET>-linked-inputs) compares the files the last link read,
#   as its map names them, with how they were then, and makes the link run again when one
#   was upgraded or replaced, so that the document is always that of the link beside it.
#   Only for the builds that are shipped: not the sanitizer or fuzzing builds.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(HALVERN_SBOM_DIR ${CMAKE_CURRENT_LIST_DIR})

function(halvern_add_sbom target)
  if(HALVERN_SANITIZE OR HALVERN_FUZZ)
    return()
  endif()
  set(exe $<TARGET_FILE:${target}>)
  set(map $<TARGET_FILE_DIR:${target}>/$<TARGET_FILE_BASE_NAME:${target}>.map)
  set(sbom $<TARGET_FILE_DIR:${target}>/$<TARGET_FILE_BASE_NAME:${target}>.cdx.json)
  set(state ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${target}-sbom)
  set(record ${state}/linked-inputs.json)
  set(stamp ${state}/linked-inputs.stamp)
  set(generator ${HALVERN_SBOM_DIR}/sbom.py)
  target_link_options(${target} PRIVATE LINKER:-Map=${map})
  # Runs at every build; the stamp, rewritten only when a file the last link read changed,
  # is restatted (a byproduct), so an unchanged one leaves the link alone.
  add_custom_target(${target}-linked-inputs
    COMMAND ${Python3_EXECUTABLE} ${generator} --check-inputs ${record} --stamp ${stamp}
    BYPRODUCTS ${stamp}
    COMMENT "Checking the libraries ${target} was linked from"
    VERBATIM)
  add_dependencies(${target} ${target}-linked-inputs)
  # Linked again when the table, the pins or the generator change, so the document follows.
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS
    ${HALVERN_SBOM_DIR}/sbom-components.json ${generator}
    ${CMAKE_SOURCE_DIR}/scripts/third-party ${stamp})
  # The header-only libraries compiled in, and the programs that built it.
  set(headers --header ${HTTPLIB_INCLUDE_DIR}/httplib.h)
  set(tools --tool ${CMAKE_CXX_COMPILER} --tool ${CMAKE_C_COMPILER} --tool ${CMAKE_COMMAND}
            --tool ${CMAKE_MAKE_PROGRAM})
  if(CMAKE_LINKER)
    list(APPEND tools --tool ${CMAKE_LINKER})
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${Python3_EXECUTABLE} ${generator}
            --map ${map} --executable ${exe} --output ${sbom} --record ${record}
            --table ${HALVERN_SBOM_DIR}/sbom-components.json
            --third-party ${CMAKE_SOURCE_DIR}/scripts/third-party
            --prefix ${HALVERN_DEPS_PREFIX} --build-dir ${CMAKE_BINARY_DIR}
            --source-dir ${CMAKE_SOURCE_DIR} --name ${target} --version ${HALVERN_VERSION}
            ${headers} ${tools}
    VERBATIM)
  if(HALVERN_TESTS AND CMAKE_GENERATOR STREQUAL "Ninja")
    add_test(NAME Sbom.${target}
      COMMAND ${Python3_EXECUTABLE} ${HALVERN_SBOM_DIR}/sbom_test.py
              --build-dir ${CMAKE_BINARY_DIR} --source-dir ${CMAKE_SOURCE_DIR}
              --ninja ${CMAKE_MAKE_PROGRAM} --target ${target}
              --executable ${exe} --sbom ${sbom})
    set_tests_properties(Sbom.${target} PROPERTIES TIMEOUT 120)
    if(WIN32)
      set_tests_properties(Sbom.${target} PROPERTIES LABELS windows)
    elseif(HALVERN_CROSS_LINUX)
      set_tests_properties(Sbom.${target} PROPERTIES LABELS emulated)
    endif()
  endif()
endfunction()

# The generator's own cases, once, in the Linux builds that are shipped.
if(HALVERN_TESTS AND NOT WIN32 AND NOT HALVERN_CROSS_LINUX AND NOT HALVERN_SANITIZE
   AND NOT HALVERN_FUZZ)
  add_test(NAME SbomGenerator
    COMMAND ${Python3_EXECUTABLE} ${HALVERN_SBOM_DIR}/sbom_generator_test.py)
  set_tests_properties(SbomGenerator PROPERTIES TIMEOUT 120)
endif()

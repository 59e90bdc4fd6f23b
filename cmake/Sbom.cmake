# halvern_add_sbom(TARGET)
#   Writes <name>.cdx.json beside the executable TARGET each time it is linked: a CycloneDX
#   document of every library the linker took in (from its map, <file>.map beside it),
#   mapped through cmake/sbom-components.json, with the executable's SHA-256. A library the
#   table does not know fails the link. The test Sbom.<TARGET> links the executable again
#   with the linker's --trace and checks the document against what it names.
#   Only for the builds that are shipped: not the sanitizer or fuzzing builds.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

function(halvern_add_sbom target)
  if(HALVERN_SANITIZE OR HALVERN_FUZZ)
    return()
  endif()
  set(exe $<TARGET_FILE:${target}>)
  set(map $<TARGET_FILE_DIR:${target}>/$<TARGET_FILE_BASE_NAME:${target}>.map)
  set(sbom $<TARGET_FILE_DIR:${target}>/$<TARGET_FILE_BASE_NAME:${target}>.cdx.json)
  target_link_options(${target} PRIVATE LINKER:-Map=${map})
  # Linked again when the table, the pins or the generator change, so the document follows.
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS
    ${CMAKE_SOURCE_DIR}/cmake/sbom-components.json ${CMAKE_SOURCE_DIR}/cmake/sbom.py
    ${CMAKE_SOURCE_DIR}/scripts/third-party)
  # The header-only libraries compiled in, and the programs that built it.
  set(headers --header ${HTTPLIB_INCLUDE_DIR}/httplib.h)
  set(tools --tool ${CMAKE_CXX_COMPILER} --tool ${CMAKE_C_COMPILER} --tool ${CMAKE_COMMAND}
            --tool ${CMAKE_MAKE_PROGRAM})
  if(CMAKE_LINKER)
    list(APPEND tools --tool ${CMAKE_LINKER})
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/sbom.py
            --map ${map} --executable ${exe} --output ${sbom}
            --table ${CMAKE_SOURCE_DIR}/cmake/sbom-components.json
            --third-party ${CMAKE_SOURCE_DIR}/scripts/third-party
            --prefix ${HALVERN_DEPS_PREFIX} --build-dir ${CMAKE_BINARY_DIR}
            --source-dir ${CMAKE_SOURCE_DIR} --name ${target} --version ${HALVERN_VERSION}
            ${headers} ${tools}
    VERBATIM)
  if(HALVERN_TESTS AND CMAKE_GENERATOR STREQUAL "Ninja")
    add_test(NAME Sbom.${target}
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/sbom_test.py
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
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/sbom_generator_test.py)
  set_tests_properties(SbomGenerator PROPERTIES TIMEOUT 120)
endif()

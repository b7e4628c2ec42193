# The unit and spine suites once more under AddressSanitizer with
# UndefinedBehaviorSanitizer: a twin of the plug-in's objects and of each suite,
# built with the sanitizers, each test run as its own ctest. The twins are made at the
# end of the configuration, once every file here has added its libraries.
if(NOT PLIVETFL_TESTS)
  return()
endif()
option(PLIVETFL_SANITIZED_SUITES "Build and run the unit and spine suites under ASan and UBSan" ON)
if(NOT PLIVETFL_SANITIZED_SUITES)
  return()
endif()
include(GoogleTest)

set(PLIVETFL_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)

# A copy of `target` named `twin` from the same sources, includes, definitions,
# options and libraries, with `static` linked where `target` links plivetfl_static.
function(plivetfl_sanitized_twin target twin kind static)
  get_target_property(sources ${target} SOURCES)
  if(kind STREQUAL "OBJECT")
    add_library(${twin} OBJECT ${sources})
  else()
    add_executable(${twin} ${sources})
  endif()
  foreach(property INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS LINK_OPTIONS)
    get_target_property(values ${target} ${property})
    if(values)
      set_property(TARGET ${twin} PROPERTY ${property} ${values})
    endif()
  endforeach()
  get_target_property(libraries ${target} LINK_LIBRARIES)
  if(libraries)
    if(static)
      list(TRANSFORM libraries REPLACE "^plivetfl_static$" ${static})
    endif()
    target_link_libraries(${twin} PRIVATE ${libraries})
  endif()
  target_compile_options(${twin} PRIVATE ${PLIVETFL_SANITIZE_FLAGS})
  target_link_options(${twin} PRIVATE ${PLIVETFL_SANITIZE_FLAGS})
endfunction()

function(plivetfl_add_sanitized_suites)
  plivetfl_sanitized_twin(plivetfl_objects plivetfl_asan_objects OBJECT "")
  get_target_property(public_libraries plivetfl_objects INTERFACE_LINK_LIBRARIES)
  get_target_property(public_includes plivetfl_objects INTERFACE_INCLUDE_DIRECTORIES)
  add_library(plivetfl_asan_static STATIC $<TARGET_OBJECTS:plivetfl_asan_objects>)
  target_include_directories(plivetfl_asan_static PUBLIC ${public_includes})
  target_link_libraries(plivetfl_asan_static PUBLIC ${public_libraries})

  # One process per test, as in the suites themselves, so no test sees
  # another's process-wide state.
  foreach(suite unit spine)
    plivetfl_sanitized_twin(${suite}_tests ${suite}_tests_asan EXECUTABLE plivetfl_asan_static)
    target_sources(${suite}_tests_asan PRIVATE ${CMAKE_SOURCE_DIR}/tests/sanitizers/sanitizer_defaults.cpp)
    set_target_properties(${suite}_tests_asan PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    set(tmp ${CMAKE_BINARY_DIR}/test-tmp/asan-${suite})
    file(MAKE_DIRECTORY ${tmp})
    set(lock)
    if(suite STREQUAL "spine")
      set(lock RESOURCE_LOCK mcp_port_47800)
    endif()
    gtest_discover_tests(${suite}_tests_asan TEST_PREFIX "asan." DISCOVERY_TIMEOUT 120
      PROPERTIES TIMEOUT 300 ${lock} ENVIRONMENT "TMPDIR=${tmp}")
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL plivetfl_add_sanitized_suites)

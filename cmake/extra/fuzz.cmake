# Fuzz harnesses: tests/fuzz/NAME_fuzz.cpp, each with its seeds, its dictionary
# and the inputs that once failed (tests/fuzz/{seeds,dict,regressions}/NAME).
# libFuzzer needs clang while the build uses g++, so each fuzz test compiles its
# harness with clang++ itself (tests/fuzz/run_fuzz.sh) and runs it for a short
# bounded time; scripts/fuzz runs them longer. The ordinary build links every
# harness into a replay program that runs its seeds and regressions once.
if(NOT PLIVETFL_TESTS)
  return()
endif()

set(PLIVETFL_FUZZ_SECONDS 30 CACHE STRING "Seconds each fuzz test runs its harness")
file(GLOB fuzz_harnesses CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/*_fuzz.cpp)
foreach(harness IN LISTS fuzz_harnesses)
  get_filename_component(file_name ${harness} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" name ${file_name})
  file(STRINGS ${harness} libs_line REGEX "^// fuzz-libs:")
  file(STRINGS ${harness} options_line REGEX "^// fuzz-options:")
  string(REGEX REPLACE "^// fuzz-libs: *" "" libs "${libs_line}")
  separate_arguments(libs UNIX_COMMAND "${libs}")
  set(limit_args)
  if(options_line MATCHES "-malloc_limit_mb=([0-9]+)")
    set(limit_args --malloc-limit-mb ${CMAKE_MATCH_1})
  endif()

  add_executable(fuzz_replay_${name} ${harness} ${CMAKE_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
  target_include_directories(fuzz_replay_${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(fuzz_replay_${name} PRIVATE plivetfl_static ${libs})
  set_target_properties(fuzz_replay_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_test(NAME fuzz_replay.${name}
           COMMAND fuzz_replay_${name} ${limit_args}
                   ${CMAKE_SOURCE_DIR}/tests/fuzz/seeds/${name} ${CMAKE_SOURCE_DIR}/tests/fuzz/regressions/${name})
  set_tests_properties(fuzz_replay.${name} PROPERTIES TIMEOUT 120
    ENVIRONMENT "TMPDIR=${CMAKE_BINARY_DIR}/test-tmp/fuzz")

  add_test(NAME fuzz.${name}
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/fuzz/run_fuzz.sh
                   ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/fuzz ${name} ${PLIVETFL_FUZZ_SECONDS})
  set_tests_properties(fuzz.${name} PROPERTIES TIMEOUT 400
    ENVIRONMENT "TMPDIR=${CMAKE_BINARY_DIR}/test-tmp/fuzz")
endforeach()
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/test-tmp/fuzz)

# Audio reading and the master recorder: libmpg123 decodes MP3 files for the
# plug-in; libebur128 and libsndfile are only the reference the tests and the
# benchmarks measure against.
pkg_check_modules(MPG123 REQUIRED IMPORTED_TARGET libmpg123)
target_link_libraries(plivetfl_objects PUBLIC PkgConfig::MPG123)

if(PLIVETFL_TESTS OR PLIVETFL_BENCH)
  pkg_check_modules(EBUR128 REQUIRED IMPORTED_TARGET libebur128)
  pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
endif()

if(PLIVETFL_TESTS)
  target_link_libraries(unit_tests PRIVATE PkgConfig::EBUR128 PkgConfig::SNDFILE)
  target_compile_definitions(unit_tests PRIVATE PLIVETFL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()

if(PLIVETFL_BENCH)
  foreach(b bench_loudness bench_wav_read bench_mp3_decode bench_recorder_push)
    if(TARGET ${b})
      target_link_libraries(${b} PRIVATE PkgConfig::EBUR128 PkgConfig::SNDFILE PkgConfig::MPG123)
    endif()
  endforeach()
endif()

# The recorder's push, drain and status under ThreadSanitizer, in a program of
# its own so that the rest of the suite runs at full speed.
if(PLIVETFL_TESTS)
  find_package(GTest REQUIRED)
  add_executable(recorder_tsan_tests
    ${CMAKE_SOURCE_DIR}/tests/tsan/recorder_concurrency_test.cpp
    ${CMAKE_SOURCE_DIR}/recorder/master_recorder.cpp
    ${CMAKE_SOURCE_DIR}/core/log.cpp
    ${CMAKE_SOURCE_DIR}/core/host_state.cpp
    ${CMAKE_SOURCE_DIR}/platform/posix/disk_posix.cpp
    ${CMAKE_SOURCE_DIR}/platform/posix/files_posix.cpp
    ${CMAKE_SOURCE_DIR}/platform/posix/folders_posix.cpp)
  target_include_directories(recorder_tsan_tests PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(recorder_tsan_tests PRIVATE -fsanitize=thread -O1 -g)
  target_link_options(recorder_tsan_tests PRIVATE -fsanitize=thread)
  target_link_libraries(recorder_tsan_tests PRIVATE GTest::gtest GTest::gtest_main Threads::Threads)
  add_test(NAME tsan.recorder COMMAND recorder_tsan_tests)
  set_tests_properties(tsan.recorder PROPERTIES
    ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1" TIMEOUT 600)
endif()

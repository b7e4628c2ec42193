# The engine routines' tests under AddressSanitizer, in a program of their
# own: the plug-in's engine access and the simulated engine built with it, so
# a record or string smaller than what FL's routines write is caught.
if(PLIVETFL_TESTS)
  file(GLOB asan_engine_sources CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/engine/*.cpp ${CMAKE_SOURCE_DIR}/devhost/engine/*.cpp ${CMAKE_SOURCE_DIR}/devhost/posix/*.cpp)
  add_executable(engine_asan_tests
    ${asan_engine_sources}
    ${CMAKE_SOURCE_DIR}/plugins/plugin_lookup.cpp
    ${CMAKE_SOURCE_DIR}/core/log.cpp
    ${CMAKE_SOURCE_DIR}/core/json_text.cpp
    ${CMAKE_SOURCE_DIR}/platform/posix/memory_posix.cpp
    ${CMAKE_SOURCE_DIR}/platform/posix/modules_posix.cpp
    ${CMAKE_SOURCE_DIR}/platform/posix/fault_posix.cpp
    ${CMAKE_SOURCE_DIR}/platform/posix/files_posix.cpp
    ${CMAKE_SOURCE_DIR}/platform/posix/folders_posix.cpp
    ${CMAKE_SOURCE_DIR}/platform/posix/environment_posix.cpp
    ${CMAKE_SOURCE_DIR}/platform/posix/private_temp_folder_posix.cpp
    ${CMAKE_SOURCE_DIR}/platform/posix/process_posix.cpp
    ${CMAKE_SOURCE_DIR}/platform/posix/timers_posix.cpp
    ${CMAKE_SOURCE_DIR}/platform/posix/critical_section_posix.cpp
    ${CMAKE_SOURCE_DIR}/platform/memory_stream.cpp
    ${CMAKE_SOURCE_DIR}/platform/posix/registry_posix.cpp
    ${CMAKE_SOURCE_DIR}/platform/posix/window_list_posix.cpp
    ${CMAKE_SOURCE_DIR}/core/host_state.cpp
    ${CMAKE_SOURCE_DIR}/plugins/plugin_state.cpp
    ${CMAKE_SOURCE_DIR}/tests/unit/automation_clips_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/unit/plugin_state_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/unit/playlist_clips_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/unit/channels_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/unit/mixer_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/unit/piano_roll_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/unit/fl_string_test.cpp
    ${CMAKE_SOURCE_DIR}/tests/asan/clip_record_test.cpp)
  target_include_directories(engine_asan_tests PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests/unit)
  target_compile_options(engine_asan_tests PRIVATE -fsanitize=address -fno-omit-frame-pointer -O1 -g)
  target_link_options(engine_asan_tests PRIVATE -fsanitize=address ${PLIVETFL_HOST_MODULES_EXPORT})
  target_link_libraries(engine_asan_tests PRIVATE GTest::gtest GTest::gtest_main Threads::Threads ${CMAKE_DL_LIBS})
  target_link_libraries(engine_asan_tests PRIVATE PkgConfig::EXPAT)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/test-tmp/asan)
  add_test(NAME asan.engine COMMAND engine_asan_tests)
  set_tests_properties(asan.engine PROPERTIES
    ENVIRONMENT "TMPDIR=${CMAKE_BINARY_DIR}/test-tmp/asan;ASAN_OPTIONS=halt_on_error=1:detect_leaks=1" TIMEOUT 600)
endif()

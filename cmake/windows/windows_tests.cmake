# The Windows test program: the portable unit suites and the back-end's own
# tests in one plivetfl_tests.exe over GoogleTest built from Debian's sources,
# each test run by ctest under Wine. The host test holds the MCP port's lock.
enable_testing()
set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${PLIVETFL_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

set(PLIVETFL_PORTABLE_UNIT_TESTS json_text_test background_steps_test http_server_test panel_reading_test canvas_test
    server_thread_test memory_stream_test)
set(windows_test_sources)
foreach(t IN LISTS PLIVETFL_PORTABLE_UNIT_TESTS)
  list(APPEND windows_test_sources ${CMAKE_SOURCE_DIR}/tests/unit/${t}.cpp)
endforeach()
file(GLOB backend_test_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/win32/*_test.cpp
     ${CMAKE_SOURCE_DIR}/tests/win32/inner_handler.c)

# The bundle tests' key, as on POSIX, and bundles signed with it by OpenSSL.
include(cmake/bundle_test_key.cmake)
set(bundle_fixtures ${CMAKE_BINARY_DIR}/fixtures/bundles)
add_custom_command(OUTPUT ${bundle_fixtures}/demo.pflx ${bundle_fixtures}/demo.sig ${bundle_fixtures}/other-key.sig
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/win32/make_bundle_fixtures.py ${bundle_key_dir}/private.pem
          ${bundle_fixtures}
  DEPENDS ${CMAKE_SOURCE_DIR}/tests/win32/make_bundle_fixtures.py ${bundle_key_dir}/private.pem
  COMMENT "Signing the bundle fixtures" VERBATIM)

add_executable(plivetfl_tests ${windows_test_sources} ${backend_test_sources} ${bundle_key_dir}/test_bundle_key.cpp)
target_include_directories(plivetfl_tests PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(plivetfl_tests PRIVATE plivetfl_static plivetfl_engine_image gtest gmock gtest_main)
target_link_options(plivetfl_tests PRIVATE ${PLIVETFL_HOST_MODULES_DEF})
target_compile_definitions(plivetfl_tests PRIVATE PLIVETFL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
set_target_properties(plivetfl_tests PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# An MP3 of one second of a 440 Hz tone at half scale, made by sox and lame.
set(mp3_fixture ${CMAKE_BINARY_DIR}/fixtures/tone.mp3)
add_custom_command(OUTPUT ${mp3_fixture}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/fixtures
  COMMAND sox -n -r 44100 -c 2 -b 16 ${CMAKE_BINARY_DIR}/fixtures/tone.wav synth 1.0 sine 440 vol 0.5
  COMMAND lame --quiet -b 192 ${CMAKE_BINARY_DIR}/fixtures/tone.wav ${mp3_fixture}
  COMMENT "Encoding the MP3 fixture" VERBATIM)
add_custom_target(windows_fixtures DEPENDS ${mp3_fixture} ${bundle_fixtures}/demo.pflx)
add_dependencies(plivetfl_tests windows_fixtures)
string(REPLACE "/" "\\\\" mp3_fixture_windows "Z:${mp3_fixture}")
string(REPLACE "/" "\\\\" bundle_fixtures_windows "Z:${bundle_fixtures}")
target_compile_definitions(plivetfl_tests PRIVATE PLIVETFL_MP3_FIXTURE="${mp3_fixture_windows}"
  PLIVETFL_BUNDLE_FIXTURES="${bundle_fixtures_windows}")

# Wine sees the build machine's root as drive Z:.
set(PLIVETFL_TEST_TMP ${CMAKE_BINARY_DIR}/test-tmp)
file(MAKE_DIRECTORY ${PLIVETFL_TEST_TMP}/unit)
string(REPLACE "/" "\\\\" test_tmp_windows "Z:${PLIVETFL_TEST_TMP}/unit")

# Wine's DirectWrite breaks no word that is wider than its line (no emergency
# break): that one measurement is left to Windows itself.
set(wine_lacks "CairoCanvas.MeasuresTrailingBlanksAndWrappedHeight")

include(GoogleTest)
gtest_discover_tests(plivetfl_tests DISCOVERY_TIMEOUT 120 TEST_PREFIX "windows." TEST_FILTER "-${wine_lacks}"
  PROPERTIES TIMEOUT 120
             ENVIRONMENT "TMP=${test_tmp_windows};TEMP=${test_tmp_windows};PLIVETFL_WINDOWS_BUILD=${CMAKE_BINARY_DIR}")

# A Windows client of the pipe, which the host tests drive from Linux.
add_executable(pipe_client ${CMAKE_SOURCE_DIR}/tests/win32/pipe_client.cpp)
target_link_libraries(pipe_client PRIVATE plivetfl_static)
set_target_properties(pipe_client PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# A program that writes back the arguments it was started with.
add_executable(args_echo ${CMAKE_SOURCE_DIR}/tests/win32/args_echo.cpp)
set_target_properties(args_echo PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
add_dependencies(plivetfl_tests args_echo)

# The host under Wine, driven from Linux with curl, the Windows pipe client and snapshots.
add_test(NAME windows.host
         COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider ${CMAKE_SOURCE_DIR}/tests/win32/test_windows_host.py)
set_tests_properties(windows.host PROPERTIES
  ENVIRONMENT "PLIVETFL_SOURCE=${CMAKE_SOURCE_DIR};PLIVETFL_WINDOWS_BUILD=${CMAKE_BINARY_DIR};PYTHONDONTWRITEBYTECODE=1"
  RESOURCE_LOCK mcp_port_47800 TIMEOUT 600)

# The PE images as MinGW-w64's objdump reads them: one export, Windows' DLLs only.
add_test(NAME windows.images
         COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider ${CMAKE_SOURCE_DIR}/tests/win32/test_clap_image.py)
set_tests_properties(windows.images PROPERTIES
  ENVIRONMENT "PLIVETFL_WINDOWS_BUILD=${CMAKE_BINARY_DIR};PYTHONDONTWRITEBYTECODE=1" TIMEOUT 120)

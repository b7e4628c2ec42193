# Downloads and signed extension bundles: libcurl for the transfer, OpenSSL 3
# for SHA-256 and ECDSA P-256, the bundle key as a build setting, and the
# bundle tests with a key pair of their own plus a bounded fuzz run.

pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
find_package(OpenSSL 3 REQUIRED)
target_link_libraries(plivetfl_objects PUBLIC PkgConfig::CURL OpenSSL::Crypto)

# The public key of the extensions' signer: 128 hex digits (X then Y of the
# P-256 point). Empty means the build accepts no bundle at all.
set(PLIVETFL_BUNDLE_PUBLIC_KEY "" CACHE STRING
    "Public key that extension bundles must be signed for (hex X||Y, 128 digits)")
if(NOT PLIVETFL_BUNDLE_PUBLIC_KEY STREQUAL "" AND NOT PLIVETFL_BUNDLE_PUBLIC_KEY MATCHES "^[0-9a-fA-F]+$")
  message(FATAL_ERROR "PLIVETFL_BUNDLE_PUBLIC_KEY must be hex digits")
endif()
string(LENGTH "${PLIVETFL_BUNDLE_PUBLIC_KEY}" bundle_key_length)
if(NOT bundle_key_length EQUAL 0 AND NOT bundle_key_length EQUAL 128)
  message(FATAL_ERROR "PLIVETFL_BUNDLE_PUBLIC_KEY must be 128 hex digits (64 bytes)")
endif()
set_source_files_properties(${CMAKE_SOURCE_DIR}/plugins/extension_bundle_key.cpp PROPERTIES
  COMPILE_DEFINITIONS "PLIVETFL_BUNDLE_PUBLIC_KEY_HEX=\"${PLIVETFL_BUNDLE_PUBLIC_KEY}\"")

if(NOT PLIVETFL_TESTS)
  return()
endif()

find_package(GTest REQUIRED)
include(GoogleTest)

include(cmake/bundle_test_key.cmake)

file(GLOB bundle_test_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/bundles/*.cpp)
add_executable(bundle_tests ${bundle_test_sources} ${bundle_key_dir}/test_bundle_key.cpp)
target_include_directories(bundle_tests PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_definitions(bundle_tests PRIVATE
  PLIVETFL_TEST_PRIVATE_KEY="${bundle_key_dir}/private.pem")
target_link_libraries(bundle_tests PRIVATE plivetfl_static OpenSSL::Crypto
  GTest::gtest GTest::gtest_main)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/test-tmp/bundles)
gtest_discover_tests(bundle_tests DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 300 ENVIRONMENT "TMPDIR=${CMAKE_BINARY_DIR}/test-tmp/bundles")

# The download tests run a TLS server of their own.
target_link_libraries(unit_tests PRIVATE OpenSSL::SSL)

# A copy of the plug-in that accepts bundles signed with the tests' key, alone
# in its folder so a "PlivetFL Extensions" folder can stand beside it. The
# product's key unit is left out of its objects; the libraries are the product's.
add_library(plivetfl_clap_testkey MODULE
  $<FILTER:$<TARGET_OBJECTS:plivetfl_objects>,EXCLUDE,extension_bundle_key\\.cpp>
  ${bundle_key_dir}/test_bundle_key.cpp)
target_include_directories(plivetfl_clap_testkey PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
target_compile_options(plivetfl_clap_testkey PRIVATE -fvisibility=hidden)
target_link_libraries(plivetfl_clap_testkey PRIVATE
  $<TARGET_PROPERTY:plivetfl_objects,INTERFACE_LINK_LIBRARIES>)
set_target_properties(plivetfl_clap_testkey PROPERTIES
  PREFIX "" OUTPUT_NAME "PlivetFL MCP Bridge" SUFFIX ".clap"
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/testkey)
target_link_options(plivetfl_clap_testkey PRIVATE
  -Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/clap_exports.map -Wl,--no-undefined)
add_dependencies(plivetfl-host plivetfl_clap_testkey)

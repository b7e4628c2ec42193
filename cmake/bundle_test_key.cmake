# A P-256 key pair made once per build folder for the bundle tests: its
# private half signs the fixtures, its public half (bundle_test_key_hex, X
# then Y) is built into the test programs.
find_program(OPENSSL_PROGRAM openssl REQUIRED)
set(bundle_key_dir ${CMAKE_BINARY_DIR}/bundle_test_key)
file(MAKE_DIRECTORY ${bundle_key_dir})
if(NOT EXISTS ${bundle_key_dir}/public.der)
  execute_process(
    COMMAND ${OPENSSL_PROGRAM} ecparam -name prime256v1 -genkey -noout -out ${bundle_key_dir}/private.pem
    COMMAND_ERROR_IS_FATAL ANY)
  execute_process(
    COMMAND ${OPENSSL_PROGRAM} ec -in ${bundle_key_dir}/private.pem -pubout -outform DER
            -out ${bundle_key_dir}/public.der
    ERROR_QUIET COMMAND_ERROR_IS_FATAL ANY)
endif()
# The DER public key ends in the uncompressed point's X and Y.
file(READ ${bundle_key_dir}/public.der bundle_test_key_der HEX)
string(LENGTH "${bundle_test_key_der}" der_length)
math(EXPR xy_start "${der_length} - 128")
string(SUBSTRING "${bundle_test_key_der}" ${xy_start} 128 bundle_test_key_hex)

# The test program links its own copy of the key unit; the linker then takes
# no key from the plug-in's archive.
file(WRITE ${bundle_key_dir}/test_bundle_key.cpp.in
  "#define PLIVETFL_BUNDLE_PUBLIC_KEY_HEX \"${bundle_test_key_hex}\"\n"
  "#include \"plugins/extension_bundle_key.cpp\"\n")
configure_file(${bundle_key_dir}/test_bundle_key.cpp.in ${bundle_key_dir}/test_bundle_key.cpp COPYONLY)

# The stand-in for Serum 2: synthv1 and Calf Saturator hosted through lilv in a
# small library, packed as the bundle folder "Serum2.vst3" that the fake
# pedalboard loads (devhost/pedalboard).
pkg_check_modules(LILV REQUIRED IMPORTED_TARGET lilv-0)
add_library(plivetfl_serum2 SHARED ${CMAKE_SOURCE_DIR}/devhost/serum2/lv2_rack.cpp)
target_include_directories(plivetfl_serum2 PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(plivetfl_serum2 PRIVATE PkgConfig::LILV Threads::Threads)
set(PLIVETFL_SERUM2_BUNDLE ${CMAKE_BINARY_DIR}/serum2/Serum2.vst3)
set_target_properties(plivetfl_serum2 PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${PLIVETFL_SERUM2_BUNDLE}/Contents/x86_64-linux
  OUTPUT_NAME Serum2 PREFIX "" SUFFIX ".so")
# The parameter table travels in the bundle; CMake copies it again whenever it changes.
configure_file(${CMAKE_SOURCE_DIR}/devhost/serum2/serum2_params.json
               ${PLIVETFL_SERUM2_BUNDLE}/Contents/Resources/serum2_params.json COPYONLY)

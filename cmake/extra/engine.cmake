# The simulated FL engine image: built by the development host before it
# loads the plug-in, and by the unit tests that exercise the engine access.
file(GLOB engine_image_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/devhost/engine/*.cpp
  ${CMAKE_SOURCE_DIR}/devhost/posix/*.cpp)
add_library(plivetfl_engine_image STATIC ${engine_image_sources})
target_include_directories(plivetfl_engine_image PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(plivetfl_engine_image PUBLIC Threads::Threads)
# The simulated Newtone engine reads its XML commands with libexpat.
pkg_check_modules(EXPAT REQUIRED IMPORTED_TARGET expat)
target_link_libraries(plivetfl_engine_image PUBLIC PkgConfig::EXPAT)

# The plug-in finds the image through this one exported function of the program.
set(PLIVETFL_HOST_MODULES_EXPORT "LINKER:--export-dynamic-symbol=plivetfl_host_modules"
  "LINKER:--export-dynamic-symbol=plivetfl_host_timers"
  "LINKER:--export-dynamic-symbol=plivetfl_host_windows")

target_link_libraries(plivetfl-host PRIVATE plivetfl_engine_image)
target_link_options(plivetfl-host PRIVATE ${PLIVETFL_HOST_MODULES_EXPORT})

if(TARGET unit_tests)
  target_link_libraries(unit_tests PRIVATE plivetfl_engine_image)
  target_link_options(unit_tests PRIVATE ${PLIVETFL_HOST_MODULES_EXPORT})
endif()

if(TARGET bench_locate_routines)
  target_link_libraries(bench_locate_routines PRIVATE plivetfl_engine_image)
  target_link_options(bench_locate_routines PRIVATE ${PLIVETFL_HOST_MODULES_EXPORT})
endif()

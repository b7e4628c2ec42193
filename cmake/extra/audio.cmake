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
  foreach(b bench_loudness bench_wav_read bench_mp3_decode)
    if(TARGET ${b})
      target_link_libraries(${b} PRIVATE PkgConfig::EBUR128 PkgConfig::SNDFILE PkgConfig::MPG123)
    endif()
  endforeach()
endif()

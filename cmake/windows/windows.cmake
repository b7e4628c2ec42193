# The Windows build: the same core over platform/win32, cross-built with
# MinGW-w64 into "PlivetFL MCP Bridge.clap" (a PE DLL that exports only
# clap_entry and needs no MinGW DLL), the development host without Python,
# and the portable tests with the back-end's own, run under Wine.

set(PLIVETFL_ZSTD_SOURCE /usr/src/plivetfl-zstd CACHE PATH "zstd sources unpacked from Debian's source package")
set(PLIVETFL_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources from Debian's googletest package")
if(NOT EXISTS "${PLIVETFL_ZSTD_SOURCE}/lib/zstd.h")
  message(FATAL_ERROR "PLIVETFL_ZSTD_SOURCE must name Debian's zstd sources (scripts/deps unpacks them)")
endif()

# Nothing of the C and C++ runtimes is left to DLLs FL Studio does not ship.
foreach(kind EXE SHARED MODULE)
  string(APPEND CMAKE_${kind}_LINKER_FLAGS " -static -static-libgcc -static-libstdc++")
endforeach()
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE _WIN32_WINNT=0x0A00 WINVER=0x0A00)
# MinGW-w64's own thread-safe localtime_r and gmtime_r (over localtime_s), which the log uses.
add_compile_definitions(_POSIX_THREAD_SAFE_FUNCTIONS=200112L)

# zstd's library from Debian's sources, compression and decompression only.
file(GLOB zstd_sources ${PLIVETFL_ZSTD_SOURCE}/lib/common/*.c ${PLIVETFL_ZSTD_SOURCE}/lib/compress/*.c
     ${PLIVETFL_ZSTD_SOURCE}/lib/decompress/*.c)
add_library(plivetfl_zstd STATIC ${zstd_sources})
target_include_directories(plivetfl_zstd SYSTEM PUBLIC ${PLIVETFL_ZSTD_SOURCE}/lib)
target_compile_definitions(plivetfl_zstd PRIVATE ZSTD_DISABLE_ASM XXH_NAMESPACE=ZSTD_)
target_compile_options(plivetfl_zstd PRIVATE -O3 -w)

file(GLOB platform_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/platform/win32/*.cpp
     ${CMAKE_SOURCE_DIR}/platform/win32/*.c)
# The memory stream is the same plain code on both systems.
list(APPEND platform_sources ${CMAKE_SOURCE_DIR}/platform/memory_stream.cpp)
list(APPEND PLIVETFL_SOURCES ${platform_sources} ${CMAKE_SOURCE_DIR}/texts/embedded_texts.cpp)

configure_file(cmake/version.h.in ${CMAKE_BINARY_DIR}/generated/plivetfl_version.h @ONLY)

# The text embedder runs under Wine like every program of this build.
include(cmake/embedded_texts.cmake)

set(PLIVETFL_WINDOWS_LIBRARIES ws2_32 winhttp bcrypt d2d1 dwrite windowscodecs mfplat mfreadwrite mfuuid
    ole32 shell32 user32 gdi32 psapi version advapi32 uuid comdlg32)

add_library(plivetfl_objects OBJECT ${PLIVETFL_SOURCES} ${PLIVETFL_TEXTS_CPP})
target_include_directories(plivetfl_objects PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
target_link_libraries(plivetfl_objects PUBLIC Threads::Threads plivetfl_zstd ${PLIVETFL_WINDOWS_LIBRARIES})

add_library(plivetfl_clap MODULE $<TARGET_OBJECTS:plivetfl_objects>)
target_link_libraries(plivetfl_clap PRIVATE plivetfl_objects)
set_target_properties(plivetfl_clap PROPERTIES
  PREFIX "" OUTPUT_NAME "PlivetFL MCP Bridge" SUFFIX ".clap"
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
# Shipped stripped: FL users get no use of the DWARF debug information.
target_link_options(plivetfl_clap PRIVATE -Wl,--no-undefined -s)

add_library(plivetfl_static STATIC $<TARGET_OBJECTS:plivetfl_objects>)
target_link_libraries(plivetfl_static PUBLIC plivetfl_objects)

# The simulated engine image, as on POSIX, over the host's Windows seam.
file(GLOB engine_image_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/devhost/engine/*.cpp
     ${CMAKE_SOURCE_DIR}/devhost/win32/host_os_win32.cpp ${CMAKE_SOURCE_DIR}/devhost/win32/host_frame_seh.c)
# The simulated Newtone needs libexpat, which this build has not: it is left out.
list(FILTER engine_image_sources EXCLUDE REGEX "/newtone_routines\\.cpp$")
list(APPEND engine_image_sources ${CMAKE_SOURCE_DIR}/devhost/win32/newtone_absent.cpp)
add_library(plivetfl_engine_image STATIC ${engine_image_sources})
target_include_directories(plivetfl_engine_image PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(plivetfl_engine_image PUBLIC Threads::Threads)
# Programs that hold the image export its module list for the plug-in to find.
set(PLIVETFL_HOST_MODULES_DEF ${CMAKE_SOURCE_DIR}/cmake/windows/host_modules.def)

# The development host: the portable devhost/ code, no Python, no window of its own.
set(devhost_dir ${CMAKE_SOURCE_DIR}/devhost)
add_executable(plivetfl-host ${devhost_dir}/main.cpp ${devhost_dir}/main_loop.cpp ${devhost_dir}/options.cpp
  ${devhost_dir}/plugin_loader.cpp ${devhost_dir}/audio_thread.cpp ${devhost_dir}/gui_common.cpp
  ${devhost_dir}/win32/python_absent.cpp ${devhost_dir}/win32/project_absent.cpp ${devhost_dir}/win32/windows_absent.cpp
  ${devhost_dir}/win32/gui_host_win32.cpp)
target_include_directories(plivetfl-host PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
target_link_libraries(plivetfl-host PRIVATE plivetfl_engine_image Threads::Threads)
target_link_options(plivetfl-host PRIVATE ${PLIVETFL_HOST_MODULES_DEF})
set_target_properties(plivetfl-host PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
add_dependencies(plivetfl-host plivetfl_clap)

if(PLIVETFL_TESTS)
  include(cmake/windows/windows_tests.cmake)
endif()

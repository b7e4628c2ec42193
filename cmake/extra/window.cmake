# The plug-in window: cairo and pango draw it, X11 holds it.
pkg_check_modules(WINDOW_LIBS REQUIRED IMPORTED_TARGET cairo cairo-xlib pangocairo x11)
target_link_libraries(plivetfl_objects PUBLIC PkgConfig::WINDOW_LIBS)

# The development host shows the window in an X11 top-level window of its own.
pkg_check_modules(DEVHOST_X11 REQUIRED IMPORTED_TARGET x11)
target_link_libraries(plivetfl-host PRIVATE PkgConfig::DEVHOST_X11)

# The window suites under a private Xvfb: a PNG of every page and the unit tests
# that need a display (x11), the window driven by xdotool and xclip (input), the
# Rules & Profile page over the real bridge (rules), the Recreate page's cards and
# its compare click (recreate). The development host opens
# the MCP port, hence the lock.
if(PLIVETFL_TESTS)
  foreach(suite x11 input rules recreate)
    add_test(NAME window.${suite}
             COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider ${CMAKE_SOURCE_DIR}/tests/window/test_window_${suite}.py
             WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
    set_tests_properties(window.${suite} PROPERTIES
      ENVIRONMENT "PLIVETFL_SOURCE=${CMAKE_SOURCE_DIR};PLIVETFL_BUILD=${CMAKE_BINARY_DIR};PYTHONDONTWRITEBYTECODE=1"
      RESOURCE_LOCK mcp_port_47800 TIMEOUT 600)
  endforeach()
endif()

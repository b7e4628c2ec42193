# The plug-in window: cairo and pango draw it, X11 holds it.
pkg_check_modules(WINDOW_LIBS REQUIRED IMPORTED_TARGET cairo cairo-xlib pangocairo x11)
target_link_libraries(plivetfl_objects PUBLIC PkgConfig::WINDOW_LIBS)

# The development host shows the window in an X11 top-level window of its own.
pkg_check_modules(DEVHOST_X11 REQUIRED IMPORTED_TARGET x11)
target_link_libraries(plivetfl-host PRIVATE PkgConfig::DEVHOST_X11)

# The window under a private Xvfb: a PNG of every page and the unit tests that
# need a display. The development host opens the MCP port, hence the lock.
if(PLIVETFL_TESTS)
  add_test(NAME window.x11
           COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider ${CMAKE_SOURCE_DIR}/tests/window/test_window_x11.py
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set_tests_properties(window.x11 PROPERTIES
    ENVIRONMENT "PLIVETFL_SOURCE=${CMAKE_SOURCE_DIR};PLIVETFL_BUILD=${CMAKE_BINARY_DIR};PYTHONDONTWRITEBYTECODE=1"
    RESOURCE_LOCK mcp_port_47800 TIMEOUT 600)
endif()

# The window driven by xdotool and xclip under a private Xvfb.
if(PLIVETFL_TESTS)
  add_test(NAME window.input
           COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider ${CMAKE_SOURCE_DIR}/tests/window/test_window_input.py
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set_tests_properties(window.input PROPERTIES
    ENVIRONMENT "PLIVETFL_SOURCE=${CMAKE_SOURCE_DIR};PLIVETFL_BUILD=${CMAKE_BINARY_DIR};PYTHONDONTWRITEBYTECODE=1"
    RESOURCE_LOCK mcp_port_47800 TIMEOUT 600)
endif()

# The Rules & Profile page over the real bridge, clicked under a private Xvfb.
if(PLIVETFL_TESTS)
  add_test(NAME window.rules
           COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider ${CMAKE_SOURCE_DIR}/tests/window/test_window_rules.py
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set_tests_properties(window.rules PROPERTIES
    ENVIRONMENT "PLIVETFL_SOURCE=${CMAKE_SOURCE_DIR};PLIVETFL_BUILD=${CMAKE_BINARY_DIR};PYTHONDONTWRITEBYTECODE=1"
    RESOURCE_LOCK mcp_port_47800 TIMEOUT 600)
endif()

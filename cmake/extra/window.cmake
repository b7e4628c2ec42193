# The plug-in window: cairo and pango draw it, X11 holds it.
pkg_check_modules(WINDOW_LIBS REQUIRED IMPORTED_TARGET cairo cairo-xlib pangocairo x11)
target_link_libraries(plivetfl_objects PUBLIC PkgConfig::WINDOW_LIBS)

# The development host shows the window in an X11 top-level window of its own.
pkg_check_modules(DEVHOST_X11 REQUIRED IMPORTED_TARGET x11)
target_link_libraries(plivetfl-host PRIVATE PkgConfig::DEVHOST_X11)

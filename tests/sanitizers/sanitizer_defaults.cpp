// The sanitizer settings of the sanitized suites, built into their programs so
// that every run (ctest, or a test program started by hand) has them.
extern "C" {

// The suites test the product's own fault handler, so ASan leaves the fault
// signals to it; a real fault still ends the test program.
const char* __asan_default_options() {
    return "detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1:"
           "handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0";
}

const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

const char* __lsan_default_suppressions() {
    return
        // Caches that the system's font and drawing libraries keep for the
        // process's life and never free; not the product's allocations.
        "leak:libfontconfig.so\n"
        "leak:libpango-1.0.so\n"
        "leak:libpangoft2-1.0.so\n"
        "leak:libcairo.so\n"
        "leak:libX11.so\n"
        "leak:libglib-2.0.so\n"
        "leak:libgobject-2.0.so\n"
        // The simulated FL engine's script-session constructor and project
        // writer, left by the faults the fault-guard and writer tests raise
        // inside them on purpose (a fault jumps past their destructors).
        "leak:construct_script_session\n"
        "leak:write_project\n"
        // The simulated export's render window and the window text it read,
        // left by FL's error that the export test raises inside it; and the
        // simulated engine's envelope arrays, which its automation clips let
        // go without freeing.
        "leak:run_render_window\n"
        "leak:sim_window_text\n"
        "leak:envelope_resize\n";
}

}  // extern "C"

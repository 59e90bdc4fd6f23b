// Built into the installer only in sanitizer builds. A sanitizer report ends the run with
// its own exit status, so a test that expects the installer's status 1 for a failed step
// can never mistake a memory error for that failure. Settings in ASAN_OPTIONS or
// UBSAN_OPTIONS still override these.
extern "C" {

const char* __asan_default_options() { return "exitcode=86:detect_leaks=1"; }

const char* __ubsan_default_options() { return "exitcode=86:halt_on_error=1:print_stacktrace=1"; }

}  // extern "C"

// Defaults for the sanitizer builds, compiled into the binary so
// that they hold however the program is started: a huge buffer request must
// come back as a failed allocation (the tool reports it) instead of aborting,
// and the first report of a race or undefined behaviour ends the run.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" {
#if defined(__SANITIZE_ADDRESS__)
const char* __asan_default_options() { return "allocator_may_return_null=1:detect_leaks=1"; }
const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }
#endif
#if defined(__SANITIZE_THREAD__)
const char* __tsan_default_options() {
    return "allocator_may_return_null=1:halt_on_error=1:second_deadlock_stack=1";
}
// The submission rings are mapped by the library with raw system calls,
// which the race detector does not see: a ring mapped at the address of
// another thread's ring that was just unmapped looks like shared memory.
// Each ring is used by one thread only.
const char* __tsan_default_suppressions() { return "race:liburing.h\n"; }
#endif
}
#endif

// Linked into every test program.
//
// Under AddressSanitizer the tests' own code reports undefined behaviour by
// trapping (see tavro_test in the build rules): the sanitizer turns the trap
// into a report with the stack, so that the report names the file and line of
// the fault like any other.
//
// Both sanitizers are told not to follow the dynamic TLS blocks of libraries
// loaded by path. Their runtimes (g++ 12's and clang 14's) guess a block's
// extent from a header older C libraries put in front of it; today's C library
// takes the block from malloc, so the guess is only "taken" when the block
// happens to start 16 bytes into a page, and then yields a wild range: the leak
// check at exit crashed scanning it, and ThreadSanitizer would reset its
// shadow. Otherwise the runtimes find no extent at all, so nothing is lost.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVRO_TESTING_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define TAVRO_TESTING_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(TAVRO_TESTING_ASAN)
extern "C" const char* __asan_default_options() { return "handle_sigill=1:intercept_tls_get_addr=0"; }
#endif
#if defined(__SANITIZE_THREAD__) || defined(TAVRO_TESTING_TSAN)
extern "C" const char* __tsan_default_options() { return "intercept_tls_get_addr=0"; }
#endif
#undef TAVRO_TESTING_ASAN
#undef TAVRO_TESTING_TSAN

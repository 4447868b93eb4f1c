// Linked into every test program. Under AddressSanitizer the tests' own code
// reports undefined behaviour by trapping (see tavro_test in the build rules):
// the sanitizer turns the trap into a report with the stack, so that the
// report names the file and line of the fault like any other.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVRO_TESTING_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(TAVRO_TESTING_ASAN)
extern "C" const char* __asan_default_options() { return "handle_sigill=1"; }
#endif
#undef TAVRO_TESTING_ASAN

// Test programs that talk to a gateway over real gRPC link this file. The
// gRPC, Abseil and upb libraries of the system are not built with
// ThreadSanitizer, so the synchronisation inside them (Abseil's mutexes,
// gRPC's completion queues) is invisible to it, and it reports races
// between their threads, and on the messages handed through them, that are
// none. The agent's own programs leave out the same reports (lifecycle.cc).
// A report is left out only when a frame of one of its stacks lies in one
// of these libraries; races between our own threads are still reported.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
  return "race:libgrpc.so\n"
         "race:libgrpc++.so\n"
         "race:libgpr.so\n"
         "race:libabsl_*\n"
         "race:libupb.so\n";
}
#endif

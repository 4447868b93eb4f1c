// What ThreadSanitizer leaves out in every program of ours built with it;
// scripts/tsan-suppressions.txt holds the same list for test programs run
// by scripts/test.
//
// The gRPC, Abseil, upb and OpenSSL libraries of the system are not built
// with ThreadSanitizer: their own synchronisation is invisible to it, so it
// reports races between their threads that are none. A report is left out
// only when a frame of one of its stacks lies in one of these libraries.
// gRPC's timer threads end on their own and are never joined. The local
// service finds gRPC's listener by asking each descriptor of the process
// what it is, which ThreadSanitizer counts as a use of descriptors other
// threads opened.
#pragma once

namespace tavro::base {

inline constexpr const char kTsanSuppressions[] =
    "race:libgrpc.so\n"
    "race:libgrpc++.so\n"
    "race:libgpr.so\n"
    "race:libabsl_*\n"
    "race:libupb.so\n"
    "race:libcrypto.so\n"
    "race:libssl.so\n"
    "thread:libgpr.so\n"
    "race:ListenersOn\n";

}  // namespace tavro::base

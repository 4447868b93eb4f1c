// Bytes from the kernel's random source, for identities, keys and nonces.
#pragma once

#include <cstddef>

#include "base/error.h"

namespace tavro::base {

// Fills `buf` with `n` random bytes: getrandom(2), or /dev/urandom on a
// kernel without it. An error leaves the buffer unfit for use.
Error RandomBytes(void* buf, size_t n);

}  // namespace tavro::base

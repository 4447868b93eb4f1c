// Kernel threads. Every thread the layer starts is joined: finished ones when
// the next starts, the rest by JoinKernelThreads (the simulator calls it
// after the driver is gone, and it runs again at process exit).
#pragma once

#include "Kernel/kpi/kern_types.h"

namespace kpi {

struct KThread;
using thread_t = KThread*;
using thread_continue_t = void (*)(void* parameter, int wait_result);

kern_return_t kernel_thread_start(thread_continue_t fn, void* parameter, thread_t* out);
void thread_deallocate(thread_t thread);
thread_t current_thread();
// Marks the current kernel thread as ending; its function returns next.
void thread_terminate(thread_t thread);

void JoinKernelThreads();
// Test hook: the next kernel_thread_start fails.
void FailNextKernelThreadStart();

}  // namespace kpi

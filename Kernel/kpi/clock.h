// Uptime of the simulated kernel.
//
// The simulated kernel may run its clock faster than real time (a rate above
// 1), so that tests of long kernel time-outs finish quickly: uptime advances
// `rate` times as fast as the wall clock and every msleep time-out passes in
// 1/rate of its real duration. The product runs at rate 1.
#pragma once

#include <sys/time.h>

#include <chrono>
#include <ctime>

namespace kpi {

void microuptime(struct timeval* tv);
void nanouptime(struct timespec* ts);

// Clock rate of the simulated kernel (1 = real time).
void SetClockRate(double rate);
double ClockRate();
// Real duration of `d` of kernel time at the current rate.
std::chrono::nanoseconds KernelToReal(std::chrono::nanoseconds d);

}  // namespace kpi

/*
 * Control functions of the libHastrel test double. Tests open the double by
 * path (the same file the agent loads) and reach these through dlsym.
 */
#ifndef HASTREL_DOUBLE_H_
#define HASTREL_DOUBLE_H_

#include "User/Antivirus/OnAccess/DriverSDK/include/Hastrel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Back to: driver registered and running, scanner stopped, no callbacks,
 * no failures, counters zero, caller treated as root. */
void HastrelTestReset(void);
void HastrelTestSetDriver(bool registered, bool running);
/* Makes every later call of `call` answer `status` (0 clears). `call` is an
 * entry-point name, or "FlSetOpt:<option in hex>" for one option. */
void HastrelTestFail(const char *call, FLSTATUS status);
/* How often `call` (same names as above) was entered. */
int HastrelTestCalls(const char *call);
bool HastrelTestConnected(void);
/* Drops (false) or restores the scanner connection behind the agent's back,
 * as when the driver goes away. */
void HastrelTestSetConnected(bool connected);
uint32_t HastrelTestThreads(void);
void *HastrelTestContext(void);
bool HastrelTestExcluded(int32_t pid);
/* A file-access request as the kernel extension would queue it: 1 and the
 * verdict bits in *bits, 0 when the request needs no verdict (flag 0x1),
 * -1 without a scanner connection. Runs the scan callback on the caller's
 * thread with the library's callback lock held for reading. */
int HastrelTestInject(int32_t pid, const char *path, uint32_t seq, uint64_t size, uint32_t flags,
                      uint32_t *bits);
/* Calls the restart callback as the library would; false without one. */
bool HastrelTestRestart(uint32_t status, uint32_t flags);

typedef void (*fnHastrelTestReset)(void);
typedef void (*fnHastrelTestSetDriver)(bool, bool);
typedef void (*fnHastrelTestFail)(const char *, FLSTATUS);
typedef int (*fnHastrelTestCalls)(const char *);
typedef bool (*fnHastrelTestConnected)(void);
typedef void (*fnHastrelTestSetConnected)(bool);
typedef uint32_t (*fnHastrelTestThreads)(void);
typedef void *(*fnHastrelTestContext)(void);
typedef bool (*fnHastrelTestExcluded)(int32_t);
typedef int (*fnHastrelTestInject)(int32_t, const char *, uint32_t, uint64_t, uint32_t, uint32_t *);
typedef bool (*fnHastrelTestRestart)(uint32_t, uint32_t);

#ifdef __cplusplus
}
#endif

#endif /* HASTREL_DOUBLE_H_ */

/*
 * Hastrel.h: the C interface of libHastrel, the real-time protection client
 * library, as both the library and the agent that loads it see it.
 *
 * Every function returns an FLSTATUS: 0 for success, values with the top bit
 * set for failures and 0x4xxxxxxx for "already in the requested state"
 * informational results, in the style of NT status values.
 */
#ifndef HASTREL_H_
#define HASTREL_H_

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t FLSTATUS;
typedef char *PWCHAR; /* NUL-terminated byte string (UTF-8 path) */

/* Status values. */
#define FL_STATUS_SUCCESS ((FLSTATUS)0x00000000)
#define FL_STATUS_DRIVER_ALREADY_LOADED ((FLSTATUS)0x41000000)
#define FL_STATUS_DRIVER_NOT_RUNNING ((FLSTATUS)0x41000001)
#define FL_STATUS_SCANNER_ALREADY_STARTED ((FLSTATUS)0x41000002)
#define FL_STATUS_SCANNER_NOT_STARTED ((FLSTATUS)0x41000003)
#define FL_STATUS_NOT_SUPPORTED ((FLSTATUS)(int32_t)0xC0000002u)
#define FL_STATUS_INVALID_PARAMETER ((FLSTATUS)(int32_t)0xC000000Du)
#define FL_STATUS_OPTION_REFUSED ((FLSTATUS)(int32_t)0xC00000EFu)
#define FL_STATUS_DRIVER_NOT_LOADED ((FLSTATUS)(int32_t)0xC1000000u)
#define FL_STATUS_DRIVER_NOT_PUBLISHED ((FLSTATUS)(int32_t)0xC1000001u)
#define FL_STATUS_NO_CONNECTION ((FLSTATUS)(int32_t)0xC1000002u)
#define FL_STATUS_THREAD_START_FAILED ((FLSTATUS)(int32_t)0xC100000Fu)
#define FL_STATUS_NOT_ROOT ((FLSTATUS)(int32_t)0xC4000667u)
#define FL_STATUS_FAILURE ((FLSTATUS)(int32_t)0xC0000001u)
#define FL_STATUS_NO_MEMORY ((FLSTATUS)(int32_t)0xC000009Au)
#define FL_STATUS_INVALID_PARAMETER_2 ((FLSTATUS)(int32_t)0xC00000F0u)
#define FL_STATUS_INVALID_PARAMETER_3 ((FLSTATUS)(int32_t)0xC00000F1u)
#define FL_STATUS_INVALID_PARAMETER_4 ((FLSTATUS)(int32_t)0xC00000F2u)
#define FL_STATUS_FILE_NOT_FOUND ((FLSTATUS)(int32_t)0xC1000021u)
#define FL_STATUS_START_REFUSED ((FLSTATUS)(int32_t)0xC4000666u)
#define FL_STATUS_NO_LIBRARY ((FLSTATUS)(int32_t)0xC4000669u)

/* Option identifiers of FlSetOpt. Bit 28 marks a library option. */
#define FL_OPT_LIBRARY_BIT 0x10000000u
#define FL_OPT_START_CALLBACK 0x10001001u           /* value: FL_START_CALLBACK */
#define FL_OPT_STOP_CALLBACK 0x10001002u            /* value: FL_STOP_CALLBACK */
#define FL_OPT_WORKER_INIT_CALLBACK 0x10001003u     /* value: FL_WORKER_CALLBACK */
#define FL_OPT_WORKER_FINALIZE_CALLBACK 0x10001004u /* value: FL_WORKER_CALLBACK */
#define FL_OPT_RESTART_CALLBACK 0x1000100Cu /* value: FL_RESTART_CALLBACK */
#define FL_OPT_DEBUG_LOG 0x12001020u
#define FL_OPT_TRACE 0x12001025u
#define FL_OPT_LIB_FLAGS_OR 0x14000003u
#define FL_OPT_LOG_FD 0x14000020u
#define FL_OPT_LIB_FLAGS 0x14000021u
#define FL_OPT_MAX_TIMEOUTS 0x2000113u
#define FL_OPT_CLEAR_EXCLUDED_PIDS 0x200070Au
#define FL_OPT_DISABLE_VERDICT_CACHE 0x2000105u
#define FL_OPT_DRIVER_COMMAND_101 0x6000001u
#define FL_OPT_DRIVER_COMMAND_102 0x6000002u
#define FL_OPT_STRING_COMMAND 0x2000D22u
#define FL_OPT_SCAN_CALLBACK 0x10001012u    /* value: FL_SCAN_CALLBACK */
#define FL_OPT_EXCLUDE_PID 0x2000700u       /* value: pid in the low 32 bits */
#define FL_OPT_REMOVE_EXCLUDED_PID 0x2000701u
#define FL_OPT_INVALIDATE_CACHE 0x2010101u /* value: 1 */

/* Bits of the scan callback's flag word. */
#define FL_REQ_NO_VERDICT 0x1u /* no verdict is sent for this request */
#define FL_REQ_FLAG_08 0x8u
#define FL_REQ_FLAG_20 0x20u
#define FL_REQ_ACTION_1000000 0x1000000u
#define FL_REQ_FLAG_2000000 0x2000000u
#define FL_REQ_ACTION_4000000 0x4000000u

/* Verdict codes returned by the scan callback. */
#define FL_VERDICT_INFECTED 2u
#define FL_VERDICT_NONE_6 6u
#define FL_VERDICT_DENY 10u
#define FL_VERDICT_NONE_11 11u
#define FL_VERDICT_ALLOW_UNCACHED 13u

/* qx_scan_results: the verdict bits sent to the kernel extension. */
typedef enum qx_scan_results {
  QX_SCAN_RESULT_CLEAN = 0x20,
  QX_SCAN_RESULT_INFECTED = 0x40,
  QX_SCAN_RESULT_NO_VERDICT = 0x80,
  QX_SCAN_RESULT_ALLOW_UNCACHED = 0x200,
  QX_SCAN_RESULT_DENY = 0x400
} qx_scan_results;

/*
 * Scan callback, called on a scan worker of the library for each file-access
 * request. `sequence` is the request's 32-bit queue number, zero-extended by
 * the library to 64 bits; `size` is all ones when the request carries none;
 * `reserved` is null and `reserved1`/`reserved2` are 0. The unsigned 32-bit
 * result is the verdict code that the library maps to qx_scan_results.
 */
typedef uint32_t (*FL_SCAN_CALLBACK)(uint32_t worker, int32_t pid, PWCHAR path, int32_t *reserved,
                                     uint64_t sequence, uint64_t size, uint32_t flags,
                                     uint64_t reserved1, uint64_t reserved2, void *context);

/*
 * Restart callback, called on a short-lived thread of the library when the
 * kernel side asks for a restart; true reopens the driver for the process.
 */
typedef bool (*FL_RESTART_CALLBACK)(uint32_t status, uint32_t flags, void *context);

/* Start callback: nonzero refuses the scanner run. Stop: called once at its end. */
typedef int (*FL_START_CALLBACK)(uint32_t code, void *context);
typedef void (*FL_STOP_CALLBACK)(uint32_t code, void *context);
/* First and last step of each scan worker. */
typedef void (*FL_WORKER_CALLBACK)(uint32_t worker, uint32_t flags, void *context);

FLSTATUS FlQueryDriver(uint8_t *registered, uint8_t *running);
FLSTATUS FlStartDriver(uint8_t restart, uint8_t *was_running);
FLSTATUS FlStopDriver(void);
FLSTATUS FlSetOpt(uint32_t option, uint32_t sub_option, uint64_t value);
FLSTATUS FlStartScanner2(uint8_t load, uint32_t threads, uint64_t reserved1, uint64_t reserved2,
                         uint64_t reserved3, uint64_t reserved4, void *context);
FLSTATUS FlStopScanner(void);
FLSTATUS FlSetOptVarlen(uint32_t option, uint64_t reserved, uint32_t size, const char *text);
FLSTATUS FlGetOpt(uint32_t option, uint64_t reserved, uint64_t *value);
FLSTATUS FlSetLogFile(int fd);
int FlGetLogFile(void);
FLSTATUS FlSetTraceFile(int fd);
int FlGetTraceFile(void);

/* Pointer types of the entry points, for callers that open the library by path. */
typedef FLSTATUS (*fnFlQueryDriver)(uint8_t *registered, uint8_t *running);
typedef FLSTATUS (*fnFlStartDriver)(uint8_t restart, uint8_t *was_running);
typedef FLSTATUS (*fnFlStopDriver)(void);
typedef FLSTATUS (*fnFlSetOpt)(uint32_t option, uint32_t sub_option, uint64_t value);
typedef FLSTATUS (*fnFlStartScanner2)(uint8_t load, uint32_t threads, uint64_t reserved1,
                                      uint64_t reserved2, uint64_t reserved3, uint64_t reserved4,
                                      void *context);
typedef FLSTATUS (*fnFlStopScanner)(void);

#ifdef __cplusplus
}
#endif

#endif /* HASTREL_H_ */

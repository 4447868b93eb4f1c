/*
 * A scanner library for the bridge's tests: it records every call it gets,
 * reports one clean object per scan, and can be told to fail instance
 * creation or initialisation, or to hold a scan until released (also past
 * engine option 56). Built as libqxprobe.dylib and, without
 * ThreatScanner_GetDatabaseInformation, as libqxprobe_missing.dylib.
 */
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "engine/include/qxscan.h"

/* Implements the scanner's C interface without looking at any file: the main entry points write a
   line to a text journal, and a scan hands one fixed result to the instance's callback. The probe_
   functions read that journal and change settings which later calls consult. One mutex guards the
   journal and the settings, and a condition variable lets a held scan sleep until it is released.
   The journal writer takes the mutex itself, so it must be called without it. */
#define EXPORT __attribute__((visibility("default")))

struct _ThreatScanner {
  ScanCallback2 cb;
  void* ctx;
  int id;
};

static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
static char journal[1 << 16];
static size_t journal_len;
/* Not cleared by probe_reset, so instance numbers keep rising from one test to the next. */
static int next_id;
static int create_ok_left = -1; /* -1: unlimited */
static int32_t init_code;
static int holding;  /* scans waiting in "hold" */
static int released;

static void note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
static void note(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  pthread_mutex_lock(&mu);
  /* With 256 bytes or fewer left, further lines are dropped without notice. */
  if (journal_len < sizeof journal - 256) {
    int n = vsnprintf(journal + journal_len, sizeof journal - journal_len, fmt, ap);
    if (n > 0) journal_len += (size_t)n;
    journal[journal_len++] = '\n';
    journal[journal_len] = '\0';
  }
  pthread_mutex_unlock(&mu);
  va_end(ap);
}

/* ---- Control, for the tests ---- */

EXPORT size_t probe_journal(char* out, size_t size) {
  pthread_mutex_lock(&mu);
  /* One byte is kept for the terminator, so the size must be at least 1. The returned length does
     not include it. */
  size_t n = journal_len < size - 1 ? journal_len : size - 1;
  memcpy(out, journal, n);
  out[n] = '\0';
  pthread_mutex_unlock(&mu);
  return n;
}
EXPORT void probe_reset(void) {
  pthread_mutex_lock(&mu);
  journal_len = 0;
  journal[0] = '\0';
  create_ok_left = -1;
  init_code = 0;
  /* Makes scans hold again. The count of waiting scans is left alone, because each of them lowers
     it when it wakes. */
  released = 0;
  pthread_mutex_unlock(&mu);
}
EXPORT void probe_fail_create_after(int n) {
  pthread_mutex_lock(&mu);
  create_ok_left = n;
  pthread_mutex_unlock(&mu);
}
EXPORT void probe_set_init_code(int32_t code) {
  pthread_mutex_lock(&mu);
  init_code = code;
  pthread_mutex_unlock(&mu);
}
EXPORT int probe_holding(void) {
  pthread_mutex_lock(&mu);
  int n = holding;
  pthread_mutex_unlock(&mu);
  return n;
}
EXPORT void probe_release(void) {
  pthread_mutex_lock(&mu);
  /* Stays set until the next reset: scans already waiting all wake, and later ones pass without
     stopping. */
  released = 1;
  pthread_cond_broadcast(&cv);
  pthread_mutex_unlock(&mu);
}

/* ---- Entry points ---- */

EXPORT int32_t ThreatScanner_InitializeEx(const char* folder, void* r1, void* r2,
                                          InitializeParams* p) {
  /* The starting value 7 shows in the journal whether the callback changed the word, and an answer
     of 99 stands for a missing callback. */
  uint32_t word = 7;
  uint32_t answer = p->fnInitCallback ? p->fnInitCallback(p->pInitCbkContext, 0x80000001u, 0, &word) : 99;
  note("InitializeEx %s size=%d client=%s ctx=%p answer=%u word=%u", folder, p->nStructSize,
       p->szQxncClientId ? p->szQxncClientId : "(null)", p->pInitCbkContext, answer, word);
  pthread_mutex_lock(&mu);
  int32_t code = init_code;
  pthread_mutex_unlock(&mu);
  return code;
}

EXPORT int32_t ThreatScanner_CreateInstance(HTHREATSCANNER* out) {
  pthread_mutex_lock(&mu);
  /* Tested before counting down: after probe_fail_create_after(1) the first call sees 1 and
     succeeds, and the second sees 0 and fails, as do all later ones until the setting changes. A
     failed call still uses up a number. */
  int fail = create_ok_left == 0;
  if (create_ok_left > 0) create_ok_left--;
  int id = ++next_id;
  pthread_mutex_unlock(&mu);
  if (fail) {
    note("CreateInstance failed");
    return QXSCAN_E_ALLOCATING_ENGINE;
  }
  struct _ThreatScanner* s = calloc(1, sizeof *s);
  s->id = id;
  *out = s;
  note("CreateInstance %d", id);
  return 0;
}

EXPORT int32_t ThreatScanner_SetIntOption(HTHREATSCANNER h, int32_t opt, int32_t value) {
  note("SetIntOption %d %d=%d", h->id, opt, value);
  /* One option number is always refused, which gives tests a failing call to provoke; it is in the
     journal all the same. */
  return opt == 9999 ? QXSCAN_E_INVALID_ARGUMENT : 0;
}

EXPORT int32_t ThreatScanner_SetStringOption(HTHREATSCANNER h, int32_t opt, const char* v) {
  note("SetStringOption %d %d=%s", h->id, opt, v);
  return 0;
}

EXPORT int32_t ThreatScanner_SetScanCallback2(HTHREATSCANNER h, ScanCallback2 cb, void* ctx) {
  h->cb = cb;
  h->ctx = ctx;
  note("SetScanCallback2 %d ctx=%lu", h->id, (unsigned long)(uintptr_t)ctx);
  return 0;
}

EXPORT int32_t ThreatScanner_ScanPath(HTHREATSCANNER h, const char* p, int32_t c) {
  return QXSCAN_E_NOT_SUPPORTED;
}

EXPORT int32_t ThreatScanner_ScanObject(HTHREATSCANNER h, int32_t type, const char* object,
                                        int32_t clean, int32_t* st, int32_t* tt, int64_t* bytes,
                                        int32_t reserved, const char* display) {
  note("ScanObject %d type=%d clean=%d %s", h->id, type, clean, object);
  /* Matches anywhere in the path, so a folder name can hold a scan too. */
  if (strstr(object, "hold") != NULL) {
    pthread_mutex_lock(&mu);
    /* Raised under the mutex before waiting, so a test that reads a count of 1 knows the scan has
       reached this point. The wait gives up the mutex, which lets the control functions run
       meanwhile, and the loop checks again after a wake-up without a release. */
    holding++;
    while (!released) pthread_cond_wait(&cv, &mu);
    holding--;
    pthread_mutex_unlock(&mu);
  }
  ScanCbkParams p;
  memset(&p, 0, sizeof p);
  p.nStructSize = sizeof p;
  p.nObjectType = type;
  /* A fixed text and not the path passed in, so a test can tell the reported path from the
     requested one. */
  p.szObjectPath = "reported";
  p.nScanStatus = QXSCAN_STATUS_CLEAN;
  p.nThreatType = -1;
  /* Above 2147483647, the largest signed 32-bit value, so a conversion to a signed 32-bit integer
     would show as -294967296. */
  p.uPid = 4000000000u;
  /* The callback may overwrite this, and the journal shows the outcome; without a callback it
     stays 1. */
  int32_t action = 1;
  if (h->cb) h->cb(&p, &action, h->ctx);
  note("action %d", action);
  return 0;
}

/* These entry points leave no line in the journal, so a test cannot see there whether they were
   called. */
#define UNSUPPORTED(decl) \
  EXPORT int32_t decl { return QXSCAN_E_NOT_SUPPORTED; }
UNSUPPORTED(ThreatScanner_ScanObjectByHandle(HTHREATSCANNER h, int32_t t, intptr_t o,
                                             const char* d, int32_t c, int32_t* s, int32_t* tt))
UNSUPPORTED(ThreatScanner_ScanMemoryEx(HTHREATSCANNER h, const void* b, uint64_t n, const char* d,
                                       int32_t c, int32_t* s, int32_t* t))
UNSUPPORTED(ThreatScanner_InitializeMemoryScan(HTHREATSCANNER h))
UNSUPPORTED(ThreatScanner_UninitializeMemoryScan(HTHREATSCANNER h))
UNSUPPORTED(ThreatScanner_SetPasswordCallback(HTHREATSCANNER h, PasswordCallback f, void* c))
UNSUPPORTED(ThreatScanner_SetExtCallback(HTHREATSCANNER h, ExtCallback f, void* c))
UNSUPPORTED(ThreatScanner_GetOption(HTHREATSCANNER h, int32_t o, int32_t* v))
UNSUPPORTED(ThreatScanner_GetScanStatistics(HTHREATSCANNER h, void* s, uint32_t n))
UNSUPPORTED(ThreatScanner_Uninitialize(void))
#ifndef PROBE_OMIT_DBINFO
UNSUPPORTED(ThreatScanner_GetDatabaseInformation(HTHREATSCANNER h, uint32_t* n, int64_t* t))
#endif

EXPORT int32_t ThreatScanner_DestroyInstance(HTHREATSCANNER h) {
  /* Noted first, since the number is part of the memory freed next. */
  note("DestroyInstance %d", h->id);
  free(h);
  return 0;
}

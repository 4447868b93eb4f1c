/*
 * C interface of the scanner library "libqxscan.dylib".
 *
 * The agent opens the library by path and resolves the eighteen entry points
 * below by name; every entry point returns a signed 32-bit code, 0 for
 * success. The records are fixed x86_64 little-endian layouts that both sides
 * read by offset, so every size and offset is checked at compile time.
 *
 * This header is shared by the library and by the agent's bridge. It is plain
 * C11 and C++ compatible.
 */
#ifndef TAVRO_ENGINE_QXSCAN_H_
#define TAVRO_ENGINE_QXSCAN_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define QXSCAN_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define QXSCAN_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* ---- Result codes (signed 32-bit; 0 = success) ---------------------------- */

#define QXSCAN_OK 0
#define QXSCAN_E_FAILED ((int32_t)0xC0000000u)
#define QXSCAN_E_FILE_OPEN ((int32_t)0xC0000001u)
#define QXSCAN_E_FILE_CREATE ((int32_t)0xC0000002u)
#define QXSCAN_E_FILE_SEEK ((int32_t)0xC0000003u)
#define QXSCAN_E_FILE_REMOVE ((int32_t)0xC0000004u)
#define QXSCAN_E_FILE_COPY ((int32_t)0xC0000005u)
#define QXSCAN_E_FILE_RENAME ((int32_t)0xC0000006u)
#define QXSCAN_E_FILE_MOVE ((int32_t)0xC0000007u)
#define QXSCAN_E_DIR_FIND ((int32_t)0xC000000Bu)
#define QXSCAN_E_FUNCTION_INIT ((int32_t)0xC000000Fu)
#define QXSCAN_E_NO_MEMORY ((int32_t)0xC0000010u)
#define QXSCAN_E_PATH ((int32_t)0xC0000011u)
#define QXSCAN_E_INVALID_HANDLE ((int32_t)0xC0000012u)
#define QXSCAN_E_DISINFECT ((int32_t)0xC0000013u)
#define QXSCAN_E_NOT_SUPPORTED ((int32_t)0xC0000015u)
#define QXSCAN_E_PARAM_2 ((int32_t)0xC0000017u)
#define QXSCAN_E_PARAM_3 ((int32_t)0xC0000018u)
#define QXSCAN_E_PARAM_4 ((int32_t)0xC0000019u)
#define QXSCAN_E_PARAM_5 ((int32_t)0xC000001Au)
#define QXSCAN_E_FILE_READ ((int32_t)0xC000001Bu)
#define QXSCAN_E_UTF_CONVERSION ((int32_t)0xC000001Cu)
#define QXSCAN_E_PATH_ACCESS ((int32_t)0xC000001Du)
#define QXSCAN_E_TMP_PATH ((int32_t)0xC000001Eu)
#define QXSCAN_E_PLUGIN ((int32_t)0xC000001Fu)
#define QXSCAN_E_FILE_WRITE ((int32_t)0xC0000020u)
#define QXSCAN_E_DBINFO_UNAVAILABLE ((int32_t)0xC0001002u)
#define QXSCAN_E_LOADING_ENGINE ((int32_t)0xC0001003u)
#define QXSCAN_E_ALLOCATING_ENGINE ((int32_t)0xC0001004u)
#define QXSCAN_E_SHMEM_MAPPING ((int32_t)0xC0001005u)
#define QXSCAN_E_FILE_INFORMATION ((int32_t)0xC0001006u)
#define QXSCAN_E_INIT_REQUIRED ((int32_t)0xC0001007u)
#define QXSCAN_E_INVALID_ARGUMENT ((int32_t)0xC0001008u)
#define QXSCAN_E_BUSY ((int32_t)0xC0001009u)
#define QXSCAN_E_COULD_NOT_SET_PRIORITY ((int32_t)0xC000100Au)
#define QXSCAN_E_NOT_UPDATE_INSTANCE ((int32_t)0xC000100Bu)
#define QXSCAN_E_COULD_NOT_INITIALIZE ((int32_t)0xC000100Cu)

/* ---- Object types, statuses, threat types --------------------------------- */

#define QXSCAN_OBJECT_FILE 0
#define QXSCAN_OBJECT_PROCESS 2

#define QXSCAN_STATUS_FAILED 0
#define QXSCAN_STATUS_CLEAN 1
#define QXSCAN_STATUS_DISINFECTED 2
#define QXSCAN_STATUS_INFECTED 3
#define QXSCAN_STATUS_SUSPICIOUS 4
#define QXSCAN_STATUS_DELETED 5
#define QXSCAN_STATUS_MOVED 6
#define QXSCAN_STATUS_UPDFAILED 8
#define QXSCAN_STATUS_PWDPROTECTED 10
#define QXSCAN_STATUS_REBOOTNEEDED 0x40000000
#define QXSCAN_STATUS_FLAGUPDFAILED ((int32_t)0x80001000u)

#define QXSCAN_THREAT_UNKNOWN (-1)
#define QXSCAN_THREAT_VIRUS 0
#define QXSCAN_THREAT_SPYWARE 1
#define QXSCAN_THREAT_ADWARE 2
#define QXSCAN_THREAT_SPAM 3
#define QXSCAN_THREAT_ROOTKIT 4
#define QXSCAN_THREAT_DIALER 5
#define QXSCAN_THREAT_PUP 6
#define QXSCAN_THREAT_ARCHBOMB 7

/* ---- Action words (written by the scan callback) -------------------------- */

/* Leave the object as it is. Also what the engine assumes before the call. */
#define QXSCAN_ACTION_NONE 1
/* Leave the object (chosen for objects whose scan failed). */
#define QXSCAN_ACTION_SKIP 2
/* Report only (chosen for processes). */
#define QXSCAN_ACTION_REPORT 3
/* Unlink an infected file. */
#define QXSCAN_ACTION_DELETE 5
/* Cut an infected file before its first signature match. */
#define QXSCAN_ACTION_DISINFECT 10

/* ---- Integer options ------------------------------------------------------ */
/* Any id from 0 to 65535 is accepted and kept; these have an effect. */

#define QXSCAN_OPT_FILES 25            /* kept; plain files */
#define QXSCAN_OPT_ARCHIVES 26          /* kept; archives are not unpacked */
#define QXSCAN_OPT_EMAILS 27            /* kept; e-mails are not unpacked */
#define QXSCAN_OPT_MAX_ARCHIVE_DEPTH 40 /* kept */
#define QXSCAN_OPT_ABORT 56             /* 1: stop the running scan and refuse
                                           new ones until set back to 0 */
#define QXSCAN_OPT_MAX_ARCHIVE_SIZE 71  /* kept */
#define QXSCAN_OPT_PACKED 80            /* kept; packed executables */
#define QXSCAN_OPT_MAILBOXES 87         /* kept */
#define QXSCAN_OPT_CACHE 106            /* kept */
#define QXSCAN_OPT_INSTALLERS 115       /* kept */
#define QXSCAN_OPT_FILE_TYPES 4078      /* kept */
#define QXSCAN_OPT_CLOUD 4080           /* kept */
#define QXSCAN_OPT_NO_REBOOT 4081       /* kept */
#define QXSCAN_OPT_REPORT_ALL 4094      /* kept */
#define QXSCAN_OPT_HEURISTICS 5003      /* kept */
#define QXSCAN_OPT_READ_CHUNK 9001      /* read buffer in bytes, 16..16777216;
                                           default 65536 */

#define QXSCAN_OPT_STR_EXTENSIONS 43
#define QXSCAN_OPT_STR_EXCLUDE_EXT 44
#define QXSCAN_OPT_STR_EXCLUDE_PATH 86

/* ---- Initialisation callback codes ----------------------------------------- */

/* Sent once after definitions were loaded; param = number of signatures,
   data = NULL. The answer is not used. */
#define QXSCAN_INITCB_DEFS_LOADED 0x80000002u

/* ---- Records -------------------------------------------------------------- */

typedef struct _ThreatScanner* HTHREATSCANNER;

typedef uint32_t (*CoreInitCallback)(void* context, uint32_t code, uint32_t param,
                                     void* data);

typedef struct _InitializeParams {
  int32_t nStructSize; /* 128 */
  void* pQuarHandle;
  const char* szQuarantinePath;
  const char* szQuarantineFolder;
  const char* szTempPath;
  uint32_t nInternalCacheKB;
  uint32_t nMaxAllocatedBlock;
  int32_t reserved1;
  void* pSmartDBInitParams;
  const char* reserved3;
  void* pInitCbkContext;
  CoreInitCallback fnInitCallback;
  void* reserved4;
  void* reserved5;
  const char* szMorvelPath;
  int32_t quarMaxFileSize;
  uint32_t nDisableCloudUpload;
  const char* szQxncClientId;
} InitializeParams;

typedef struct _ScanCbkParams {
  int32_t nStructSize; /* 104 */
  int32_t nObjectType;
  const char* szObjectPath;
  const char* szParentContainers;
  const char* szInnerObject;
  uint32_t uObjectFlags;
  int32_t nArchiveFlags;
  int32_t nScanStatus;
  int32_t nScanStatusFlags;
  int32_t nThreatType;
  uint32_t uPid;
  uint32_t uRegHKey;
  const char* szThreatName;
  const char* szSysObjParentContainers;
  const char* szSysObjInnerObject;
  const char* szTempPath;
  uint32_t uDepthLevel;
} ScanCbkParams;

/* Called once per reported object; the engine reads *action on return. */
typedef void (*ScanCallback2)(ScanCbkParams* params, int32_t* action, void* context);
/* Not supported by this engine; declared for the entry-point signatures. */
typedef int32_t (*PasswordCallback)(const char* object, char* password, uint32_t size,
                                    void* context);
typedef int32_t (*ExtCallback)(int32_t code, void* data, void* context);

QXSCAN_STATIC_ASSERT(sizeof(void*) == 8, "the engine records are x86_64 layouts");

QXSCAN_STATIC_ASSERT(sizeof(InitializeParams) == 128, "InitializeParams size");
QXSCAN_STATIC_ASSERT(offsetof(InitializeParams, nStructSize) == 0, "nStructSize");
QXSCAN_STATIC_ASSERT(offsetof(InitializeParams, pQuarHandle) == 8, "pQuarHandle");
QXSCAN_STATIC_ASSERT(offsetof(InitializeParams, szQuarantinePath) == 16, "szQuarantinePath");
QXSCAN_STATIC_ASSERT(offsetof(InitializeParams, szQuarantineFolder) == 24, "szQuarantineFolder");
QXSCAN_STATIC_ASSERT(offsetof(InitializeParams, szTempPath) == 32, "szTempPath");
QXSCAN_STATIC_ASSERT(offsetof(InitializeParams, nInternalCacheKB) == 40, "nInternalCacheKB");
QXSCAN_STATIC_ASSERT(offsetof(InitializeParams, nMaxAllocatedBlock) == 44, "nMaxAllocatedBlock");
QXSCAN_STATIC_ASSERT(offsetof(InitializeParams, reserved1) == 48, "reserved1");
QXSCAN_STATIC_ASSERT(offsetof(InitializeParams, pSmartDBInitParams) == 56, "pSmartDBInitParams");
QXSCAN_STATIC_ASSERT(offsetof(InitializeParams, reserved3) == 64, "reserved3");
QXSCAN_STATIC_ASSERT(offsetof(InitializeParams, pInitCbkContext) == 72, "pInitCbkContext");
QXSCAN_STATIC_ASSERT(offsetof(InitializeParams, fnInitCallback) == 80, "fnInitCallback");
QXSCAN_STATIC_ASSERT(offsetof(InitializeParams, reserved4) == 88, "reserved4");
QXSCAN_STATIC_ASSERT(offsetof(InitializeParams, reserved5) == 96, "reserved5");
QXSCAN_STATIC_ASSERT(offsetof(InitializeParams, szMorvelPath) == 104, "szMorvelPath");
QXSCAN_STATIC_ASSERT(offsetof(InitializeParams, quarMaxFileSize) == 112, "quarMaxFileSize");
QXSCAN_STATIC_ASSERT(offsetof(InitializeParams, nDisableCloudUpload) == 116, "nDisableCloudUpload");
QXSCAN_STATIC_ASSERT(offsetof(InitializeParams, szQxncClientId) == 120, "szQxncClientId");

QXSCAN_STATIC_ASSERT(sizeof(ScanCbkParams) == 104, "ScanCbkParams size");
QXSCAN_STATIC_ASSERT(offsetof(ScanCbkParams, nStructSize) == 0, "nStructSize");
QXSCAN_STATIC_ASSERT(offsetof(ScanCbkParams, nObjectType) == 4, "nObjectType");
QXSCAN_STATIC_ASSERT(offsetof(ScanCbkParams, szObjectPath) == 8, "szObjectPath");
QXSCAN_STATIC_ASSERT(offsetof(ScanCbkParams, szParentContainers) == 16, "szParentContainers");
QXSCAN_STATIC_ASSERT(offsetof(ScanCbkParams, szInnerObject) == 24, "szInnerObject");
QXSCAN_STATIC_ASSERT(offsetof(ScanCbkParams, uObjectFlags) == 32, "uObjectFlags");
QXSCAN_STATIC_ASSERT(offsetof(ScanCbkParams, nArchiveFlags) == 36, "nArchiveFlags");
QXSCAN_STATIC_ASSERT(offsetof(ScanCbkParams, nScanStatus) == 40, "nScanStatus");
QXSCAN_STATIC_ASSERT(offsetof(ScanCbkParams, nScanStatusFlags) == 44, "nScanStatusFlags");
QXSCAN_STATIC_ASSERT(offsetof(ScanCbkParams, nThreatType) == 48, "nThreatType");
QXSCAN_STATIC_ASSERT(offsetof(ScanCbkParams, uPid) == 52, "uPid");
QXSCAN_STATIC_ASSERT(offsetof(ScanCbkParams, uRegHKey) == 56, "uRegHKey");
QXSCAN_STATIC_ASSERT(offsetof(ScanCbkParams, szThreatName) == 64, "szThreatName");
QXSCAN_STATIC_ASSERT(offsetof(ScanCbkParams, szSysObjParentContainers) == 72,
                     "szSysObjParentContainers");
QXSCAN_STATIC_ASSERT(offsetof(ScanCbkParams, szSysObjInnerObject) == 80, "szSysObjInnerObject");
QXSCAN_STATIC_ASSERT(offsetof(ScanCbkParams, szTempPath) == 88, "szTempPath");
QXSCAN_STATIC_ASSERT(offsetof(ScanCbkParams, uDepthLevel) == 96, "uDepthLevel");

/* ---- Entry points (in the order the agent resolves them) ------------------ */

/* Loads the definitions of `szPluginsFolder` and makes them the ones in force;
   may be called again at any time to switch folders. `pReserved` and
   `pReserved2` are ignored. */
int32_t ThreatScanner_InitializeEx(const char* szPluginsFolder, void* pReserved,
                                   void* pReserved2, InitializeParams* pParams);
int32_t ThreatScanner_CreateInstance(HTHREATSCANNER* phInstance);
int32_t ThreatScanner_SetIntOption(HTHREATSCANNER hInstance, int32_t nOption, int32_t nValue);
int32_t ThreatScanner_SetStringOption(HTHREATSCANNER hInstance, int32_t nOption,
                                      const char* szValue);
int32_t ThreatScanner_SetScanCallback2(HTHREATSCANNER hInstance, ScanCallback2 fnCallback,
                                       void* pContext);
int32_t ThreatScanner_ScanPath(HTHREATSCANNER hInstance, const char* szPath, int32_t nClean);
/* Scans one object: nObjectType QXSCAN_OBJECT_FILE with a path, or
   QXSCAN_OBJECT_PROCESS with a decimal process id. nClean = 1 also reports
   clean objects. The result slots (each may be NULL) receive the last status
   reported for the object, its threat type and the number of bytes read. */
int32_t ThreatScanner_ScanObject(HTHREATSCANNER hInstance, int32_t nObjectType,
                                 const char* szObject, int32_t nClean, int32_t* pnScanStatus,
                                 int32_t* pnThreatType, int64_t* pnBytesScanned,
                                 int32_t nReserved, const char* szDisplayName);
int32_t ThreatScanner_ScanObjectByHandle(HTHREATSCANNER hInstance, int32_t nObjectType,
                                         intptr_t hObject, const char* szDisplayName,
                                         int32_t nClean, int32_t* pnScanStatus,
                                         int32_t* pnThreatType);
int32_t ThreatScanner_ScanMemoryEx(HTHREATSCANNER hInstance, const void* pBuffer,
                                   uint64_t nSize, const char* szDisplayName, int32_t nClean,
                                   int32_t* pnScanStatus, int32_t* pnThreatType);
int32_t ThreatScanner_InitializeMemoryScan(HTHREATSCANNER hInstance);
int32_t ThreatScanner_UninitializeMemoryScan(HTHREATSCANNER hInstance);
int32_t ThreatScanner_SetPasswordCallback(HTHREATSCANNER hInstance, PasswordCallback fnCallback,
                                          void* pContext);
int32_t ThreatScanner_SetExtCallback(HTHREATSCANNER hInstance, ExtCallback fnCallback,
                                     void* pContext);
int32_t ThreatScanner_GetOption(HTHREATSCANNER hInstance, int32_t nOption, int32_t* pnValue);
int32_t ThreatScanner_GetScanStatistics(HTHREATSCANNER hInstance, void* pStatistics,
                                        uint32_t nSize);
int32_t ThreatScanner_DestroyInstance(HTHREATSCANNER hInstance);
int32_t ThreatScanner_Uninitialize(void);
int32_t ThreatScanner_GetDatabaseInformation(HTHREATSCANNER hInstance, uint32_t* pnSignatures,
                                             int64_t* pnUpdateTime);

/* ---- Function-pointer types, one per entry point -------------------------- */

typedef int32_t (*fnThreatScanner_InitializeEx)(const char*, void*, void*, InitializeParams*);
typedef int32_t (*fnThreatScanner_CreateInstance)(HTHREATSCANNER*);
typedef int32_t (*fnThreatScanner_SetIntOption)(HTHREATSCANNER, int32_t, int32_t);
typedef int32_t (*fnThreatScanner_SetStringOption)(HTHREATSCANNER, int32_t, const char*);
typedef int32_t (*fnThreatScanner_SetScanCallback2)(HTHREATSCANNER, ScanCallback2, void*);
typedef int32_t (*fnThreatScanner_ScanPath)(HTHREATSCANNER, const char*, int32_t);
typedef int32_t (*fnThreatScanner_ScanObject)(HTHREATSCANNER, int32_t, const char*, int32_t,
                                              int32_t*, int32_t*, int64_t*, int32_t,
                                              const char*);
typedef int32_t (*fnThreatScanner_ScanObjectByHandle)(HTHREATSCANNER, int32_t, intptr_t,
                                                      const char*, int32_t, int32_t*,
                                                      int32_t*);
typedef int32_t (*fnThreatScanner_ScanMemoryEx)(HTHREATSCANNER, const void*, uint64_t,
                                                const char*, int32_t, int32_t*, int32_t*);
typedef int32_t (*fnThreatScanner_InitializeMemoryScan)(HTHREATSCANNER);
typedef int32_t (*fnThreatScanner_UninitializeMemoryScan)(HTHREATSCANNER);
typedef int32_t (*fnThreatScanner_SetPasswordCallback)(HTHREATSCANNER, PasswordCallback, void*);
typedef int32_t (*fnThreatScanner_SetExtCallback)(HTHREATSCANNER, ExtCallback, void*);
typedef int32_t (*fnThreatScanner_GetOption)(HTHREATSCANNER, int32_t, int32_t*);
typedef int32_t (*fnThreatScanner_GetScanStatistics)(HTHREATSCANNER, void*, uint32_t);
typedef int32_t (*fnThreatScanner_DestroyInstance)(HTHREATSCANNER);
typedef int32_t (*fnThreatScanner_Uninitialize)(void);
typedef int32_t (*fnThreatScanner_GetDatabaseInformation)(HTHREATSCANNER, uint32_t*, int64_t*);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TAVRO_ENGINE_QXSCAN_H_ */

/* C interface of the quarantine-store library "libqxquar.dylib".
 *
 * The agent opens the library by path and resolves every entry point below by
 * name; the stand-in library in engine/qxquar implements them. Records are
 * fixed little-endian layouts on LP64; the asserts at the end pin them. */
#ifndef TAVRO_ENGINE_QXQUAR_H_
#define TAVRO_ENGINE_QXQUAR_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Status of every entry point. */
typedef int32_t QUAR_STATUS;
enum {
  QUAR_OK = 0,
  QUAR_E_NOT_ENOUGH_SPACE = 1,    /* ENOSPC, or an add would leave less than the reserve free */
  QUAR_E_IO = 2,                  /* any other file-system failure, damaged entry */
  QUAR_E_ALREADY_EXISTS = 3,      /* destination (or symbolic link there) exists */
  QUAR_E_CANNOT_DELETE = 4,       /* the original or an entry cannot be removed */
  QUAR_E_NO_RESOURCES = 5,        /* ENOMEM, EMFILE, ENFILE, EAGAIN */
  QUAR_NO_MORE_ENTRIES = 6,       /* QuarEnumNext only: the enumeration is over */
  QUAR_E_PATH_NOT_FOUND = 7,      /* ENOENT, ENOTDIR, ENAMETOOLONG, a path naming no file,
                                     an id that names no entry (malformed ones included) */
  QUAR_E_ACCESS_DENIED = 13,      /* EACCES, a symbolic link on the way, not a regular file */
  QUAR_E_MAX_STORAGE = 20,        /* file above the size limit (option 2), EDQUOT, EFBIG */
  QUAR_E_INSUFFICIENT_PRIVILEGES = 21, /* EPERM, EROFS */
  QUAR_E_INVALID_PARAMETER = 22   /* null argument, bad size, unknown flags or option,
                                     store without folder, closed handle, released record */
};

/* Opaque handles. */
typedef struct QuarStore* QUAR_HANDLE;
typedef struct QuarEnum* QUAR_ENUM_HANDLE;

/* Store creation parameters: nStructSize is 8, nFlags 0. */
typedef struct _QuarCreateParams {
  int32_t nStructSize;
  int32_t nFlags;
} QuarCreateParams;

/* Options of QuarSetStringOption. */
enum {
  QUAR_OPT_FOLDER = 1,     /* store folder; created 0700 when missing */
  QUAR_OPT_MAX_STORAGE = 2 /* largest file an add takes, decimal bytes, "0" = none */
};

/* Flags of QuarRestoreFile: exactly one is given. */
enum {
  QUAR_RESTORE_COPY = 1,    /* copy the file out, keep the entry */
  QUAR_RESTORE_DELETE = 2,  /* delete the entry; the destination is not used */
  QUAR_RESTORE_MOVE = 4     /* put the file back and delete the entry */
};

typedef enum QuarDataExType { QUAR_DATA_EX_NONE = 0 } QuarDataExType;

/* One entry, allocated by the library, released with QuarReleaseData.
 * Texts are NUL-terminated and live as long as the record. */
typedef struct _QuarData {
  uint32_t size;            /* sizeof(QuarData) */
  uint32_t reserved0;
  const char* quarId;       /* entry id: 32 lower-case hexadecimal digits */
  const char* path;         /* where the file was quarantined from */
  const char* threatName;
  int32_t scanStatus;       /* as given to QuarAddFile */
  uint32_t reserved1;
  int64_t quarantineTime;   /* seconds since 1970-01-01 UTC */
  int64_t times[2];         /* original modification and status-change times, seconds */
  const void* extraData;    /* bytes of QuarSetExtraData, NULL when none */
  uint32_t extraDataSize;
  uint32_t reserved2;
  uint64_t fileSize;        /* size of the original file */
  const char* fileHash;     /* SHA-256 of the original content, lower-case hex */
  uint16_t st_mode;         /* file type and permission bits of the original */
  char dirSeparator;        /* '/' */
  uint8_t reserved3;
  uint32_t dataExType;      /* QuarDataExType; always QUAR_DATA_EX_NONE */
  void* dataEx;             /* always NULL */
  uint32_t uScanTypeFlags;  /* as given to QuarAddFile */
  uint32_t reserved4;
  const char* userSid;      /* owner's user id in decimal */
} QuarData;

QUAR_STATUS QuarCreateEx(QUAR_HANDLE* store, const QuarCreateParams* params);
QUAR_STATUS QuarSetStringOption(QUAR_HANDLE store, int32_t option, const char* value);
/* Moves `path` into the store. scanStatus and scanTypeFlags are kept in the
 * record; reserved must be NULL. *data receives the new entry's record. */
QUAR_STATUS QuarAddFile(QUAR_HANDLE store, const char* path, const char* threatName,
                        int32_t scanStatus, int32_t scanTypeFlags, void* reserved,
                        QuarData** data);
QUAR_STATUS QuarReleaseData(QUAR_HANDLE store, QuarData* data);
QUAR_STATUS QuarRestoreFile(QUAR_HANDLE store, const char* quarId, const char* destination,
                            int32_t flags, void* reserved);
QUAR_STATUS QuarEnumCreate(QUAR_HANDLE store, QUAR_ENUM_HANDLE* en);
QUAR_STATUS QuarEnumNext(QUAR_ENUM_HANDLE en, QuarData** data);
QUAR_STATUS QuarEnumDelete(QUAR_HANDLE store, QUAR_ENUM_HANDLE en);
QUAR_STATUS QuarDelete(QUAR_HANDLE store);
QUAR_STATUS QuarGetData(QUAR_HANDLE store, const char* quarId, QuarData** data);
/* Copies `size` bytes (at most QUAR_MAX_EXTRA_DATA) as the entry's extra data;
 * the caller keeps its buffer. */
QUAR_STATUS QuarSetExtraData(QUAR_HANDLE store, const char* quarId, const void* extra,
                             int32_t size);

#define QUAR_MAX_EXTRA_DATA 65536

typedef QUAR_STATUS (*pfnQuarCreateEx)(QUAR_HANDLE*, const QuarCreateParams*);
typedef QUAR_STATUS (*pfnQuarSetStringOption)(QUAR_HANDLE, int32_t, const char*);
typedef QUAR_STATUS (*pfnQuarAddFile)(QUAR_HANDLE, const char*, const char*, int32_t, int32_t,
                                      void*, QuarData**);
typedef QUAR_STATUS (*pfnQuarReleaseData)(QUAR_HANDLE, QuarData*);
typedef QUAR_STATUS (*pfnQuarRestoreFile)(QUAR_HANDLE, const char*, const char*, int32_t, void*);
typedef QUAR_STATUS (*pfnQuarEnumCreate)(QUAR_HANDLE, QUAR_ENUM_HANDLE*);
typedef QUAR_STATUS (*pfnQuarEnumNext)(QUAR_ENUM_HANDLE, QuarData**);
typedef QUAR_STATUS (*pfnQuarEnumDelete)(QUAR_HANDLE, QUAR_ENUM_HANDLE);
typedef QUAR_STATUS (*pfnQuarDelete)(QUAR_HANDLE);
typedef QUAR_STATUS (*pfnQuarGetData)(QUAR_HANDLE, const char*, QuarData**);
typedef QUAR_STATUS (*pfnQuarSetExtraData)(QUAR_HANDLE, const char*, const void*, int32_t);

#ifdef __cplusplus
}
#define QXQUAR_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define QXQUAR_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

QXQUAR_STATIC_ASSERT(sizeof(void*) == 8, "LP64 layout");
QXQUAR_STATIC_ASSERT(sizeof(QuarCreateParams) == 8, "QuarCreateParams size");
QXQUAR_STATIC_ASSERT(sizeof(QuarData) == 128, "QuarData size");
QXQUAR_STATIC_ASSERT(offsetof(QuarData, size) == 0, "size");
QXQUAR_STATIC_ASSERT(offsetof(QuarData, quarId) == 8, "quarId");
QXQUAR_STATIC_ASSERT(offsetof(QuarData, path) == 16, "path");
QXQUAR_STATIC_ASSERT(offsetof(QuarData, threatName) == 24, "threatName");
QXQUAR_STATIC_ASSERT(offsetof(QuarData, scanStatus) == 32, "scanStatus");
QXQUAR_STATIC_ASSERT(offsetof(QuarData, quarantineTime) == 40, "quarantineTime");
QXQUAR_STATIC_ASSERT(offsetof(QuarData, times) == 48, "times");
QXQUAR_STATIC_ASSERT(offsetof(QuarData, extraData) == 64, "extraData");
QXQUAR_STATIC_ASSERT(offsetof(QuarData, extraDataSize) == 72, "extraDataSize");
QXQUAR_STATIC_ASSERT(offsetof(QuarData, fileSize) == 80, "fileSize");
QXQUAR_STATIC_ASSERT(offsetof(QuarData, fileHash) == 88, "fileHash");
QXQUAR_STATIC_ASSERT(offsetof(QuarData, st_mode) == 96, "st_mode");
QXQUAR_STATIC_ASSERT(offsetof(QuarData, dirSeparator) == 98, "dirSeparator");
QXQUAR_STATIC_ASSERT(offsetof(QuarData, dataExType) == 100, "dataExType");
QXQUAR_STATIC_ASSERT(offsetof(QuarData, dataEx) == 104, "dataEx");
QXQUAR_STATIC_ASSERT(offsetof(QuarData, uScanTypeFlags) == 112, "uScanTypeFlags");
QXQUAR_STATIC_ASSERT(offsetof(QuarData, userSid) == 120, "userSid");

#endif /* TAVRO_ENGINE_QXQUAR_H_ */

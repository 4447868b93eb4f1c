/* C interface of the definitions-updater library "libqxupdatesdk.dylib".
 *
 * One updater is created per definitions sync, given its options, asked to
 * download (QXUpdSdkPerformUpdate) and, when it reported code 90, to install
 * (QXUpdSdkPerformInstall). The stand-in library lives in engine/qxupdatesdk. */
#ifndef TAVRO_ENGINE_QXUPDATESDK_H_
#define TAVRO_ENGINE_QXUPDATESDK_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QXUpdater* QXUPD_HANDLE;

/* Progress callback: code, data (see the codes), the context of option 603.
 * The answer matters only for the retry requests 80 and 81. */
typedef int32_t (*QXUpdSdkCallback)(int32_t code, void* data, void* ctx);

/* Options (value is pointer-sized; texts are copied during the call). */
enum {
  QXUPD_OPT_PROXY = 1,           /* "host:port" of an HTTP proxy */
  QXUPD_OPT_PROXY_AUTH = 2,      /* "user:password" for the proxy */
  QXUPD_OPT_SERVER = 600,        /* definitions source: file:///folder or http(s)://host[:port][/base] */
  QXUPD_OPT_CALLBACK = 602,      /* QXUpdSdkCallback */
  QXUPD_OPT_CALLBACK_CTX = 603,  /* handed back as the callback's ctx */
  /* Bounds of web transfers; the value is a plain number, 0 = no bound. */
  QXUPD_OPT_DOWNLOAD_TIMEOUT = 610, /* seconds one download may take; default 600 */
  QXUPD_OPT_SYNC_TIMEOUT = 611,     /* seconds one QXUpdSdkPerformUpdate may take; default 1800 */
  QXUPD_OPT_LOW_SPEED_LIMIT = 612,  /* bytes/s below which a download is given up... */
  QXUPD_OPT_LOW_SPEED_TIME = 613,   /* ...once it lasted this many seconds; defaults 1024 and 60 */
  QXUPD_OPT_MAX_HEADER_BYTES = 614, /* bytes of response headers per request; default 65536 */
  QXUPD_OPT_TRUSTED_KEY_PEM = 696,/* PEM text of an Ed25519 public key: as 698, without a file */
  QXUPD_OPT_CURRENT_FOLDER = 697,/* folder of the definitions in use */
  QXUPD_OPT_TRUSTED_KEY = 698,   /* PEM file of an Ed25519 public key: the manifest must be signed */
  QXUPD_OPT_TARGET_FOLDER = 699  /* folder to download into and install in */
};

/* Callback codes, in the order a sync reports them. */
enum {
  QXUPD_CB_DOWNLOADING = 40,     /* data: NUL-terminated relative path */
  QXUPD_CB_PROGRESS = 50,        /* data: int32_t*, files done; never sent while the total is 0 */
  QXUPD_CB_TOTAL = 60,           /* data: int32_t*, files to download */
  QXUPD_CB_CURRENT = 70,         /* data: int32_t*, files done */
  QXUPD_CB_RETRY_CONNECT = 80,   /* data: NULL; the source could not be reached. 1 = retry */
  QXUPD_CB_RETRY_VERIFY = 81,    /* data: NUL-terminated relative path that failed its check. 1 = retry */
  QXUPD_CB_INSTALL_REQUIRED = 90,/* data: int32_t*, files prepared */
  QXUPD_CB_INSTALLED = 91        /* data: int32_t*, files installed (during QXUpdSdkPerformInstall) */
};

/* Result codes. */
enum {
  QXUPD_OK = 0,
  QXUPD_E_INVALID_OPTION_VALUE = -1000,
  QXUPD_E_INVALID_PARAMETER = -1001,
  QXUPD_E_BAD_SERVER_NAME = -2000,
  QXUPD_E_BAD_PROXY_NAME = -2001,
  QXUPD_E_BAD_REMOTE_LOCATION = -2002,
  QXUPD_E_BAD_LOCAL_PATH = -2003,
  QXUPD_E_INVALID_OBJECT = -2004,     /* manifest signature missing or wrong */
  QXUPD_E_INSTALL_FAILED = -2005,
  QXUPD_E_INSTALL_SYMLINK = -2006,
  QXUPD_E_CANNOT_CONNECT = -2100,
  QXUPD_E_HTTP_202 = -2101,
  QXUPD_E_HTTP_403 = -2102,
  QXUPD_E_LOGIN = -2103,              /* proxy refused the credentials (407) or 401 */
  QXUPD_E_INVALID_URL = -2104,
  QXUPD_E_INVALID_WRITE_PARAM = -2105,
  QXUPD_E_HTTP = -2106,
  QXUPD_E_WRITE = -2107,
  QXUPD_E_IO_TIMEOUT = -2108,
  QXUPD_E_IO_RECV = -2109,
  QXUPD_E_IO_SEND = -2110,
  QXUPD_E_INVALID_RESPONSE = -2111,   /* bad manifest, unsafe path, size or SHA-256 mismatch */
  QXUPD_E_HTTP_404 = -2112,
  QXUPD_E_SERVICE_STOPPED = -2200,   /* the updater was destroyed while the call ran */
  QXUPD_E_UNKNOWN = -3000
};

QXUPD_HANDLE QXUpdSdkCreate(void);
int32_t QXUpdSdkDestroy(QXUPD_HANDLE updater);
int32_t QXUpdSdkSetOption(QXUPD_HANDLE updater, int32_t option, intptr_t value);
int32_t QXUpdSdkPerformUpdate(QXUPD_HANDLE updater);
int32_t QXUpdSdkPerformInstall(QXUPD_HANDLE updater);

typedef QXUPD_HANDLE (*pfnQXUpdSdkCreate)(void);
typedef int32_t (*pfnQXUpdSdkDestroy)(QXUPD_HANDLE);
typedef int32_t (*pfnQXUpdSdkSetOption)(QXUPD_HANDLE, int32_t, intptr_t);
typedef int32_t (*pfnQXUpdSdkPerformUpdate)(QXUPD_HANDLE);
typedef int32_t (*pfnQXUpdSdkPerformInstall)(QXUPD_HANDLE);

#ifdef __cplusplus
}
#define QXUPD_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define QXUPD_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

QXUPD_STATIC_ASSERT(sizeof(intptr_t) == sizeof(void*), "option values are pointer-sized");
QXUPD_STATIC_ASSERT(sizeof(int32_t) == 4, "codes are 32-bit");

#endif /* TAVRO_ENGINE_QXUPDATESDK_H_ */

/*
 * EktUm.h: the C interface of libVarrowin as the host process sees it: the
 * verdict values, event ids, option and exception-flag values, the event
 * records handed to verdict callbacks and the two critical records.
 *
 * Every record is fixed for x86-64, natural alignment, little-endian; bytes
 * not filled are zero. Pointers inside a record are valid only while the
 * callback that received it runs.
 */
#ifndef EKTUM_H_
#define EKTUM_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define EKT_INTERFACE_VERSION 0x0FB4B10402C1DB8FULL

/* A plain uint32_t is used because the width of an enum type is left to the compiler, while this
   value crosses the library boundary. */
typedef uint32_t EktUmVerdict;
/* Bit 0 means deny and bit 1 means the answer may be cached, so deny with caching is 1 + 2 = 3.
   Events.cc assigns these values as bare numbers, so renumbering them here alone would change the
   answers it gives. */
enum {
  EKT_VERDICT_ALLOW = 0,
  EKT_VERDICT_DENY = 1,
  EKT_VERDICT_ALLOW_CACHE = 2,
  EKT_VERDICT_DENY_CACHE = 3,
};

/* Event ids: the first field of every event record. */
enum {
  /* _CreateUmEvent switches on these ids as literal numbers, so a changed id must be changed there
     too. */
  EKT_EVT_FILE_CREATE = 0,
  EKT_EVT_FILE_OPEN = 1,
  EKT_EVT_FILE_DELETE = 2,
  EKT_EVT_HARD_LINK = 3,
  EKT_EVT_RENAME = 4,
  EKT_EVT_SET_MODE = 5,
  EKT_EVT_SET_OWNER = 6,
  EKT_EVT_EXCHANGE_DATA = 7,
  EKT_EVT_SET_XATTR = 8,
  EKT_EVT_CLONE = 9,
  EKT_EVT_FILE_WRITE = 10,
  EKT_EVT_PROC_EXEC = 11,
  EKT_EVT_PROC_FORK = 12,
  EKT_EVT_SIGNAL = 13,
  EKT_EVT_TASK_PORT = 14,
  EKT_EVT_KEXT_LOAD = 15,
  EKT_EVT_KEXT_UNLOAD = 16,
  /* Keeps 17 occupied so that the ids after it hold their values; _CreateUmEvent has no case for
     it and returns null. */
  EKT_EVT_UNUSED = 17,
  EKT_EVT_FILE_CLOSE = 18,
  EKT_EVT_MOUNT = 19,
  EKT_EVT_PROC_EXIT = 20,
  EKT_EVT_NOT_SUPPORTED = 100,
};

/* fp_set_opt option ids. */
typedef int32_t EFpOptions;
enum { EKT_OPT_KILL_PROCESS = 0, EKT_OPT_CLEAR_VERDICT_CACHE = 10 };

/* Common header of every event record (56 bytes). */
typedef struct _EktUmProc {
  uint32_t event_id;
  /* 1 when the operation is waiting for an answer, 0 when the event only reports something. */
  uint8_t auth;
  /* Fills bytes 5 to 7 so that audit_uid starts at offset 8. */
  uint8_t reserved0[3];
  uint32_t audit_uid;
  uint32_t egid;
  uint32_t ruid;
  uint32_t rgid;
  /* In an exec record this is the process taking on the new image. In a fork record it is the
     child, and ppid is the process that forked. */
  uint32_t pid;
  uint32_t ppid;
  /* Null when the executable's path was truncated, except in exec records, which point to a copy
     of the path they were given. */
  const char* path;
  /* Inode and device identify the executable together, as inode numbers repeat across volumes.
     Both stay zero in fork records. */
  uint64_t inode;
  uint32_t device;
  uint32_t reserved1;
} EktUmHeader;

/* The event record: the header, then a body whose layout depends on the id.
 * The body views below name every field at its fixed offset. */
typedef struct _EktUmEvent {
  EktUmHeader hdr;
  /* Every body starts at offset 56, right after the header, and the number behind each view is the
     size of header plus body: create is 56 + 16 = 72. The largest view, rename, sets the size of
     the whole union, so each record occupies 152 bytes whatever its id. */
  union {
    /* For an existing file, target is the file and name is null. For a new one, target is the
       directory and name the last path component. */
    struct { const char* target; const char* name; } create;                         /* 72 */
    struct {
      /* fflag holds the kernel's open flags (FREAD, FWRITE), not the O_ values passed to open(2). */
      const char* path; const char* unused; uint32_t fflag; uint32_t file_type;
      /* volume_kind is 1 for a local volume, 4 for any other and 0 when the volume could not be
         queried. write_mapped is 1 while some process is tracked as writing or mapping the file. */
      uint64_t size; uint64_t inode; uint32_t device; uint32_t volume_kind; uint32_t write_mapped;
    } open;                                                                             /* 112 */
    struct { const char* path; const char* unused; uint64_t inode; uint32_t device; uint32_t volume_kind; } del; /* 88 */
    /* The new link's path comes in two parts, dir and name, which the receiver has to join itself. */
    struct { const char* source; const char* unused; const char* dir; const char* name; } link;        /* 88 */
    struct {
      /* With dest_exists set, dest is the file being replaced and name is null. Otherwise dest is
         the target directory, and dest_inode, dest_device and dest_size describe that directory,
         not a file. */
      const char* source; const char* unused; const char* dest; const char* name;
      uint64_t dest_inode; uint64_t src_inode; uint32_t dest_device; uint32_t src_device;
      uint64_t dest_size; uint64_t src_size; uint8_t dest_exists; uint8_t pad[7];
      /* The two excepted flags tell which side matched a path exception. An event with both sides
         excepted is filtered out by _event_excepted, so a receiver has to expect one of them
         alone. */
      uint64_t src_file_type; uint32_t src_volume_kind; uint8_t dest_excepted; uint8_t src_excepted;
    } rename;                                                                           /* 152 */
    struct { const char* path; const char* unused; uint32_t mode; } setmode;          /* 80 */
    struct { const char* path; const char* unused; uint32_t uid; uint32_t gid; } setowner; /* 80 */
    struct {
      const char* first; const char* unused; const char* second; const char* unused2;
      /* In each pair of numbers the second file comes before the first, the reverse of the path
         order above. */
      uint64_t second_inode; uint64_t first_inode; uint64_t second_size; uint64_t first_size;
      uint32_t second_device; uint32_t first_device; uint8_t pad[8];
      uint8_t second_excepted; uint8_t first_excepted;
    } exchange;                                                                         /* 144 */
    struct { const char* path; const char* unused; uint8_t one; uint8_t pad[7]; const char* name; } setxattr; /* 104 */
    /* Only the source's inode, device and type are given; the target is known just by directory
       and name. */
    struct {
      const char* source; const char* unused; const char* dir; const char* name;
      /* The 12 pad bytes run from offset 100 to 112, where src_file_type must start. */
      uint64_t src_inode; uint32_t src_device; uint8_t pad[12]; uint64_t src_file_type;
      uint8_t pad2[5]; uint8_t src_excepted;
    } clone;                                                                            /* 128 */
    struct { const char* path; const char* unused; uint32_t volume_kind; uint32_t file_type; } write; /* 80 */
    struct {
      uint64_t inode; uint32_t device; uint8_t one; uint8_t pad[3];
      /* args is one string with the arguments separated by single spaces. An argument that itself
         contains a space can't be told apart, so argc is the reliable count. */
      uint32_t argc; uint32_t pad2; const char* args; uint32_t volume_kind;
    } exec;                                                                             /* 96 */
    /* Serves both signals and task port requests and describes the target, while the header
       describes the sender. Task port records leave sig zero. */
    struct {
      uint32_t pid; uint32_t ppid; const char* path; uint64_t inode; uint32_t device;
      uint32_t pad; uint32_t sig;
    } signal;                                                                           /* 96 (task port: 88) */
    struct { const char* unused; const char* bundle_id; } kext;                        /* 72 */
    struct {
      const char* path; const char* unused; uint32_t file_type; uint32_t pad; uint64_t size;
      /* still_tracked is 1 when the file remains written or mapped by some process after this
         close. */
      uint64_t inode; uint32_t device; uint32_t volume_kind; uint32_t still_tracked;
    } close;                                                                            /* 112 */
    struct {
      /* All three strings point into the mount event's statfs data. */
      const char* fstypename; const char* mntonname; const char* mntfromname;
      uint64_t fsid; uint32_t flags; uint32_t type;
    } mount;                                                                            /* 96 */
    struct { uint32_t status; } exit;                                                  /* 64 */
  } u;
} EktUmEvent;

/* A receiver that queues the event must copy the strings as well, since copying the struct copies
   only their addresses. */
typedef EktUmVerdict (*fp_event_callback_fn)(const EktUmEvent* event, void* context);

/* Critical records. */
typedef struct _EktUmCriticalEvent {
  /* Both critical records begin with this field, so a receiver reads kind through this type first
     and then casts to the matching record. */
  uint32_t kind; /* 0 missed messages, 1 answered at the deadline */
} EktUmCriticalEvent;

typedef struct _EktUmMissedCriticalEvt {
  uint32_t kind;
  /* 128 counters of 4 bytes after the 4-byte kind give the 516 bytes asserted below. */
  uint32_t missed[128];
} EktUmMissedCriticalEvt;

typedef struct _EktUmDeadlineCriticalEvt {
  uint32_t kind;
  uint32_t event_id;
  /* Offsets 8 to 55, handed over as raw bytes; target_pid follows at 56. */
  uint8_t process[48];
  uint32_t target_pid;
  uint32_t target_ppid;
  const char* target_path;
  uint64_t target_inode;
  uint32_t target_device;
  uint32_t pad;
  const char* path1;
  const char* path2;
  const char* path3;
  const char* path4;
  uint32_t fflag;
  uint32_t pad2;
  uint64_t deadline_span;
  uint64_t budget_ms;
} EktUmDeadlineCriticalEvt;

typedef void (*fp_critical_event_callback_fn)(const EktUmCriticalEvent* event, void* context);

/* Being void*, a handle is not distinguished by the compiler from any other object pointer. */
typedef void* EktHandle;

EktHandle ekt_init(uint64_t ifversion);
EktHandle ekt_init_ex(uint64_t ifversion, uint32_t workers, int32_t provider_mode, int32_t verdict_cache_kind,
                      int32_t exception_cache_kind);
/* Takes the address of the handle, unlike the other calls. In C, passing the handle itself
   compiles too, because void* converts silently to void**. */
void ekt_uninit(EktHandle* handle);
int32_t fp_set_opt(EktHandle handle, EFpOptions option, void* value);
int32_t ekt_toggle_event(EktHandle handle, int32_t event_id, int32_t auth, int32_t enable);
int32_t ekt_register_callback(EktHandle handle, fp_event_callback_fn fn, void* context);
void ekt_unregister_callback(EktHandle handle, fp_event_callback_fn fn);
int32_t ekt_procexcept_toggle(EktHandle handle, int32_t on);
int32_t ekt_procexcept_add_path(EktHandle handle, const char** paths, const uint32_t* flags, uint32_t count);
int32_t ekt_procexcept_remove_all_path(EktHandle handle);
int32_t ekt_procexcept_add_pid(EktHandle handle, const int32_t* pids, const uint32_t* flags, uint32_t count);
int32_t ekt_fileexcept_toggle(EktHandle handle, int32_t on);
int32_t ekt_fileexcept_add_path(EktHandle handle, const char** paths, const uint32_t* node_types, uint32_t count);
int32_t ekt_sp_toggle(EktHandle handle, int32_t on);
int32_t ekt_sp_add_pid(EktHandle handle, const int32_t* pids, const uint32_t* flags, uint32_t count);
int32_t ekt_sp_add_path(EktHandle handle, const char** paths, const uint32_t* flags, uint32_t count);
int32_t ekt_notify_procexit(EktHandle handle, int32_t pid);
int32_t ekt_get_num_rt_workers(EktHandle handle, int32_t* workers);
int32_t ekt_register_critical_channel_callback(EktHandle handle, fp_critical_event_callback_fn fn, void* context);
void ekt_unregister_critical_channel_callback(EktHandle handle, fp_critical_event_callback_fn fn);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
/* These checks turn a moved or resized field into a build error; without them a host built against
   the old layout would read wrong bytes. They are limited to C++, where static_assert needs no
   extra header. */
static_assert(sizeof(EktUmHeader) == 56, "header");
static_assert(sizeof(EktUmMissedCriticalEvt) == 516, "missed record");
static_assert(sizeof(EktUmDeadlineCriticalEvt) == 144, "deadline record");
static_assert(offsetof(EktUmDeadlineCriticalEvt, target_pid) == 56, "");
static_assert(offsetof(EktUmDeadlineCriticalEvt, target_path) == 64, "");
static_assert(offsetof(EktUmDeadlineCriticalEvt, target_device) == 80, "");
static_assert(offsetof(EktUmDeadlineCriticalEvt, path1) == 88, "");
static_assert(offsetof(EktUmDeadlineCriticalEvt, path4) == 112, "");
static_assert(offsetof(EktUmDeadlineCriticalEvt, fflag) == 120, "");
static_assert(offsetof(EktUmDeadlineCriticalEvt, deadline_span) == 128, "");
static_assert(offsetof(EktUmDeadlineCriticalEvt, budget_ms) == 136, "");
/* Header 56 plus two 8-byte pointers gives 72. */
static_assert(offsetof(EktUmEvent, u.open.fflag) == 72, "");
static_assert(offsetof(EktUmEvent, u.open.write_mapped) == 104, "");
static_assert(offsetof(EktUmEvent, u.del.volume_kind) == 84, "");
static_assert(offsetof(EktUmEvent, u.link.dir) == 72, "");
static_assert(offsetof(EktUmEvent, u.link.name) == 80, "");
static_assert(offsetof(EktUmEvent, u.rename.dest_inode) == 88, "");
static_assert(offsetof(EktUmEvent, u.rename.dest_exists) == 128, "");
/* dest_exists sits at 128 and its 7 pad bytes end at 135, which puts the 8-byte type at 136. */
static_assert(offsetof(EktUmEvent, u.rename.src_file_type) == 136, "");
static_assert(offsetof(EktUmEvent, u.rename.src_volume_kind) == 144, "");
static_assert(offsetof(EktUmEvent, u.rename.dest_excepted) == 148, "");
static_assert(offsetof(EktUmEvent, u.rename.src_excepted) == 149, "");
static_assert(offsetof(EktUmEvent, u.setmode.mode) == 72, "");
static_assert(offsetof(EktUmEvent, u.setowner.gid) == 76, "");
static_assert(offsetof(EktUmEvent, u.exchange.second) == 72, "");
static_assert(offsetof(EktUmEvent, u.exchange.second_inode) == 88, "");
static_assert(offsetof(EktUmEvent, u.exchange.first_device) == 124, "");
static_assert(offsetof(EktUmEvent, u.exchange.second_excepted) == 136, "");
static_assert(offsetof(EktUmEvent, u.exchange.first_excepted) == 137, "");
static_assert(offsetof(EktUmEvent, u.setxattr.name) == 80, "");
static_assert(offsetof(EktUmEvent, u.clone.src_inode) == 88, "");
static_assert(offsetof(EktUmEvent, u.clone.src_device) == 96, "");
static_assert(offsetof(EktUmEvent, u.clone.src_file_type) == 112, "");
/* 112 + 8 bytes of type + 5 pad bytes = 125. */
static_assert(offsetof(EktUmEvent, u.clone.src_excepted) == 125, "");
static_assert(offsetof(EktUmEvent, u.write.file_type) == 76, "");
static_assert(offsetof(EktUmEvent, u.exec.device) == 64, "");
static_assert(offsetof(EktUmEvent, u.exec.one) == 68, "");
static_assert(offsetof(EktUmEvent, u.exec.argc) == 72, "");
static_assert(offsetof(EktUmEvent, u.exec.args) == 80, "");
static_assert(offsetof(EktUmEvent, u.exec.volume_kind) == 88, "");
static_assert(offsetof(EktUmEvent, u.signal.path) == 64, "");
static_assert(offsetof(EktUmEvent, u.signal.device) == 80, "");
static_assert(offsetof(EktUmEvent, u.signal.sig) == 88, "");
static_assert(offsetof(EktUmEvent, u.kext.bundle_id) == 64, "");
static_assert(offsetof(EktUmEvent, u.close.size) == 80, "");
static_assert(offsetof(EktUmEvent, u.close.still_tracked) == 104, "");
static_assert(offsetof(EktUmEvent, u.mount.fsid) == 80, "");
static_assert(offsetof(EktUmEvent, u.mount.type) == 92, "");
static_assert(offsetof(EktUmEvent, u.exit.status) == 56, "");
#endif

#endif /* EKTUM_H_ */

// The EndpointSecurity layer the provider is written against: clients,
// subscriptions, answers, caching and muting, message copies, exec
// arguments and audit tokens, with the names and meaning the provider relies
// on. Message times and deadlines are in absolute time units (mach_time.h).
//
// Behind it sits EsSimulator (es_simulator.h), which delivers injected
// messages to the clients and records every answer.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>

// Process identity as the system hands it out: ids in fixed slots.
struct audit_token_t {
  uint32_t val[8];  // 0 auid, 1 euid, 2 egid, 3 ruid, 4 rgid, 5 pid, 6 asid, 7 pidversion
};
// The token stores the pid as an unsigned word and the cast restores the sign, so 0xFFFFFFFF reads
// as -1.
inline pid_t audit_token_to_pid(audit_token_t t) { return static_cast<pid_t>(t.val[5]); }
inline uid_t audit_token_to_auid(audit_token_t t) { return t.val[0]; }
inline uid_t audit_token_to_euid(audit_token_t t) { return t.val[1]; }
inline gid_t audit_token_to_egid(audit_token_t t) { return t.val[2]; }
inline uid_t audit_token_to_ruid(audit_token_t t) { return t.val[3]; }
inline gid_t audit_token_to_rgid(audit_token_t t) { return t.val[4]; }

// AUTH and NOTIFY forms of one action are separate types: a client subscribed to AUTH_OPEN (1)
// gets no NOTIFY_OPEN (10). ES_EVENT_TYPE_LAST sizes the simulator's counter arrays and is the
// first value a subscription refuses, so a new type must stay below 128.
enum es_event_type_t : uint32_t {
  ES_EVENT_TYPE_AUTH_EXEC = 0,
  ES_EVENT_TYPE_AUTH_OPEN = 1,
  ES_EVENT_TYPE_AUTH_KEXTLOAD = 2,
  ES_EVENT_TYPE_AUTH_MMAP = 3,
  ES_EVENT_TYPE_AUTH_MOUNT = 5,
  ES_EVENT_TYPE_AUTH_RENAME = 6,
  ES_EVENT_TYPE_AUTH_SIGNAL = 7,
  ES_EVENT_TYPE_AUTH_UNLINK = 8,
  ES_EVENT_TYPE_NOTIFY_EXEC = 9,
  ES_EVENT_TYPE_NOTIFY_OPEN = 10,
  ES_EVENT_TYPE_NOTIFY_FORK = 11,
  ES_EVENT_TYPE_NOTIFY_CLOSE = 12,
  ES_EVENT_TYPE_NOTIFY_CREATE = 13,
  ES_EVENT_TYPE_NOTIFY_EXCHANGEDATA = 14,
  ES_EVENT_TYPE_NOTIFY_EXIT = 15,
  ES_EVENT_TYPE_NOTIFY_GET_TASK = 16,
  ES_EVENT_TYPE_NOTIFY_KEXTLOAD = 17,
  ES_EVENT_TYPE_NOTIFY_KEXTUNLOAD = 18,
  ES_EVENT_TYPE_NOTIFY_LINK = 19,
  ES_EVENT_TYPE_NOTIFY_MMAP = 20,
  ES_EVENT_TYPE_NOTIFY_MOUNT = 22,
  ES_EVENT_TYPE_NOTIFY_UNMOUNT = 23,
  ES_EVENT_TYPE_NOTIFY_RENAME = 25,
  ES_EVENT_TYPE_NOTIFY_SETEXTATTR = 27,
  ES_EVENT_TYPE_NOTIFY_SETMODE = 29,
  ES_EVENT_TYPE_NOTIFY_SETOWNER = 30,
  ES_EVENT_TYPE_NOTIFY_SIGNAL = 31,
  ES_EVENT_TYPE_NOTIFY_UNLINK = 32,
  ES_EVENT_TYPE_NOTIFY_WRITE = 33,
  ES_EVENT_TYPE_AUTH_LINK = 42,
  ES_EVENT_TYPE_AUTH_CREATE = 44,
  ES_EVENT_TYPE_AUTH_SETEXTATTR = 46,
  ES_EVENT_TYPE_AUTH_SETMODE = 48,
  ES_EVENT_TYPE_AUTH_SETOWNER = 49,
  ES_EVENT_TYPE_AUTH_CLONE = 60,
  ES_EVENT_TYPE_NOTIFY_CLONE = 61,
  ES_EVENT_TYPE_AUTH_EXCHANGEDATA = 80,
  ES_EVENT_TYPE_AUTH_GET_TASK = 87,
  ES_EVENT_TYPE_LAST = 128,
};

// AUTH messages wait for an answer until their deadline; NOTIFY messages only inform, and
// answering one is an error.
enum es_action_type_t : uint32_t { ES_ACTION_TYPE_AUTH = 0, ES_ACTION_TYPE_NOTIFY = 1 };
enum es_auth_result_t : uint32_t { ES_AUTH_RESULT_ALLOW = 0, ES_AUTH_RESULT_DENY = 1 };
enum es_return_t : uint32_t { ES_RETURN_SUCCESS = 0, ES_RETURN_ERROR = 1 };
// In the simulator NOT_FOUND means the message was delivered to a different client, and
// ERR_EVENT_TYPE means a NOTIFY message or the wrong one of the two respond calls.
enum es_respond_result_t : uint32_t {
  ES_RESPOND_RESULT_SUCCESS = 0,
  ES_RESPOND_RESULT_ERR_INVALID_ARGUMENT = 1,
  ES_RESPOND_RESULT_ERR_INTERNAL = 2,
  ES_RESPOND_RESULT_NOT_FOUND = 3,
  ES_RESPOND_RESULT_ERR_DUPLICATE_RESPONSE = 4,
  ES_RESPOND_RESULT_ERR_EVENT_TYPE = 5,
};
// The simulator itself yields only SUCCESS and ERR_INVALID_ARGUMENT; the other codes appear when a
// test asks for them through FailNewClients.
enum es_new_client_result_t : uint32_t {
  ES_NEW_CLIENT_RESULT_SUCCESS = 0,
  ES_NEW_CLIENT_RESULT_ERR_INVALID_ARGUMENT = 1,
  ES_NEW_CLIENT_RESULT_ERR_INTERNAL = 2,
  ES_NEW_CLIENT_RESULT_ERR_NOT_PERMITTED = 4,
  ES_NEW_CLIENT_RESULT_ERR_TOO_MANY_CLIENTS = 6,
};
// Tells which half of a `destination` to read: existing_file, or new_path with its directory and
// file name.
enum es_destination_type_t : uint32_t { ES_DESTINATION_TYPE_EXISTING_FILE = 0, ES_DESTINATION_TYPE_NEW_PATH = 1 };

// Open flags of the open event (fflag).
constexpr uint32_t FREAD = 0x1;
// These are bits, unlike the O_ access modes where O_RDONLY is 0: an open for reading and writing
// carries 0x1 | 0x2 = 0x3.
constexpr uint32_t FWRITE = 0x2;

// The token borrows its text and is valid only as long as the message that owns it. length
// excludes any terminator.
struct es_string_token_t {
  size_t length;
  const char* data;
};

// The stat fields a message carries for a file.
struct es_stat_t {
  uint32_t st_dev;  // first word of the volume's file-system id
  uint16_t st_mode;
  uint64_t st_ino;
  int64_t st_size;
  uint32_t st_uid;
  uint32_t st_gid;
};

// With path_truncated set, path is not the full path, so an exact comparison on it cannot be
// relied on.
struct es_file_t {
  es_string_token_t path;
  bool path_truncated;
  es_stat_t stat;
};

// ppid follows reparenting when the parent exits, while original_ppid keeps the first parent. The
// process pointer of a message and this executable pointer can both be null in the simulator,
// which checks them before use.
struct es_process_t {
  audit_token_t audit_token;
  pid_t ppid;
  pid_t original_ppid;
  bool is_es_client;
  es_file_t* executable;
};

// The file-system record of a mount.
struct es_statfs_t {
  // The names live inside the record, so they stay valid in a copy; the sizes leave room for 15
  // and 1023 characters plus the terminator.
  char f_fstypename[16];
  char f_mntonname[1024];
  char f_mntfromname[1024];
  uint64_t f_fsid;
  uint32_t f_flags;
  uint32_t f_type;
};

// target describes the process with its new image, while the message's own process is the caller
// before the exec. argc leaves out the null pointer that ends args.
struct es_event_exec_t {
  es_process_t* target;
  const char* const* args;  // read through es_exec_arg_count / es_exec_arg
  uint32_t argc;
};
// fflag holds FREAD and FWRITE bits. An AUTH open is answered with a mask of such flags and not
// with allow or deny.
struct es_event_open_t { int32_t fflag; es_file_t* file; };
struct es_event_kextload_t { es_string_token_t identifier; };
struct es_event_mmap_t { int32_t protection; int32_t flags; es_file_t* source; };
struct es_event_mount_t { es_statfs_t* statfs; };
struct es_event_rename_t {
  es_file_t* source;
  es_destination_type_t destination_type;
  struct {
    es_file_t* existing_file;
    struct { es_file_t* dir; es_string_token_t filename; } new_path;
  } destination;
};
// The sender is the message's process; target is the receiver.
struct es_event_signal_t { int sig; es_process_t* target; };
struct es_event_get_task_t { es_process_t* target; };
struct es_event_unlink_t { es_file_t* target; es_file_t* parent_dir; };
struct es_event_fork_t { es_process_t* child; };
struct es_event_close_t { bool modified; es_file_t* target; };
struct es_event_create_t {
  es_destination_type_t destination_type;
  struct {
    es_file_t* existing_file;
    struct { es_file_t* dir; es_string_token_t filename; uint32_t mode; } new_path;
  } destination;
};
struct es_event_exchangedata_t { es_file_t* file1; es_file_t* file2; };
struct es_event_exit_t { int stat; };
struct es_event_link_t { es_file_t* source; es_file_t* target_dir; es_string_token_t target_filename; };
struct es_event_setextattr_t { es_file_t* target; es_string_token_t extattr; };
struct es_event_setmode_t { uint32_t mode; es_file_t* target; };
struct es_event_setowner_t { uint32_t uid; uint32_t gid; es_file_t* target; };
struct es_event_write_t { es_file_t* target; };
struct es_event_clone_t { es_file_t* source; es_file_t* target_dir; es_string_token_t target_name; };

// Only the member that belongs to the message's event_type may be read. The AUTH and NOTIFY forms
// share it: both open types use `open`. kextunload and unmount reuse the structs of their
// counterparts.
union es_events_t {
  es_event_exec_t exec;
  es_event_open_t open;
  es_event_kextload_t kextload;
  es_event_kextload_t kextunload;
  es_event_mmap_t mmap;
  es_event_mount_t mount;
  es_event_mount_t unmount;
  es_event_rename_t rename;
  es_event_signal_t signal;
  es_event_get_task_t get_task;
  es_event_unlink_t unlink;
  es_event_fork_t fork;
  es_event_close_t close;
  es_event_create_t create;
  es_event_exchangedata_t exchangedata;
  es_event_exit_t exit;
  es_event_link_t link;
  es_event_setextattr_t setextattr;
  es_event_setmode_t setmode;
  es_event_setowner_t setowner;
  es_event_write_t write;
  es_event_clone_t clone;
};

// Copying this struct is shallow: process and the event's pointers still lead to storage owned
// elsewhere. To keep a message after the handler returns, use es_copy_message.
struct es_message_t {
  uint32_t version;
  uint64_t mach_time;  // time stamp, absolute time units
  uint64_t deadline;   // absolute time units; meaningful for AUTH messages
  es_process_t* process;
  uint64_t seq_num;  // per client and event type
  es_action_type_t action_type;
  es_event_type_t event_type;
  es_events_t event;
};

struct es_client_t;
using es_handler_block_t = std::function<void(es_client_t*, const es_message_t*)>;

// The handler runs on a thread of the client's own, one message at a time, so a slow handler
// delays the messages behind it and uses up their deadlines.
es_new_client_result_t es_new_client(es_client_t** client, es_handler_block_t handler);
// Blocks until a running handler returns, so it must not be called from that client's handler: a
// thread cannot join itself.
es_return_t es_delete_client(es_client_t* client);
es_return_t es_subscribe(es_client_t* client, const es_event_type_t* events, uint32_t count);
es_return_t es_unsubscribe(es_client_t* client, const es_event_type_t* events, uint32_t count);
es_return_t es_unsubscribe_all(es_client_t* client);
// For AUTH messages other than AUTH_OPEN, which takes the flags form below.
es_respond_result_t es_respond_auth_result(es_client_t* client, const es_message_t* message, es_auth_result_t result,
                                           bool cache);
// authorized_flags is the part of fflag to permit: answering 0x1 to a request of 0x3 grants
// reading but not writing.
es_respond_result_t es_respond_flags_result(es_client_t* client, const es_message_t* message,
                                            uint32_t authorized_flags, bool cache);
// Can return null, so check the result. Each successful copy needs its own es_free_message.
es_message_t* es_copy_message(const es_message_t* message);
void es_free_message(es_message_t* message);
// Silences events caused by the process, not events that act on it. The simulator compares the pid
// alone.
es_return_t es_mute_process(es_client_t* client, const audit_token_t* token);
es_return_t es_unmute_process(es_client_t* client, const audit_token_t* token);
// The muted processes, as an array the caller releases with free().
es_return_t es_muted_processes(es_client_t* client, size_t* count, audit_token_t** tokens);
// Matches the executable path of the acting process exactly, not the file that the event touches.
es_return_t es_mute_path_literal(es_client_t* client, const char* path);
// Processes muted by token stay muted.
es_return_t es_unmute_all_paths(es_client_t* client);
es_return_t es_clear_cache(es_client_t* client);
uint32_t es_exec_arg_count(const es_event_exec_t* event);
// Valid indexes run from 0 to es_exec_arg_count - 1.
es_string_token_t es_exec_arg(const es_event_exec_t* event, uint32_t index);

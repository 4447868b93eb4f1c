// The simulator's socket protocol: how a user-space process reaches the
// services of the simulated kernel. Framing and records only; a client
// library can use this header alone. The README beside it describes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kpi::sim {

constexpr uint32_t kFrameMagic = 0x31534B51;  // "QKS1"
constexpr uint32_t kMaxPayload = 64 * 1024;
constexpr uint32_t kReplyBit = 0x80000000u;

enum MessageType : uint32_t {
  kMatch = 1,    // payload: class name            -> status (0: published)
  kOpen = 2,     // u32 type, class name           -> status
  kCall = 3,     // external method                -> status
  kMap = 4,      // u32 memory type                -> status, u64 size; memfd attached
  kPort = 5,     // u32 type, u32 refcon; eventfd attached -> status
  kClose = 6,    //                                -> status
  kInject = 7,   // InjectRequest                  -> status, i32 kauth answer
  kPing = 8,     //                                -> status, u32 simulator pid
  kUnload = 9,   //                                -> status; the simulator then stops
  kRefused = 0x7FFFFFFF,  // sent unasked before closing a connection it will not serve
};

struct FrameHeader {
  uint32_t magic;
  uint32_t type;    // request type, or request type | kReplyBit
  uint32_t length;  // payload bytes that follow
  uint32_t reserved;
};
static_assert(sizeof(FrameHeader) == 16);

// kCall payload: u32 selector, u32 scalar count (at most 16), that many u64
// scalars, u32 structure size, the structure bytes.
constexpr uint32_t kMaxScalars = 16;

// One access as the kernel would see it.
struct InjectRequest {
  uint32_t scope;        // 0: vnode scope; 1: file-operation scope
  int32_t pid;
  int32_t ppid;
  uint32_t uid;
  char proc_name[20];    // NUL-terminated, at most 16 characters used
  uint32_t action;       // vnode action bits, or the file-operation kind
  int32_t vnode_type;    // 1 regular file, 2 folder, 5 symbolic link, ...
  uint32_t fileop_flags; // close: 2 when the file was modified
  uint32_t mount_kind;   // 0 none, 1 local, 2 network, 3 local root file system
  uint64_t data_size;
  uint64_t total_size;
  uint64_t file_id;
  uint32_t fs_id;
  uint32_t is_system;
  int32_t getattr_error;
  uint32_t reserved;
  char mount_on[1024];
  char mount_from[1024];
  char path[4096];
  char path2[4096];      // rename and exchange: the second path
};

enum MountKind : uint32_t { kMountNone = 0, kMountLocal = 1, kMountNetwork = 2, kMountRoot = 3 };

// A parsed kCall payload; `structure` points into the payload.
struct CallArgs {
  uint32_t selector = 0;
  uint32_t scalar_count = 0;
  uint64_t scalars[kMaxScalars] = {};
  const uint8_t* structure = nullptr;
  uint32_t structure_size = 0;
};
// False when the payload is not exactly one well-formed call.
bool ParseCallPayload(const std::vector<uint8_t>& payload, CallArgs* out);

// Where the simulator listens: $QXKSIM_SOCKET, else /var/run/qxksimd.sock.
std::string SocketPath();

// Sends one frame with an optional descriptor; false on failure.
bool SendFrame(int sock, uint32_t type, const void* payload, uint32_t length, int fd = -1);
// Receives one frame; *fd gets an attached descriptor or -1. False on EOF,
// error or a malformed frame.
bool RecvFrame(int sock, FrameHeader* header, std::vector<uint8_t>* payload, int* fd);

}  // namespace kpi::sim

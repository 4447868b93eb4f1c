// qxav-inject: performs one file access as the kernel would see it, through
// the simulated kernel, and waits as the accessing thread would. Prints the
// answer; exits 0 for allow, 1 for deny, 2 on a usage or connection error.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Kernel/kpi/kauth.h"
#include "Kernel/kpi/sim_client.h"

namespace {

// Gives back the exit status for a usage error, so main can end with `return Usage()`.
int Usage() {
  std::fprintf(stderr,
               "usage: qxav-inject --path PATH [--action read,write,exec,delete,append,xattr-read,xattr-write,"
               "write-attr,access,0xBITS | --fileop open|close|rename|exchange|link|exec|delete [--modified] "
               "[--path2 PATH]] [--pid N] [--ppid N] [--uid N] [--name NAME] [--vtype reg|dir|lnk|chr|blk|sock|fifo|N] "
               "[--size N] [--total-size N] [--file-id N] [--fsid N] [--mount local|network|root|none] "
               "[--mount-on PATH] [--mount-from PATH] [--system] [--getattr-error N] [--socket PATH]\n");
  return 2;
}

// Splits the text at commas and ORs the bits of each word, so "read,write" sets both and a
// repeated word changes nothing. `*out` is written only once each word is recognised; on failure
// the caller's value stays.
bool ParseAction(const std::string& text, uint32_t* out) {
  uint32_t bits = 0;
  size_t start = 0;
  // `<=` lets the empty word after a trailing comma be looked at: "read," has size 5 and start 5,
  // and is refused like an unknown word.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string word = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (word == "read") bits |= kpi::KAUTH_VNODE_READ_DATA;
    else if (word == "write") bits |= kpi::KAUTH_VNODE_WRITE_DATA;
    else if (word == "exec") bits |= kpi::KAUTH_VNODE_EXECUTE;
    else if (word == "delete") bits |= kpi::KAUTH_VNODE_DELETE;
    else if (word == "append") bits |= kpi::KAUTH_VNODE_APPEND_DATA;
    else if (word == "xattr-read") bits |= kpi::KAUTH_VNODE_READ_EXTATTRIBUTES;
    else if (word == "xattr-write") bits |= kpi::KAUTH_VNODE_WRITE_EXTATTRIBUTES;
    else if (word == "write-attr") bits |= kpi::KAUTH_VNODE_WRITE_ATTRIBUTES;
    else if (word == "access") bits |= static_cast<uint32_t>(kpi::KAUTH_VNODE_ACCESS);
    else if (word.rfind("0x", 0) == 0 && word.size() > 2) bits |= static_cast<uint32_t>(std::strtoul(word.c_str(), nullptr, 16));
    else return false;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  *out = bits;
  return true;
}

// The kind is the name's position counted from 1, so "rename" gives 3 and the order of the array
// matters. 0 means an unknown name, which main turns into a usage error.
int FileOpKind(const std::string& w) {
  const char* names[] = {"open", "close", "rename", "exchange", "link", "exec", "delete"};
  for (int i = 0; i < 7; ++i) {
    if (w == names[i]) return i + 1;
  }
  return 0;
}

// Tries the names first, then takes the text as a decimal number if all of it can be read: "5"
// gives 5, while "5x" gives -100. main tests for -100 as the mark of an unreadable type.
int VnodeType(const std::string& w) {
  if (w == "reg") return kpi::VREG;
  if (w == "dir") return kpi::VDIR;
  if (w == "lnk") return kpi::VLNK;
  if (w == "chr") return kpi::VCHR;
  if (w == "blk") return kpi::VBLK;
  if (w == "sock") return kpi::VSOCK;
  if (w == "fifo") return kpi::VFIFO;
  char* end = nullptr;
  long v = std::strtol(w.c_str(), &end, 10);
  return end && *end == '\0' && !w.empty() ? static_cast<int>(v) : -100;
}

// Cuts the text to cap - 1 bytes and always ends it with NUL. `cap` must be at least 1, since cap
// - 1 would wrap round for 0.
void Copy(char* dst, size_t cap, const std::string& s) {
  size_t n = std::min(s.size(), cap - 1);
  std::memcpy(dst, s.data(), n);
  dst[n] = '\0';
}

}  // namespace

int main(int argc, char** argv) {
  // The record holds more than 10 KB of path buffers; static storage keeps it off the stack.
  static kpi::sim::InjectRequest r;
  // The whole record is sent as raw bytes, so a field that no option sets reaches the simulator as
  // zero.
  std::memset(&r, 0, sizeof(r));
  // The access is made in the name of this tool's own process unless options say otherwise. Each
  // value is replaced separately: --pid alone leaves the parent and user as they are here.
  r.pid = static_cast<int32_t>(getpid());
  r.ppid = static_cast<int32_t>(getppid());
  r.uid = static_cast<uint32_t>(getuid());
  Copy(r.proc_name, sizeof(r.proc_name), "qxav-inject");
  r.action = kpi::KAUTH_VNODE_READ_DATA;
  r.mount_kind = kpi::sim::kMountLocal;
  std::string socket = kpi::sim::SocketPath(), path, path2;
  // These remember which options were given, so that an explicit 0 is kept and not mistaken for a
  // missing value when the defaults are filled in below.
  bool have_size = false, have_total = false, have_id = false, have_fsid = false, have_vtype = false;
  bool fileop = false, modified = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument as the option's value and moves `i` past it, so the loop does not
    // read it again as an option. False at the end of the command line.
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    // The two options without a value must be handled before value() runs, or they would swallow
    // the argument after them.
    if (a == "--system") { r.is_system = 1; continue; }
    if (a == "--modified") { modified = true; continue; }
    if (!value(&v)) return Usage();
    // A repeated option keeps its last value. The name is copied with a capacity of 17, not the
    // field's full 20, so that 16 characters and the NUL remain.
    if (a == "--path") path = v;
    else if (a == "--path2") path2 = v;
    else if (a == "--socket") socket = v;
    else if (a == "--pid") r.pid = std::atoi(v.c_str());
    else if (a == "--ppid") r.ppid = std::atoi(v.c_str());
    else if (a == "--uid") r.uid = static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 10));
    else if (a == "--name") Copy(r.proc_name, 17, v);
    else if (a == "--action") { if (!ParseAction(v, &r.action)) return Usage(); }
    else if (a == "--fileop") { fileop = true; r.action = static_cast<uint32_t>(FileOpKind(v)); if (!r.action) return Usage(); }
    else if (a == "--vtype") { r.vnode_type = VnodeType(v); have_vtype = true; if (r.vnode_type == -100) return Usage(); }
    else if (a == "--size") { r.data_size = std::strtoull(v.c_str(), nullptr, 10); have_size = true; }
    else if (a == "--total-size") { r.total_size = std::strtoull(v.c_str(), nullptr, 10); have_total = true; }
    else if (a == "--file-id") { r.file_id = std::strtoull(v.c_str(), nullptr, 10); have_id = true; }
    else if (a == "--fsid") { r.fs_id = static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 10)); have_fsid = true; }
    else if (a == "--getattr-error") r.getattr_error = std::atoi(v.c_str());
    else if (a == "--mount-on") Copy(r.mount_on, sizeof(r.mount_on), v);
    else if (a == "--mount-from") Copy(r.mount_from, sizeof(r.mount_from), v);
    else if (a == "--mount") {
      if (v == "local") r.mount_kind = kpi::sim::kMountLocal;
      else if (v == "network") r.mount_kind = kpi::sim::kMountNetwork;
      else if (v == "root") r.mount_kind = kpi::sim::kMountRoot;
      else if (v == "none") r.mount_kind = kpi::sim::kMountNone;
      else return Usage();
    } else {
      return Usage();
    }
  }
  // The path is the one option that must be given; the rest have defaults.
  if (path.empty()) return Usage();
  // The scope decides how `action` is read: as vnode action bits for 0, as the file-operation kind
  // for 1.
  r.scope = fileop ? 1 : 0;
  if (modified) r.fileop_flags = 2;
  // What the kernel would know of an existing file comes from the file.
  struct statx sx;
  // A symbolic link is described itself, not its target, which is what makes the VLNK case below
  // possible. A failed call is no error here: the access may name a file that does not exist.
  bool exists = ::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_SIZE | STATX_INO, &sx) == 0;
  if (!have_vtype) {
    // Regular file stands for a missing path and for kinds not tested below, such as a device;
    // --vtype names those.
    r.vnode_type = kpi::VREG;
    if (exists && S_ISDIR(sx.stx_mode)) r.vnode_type = kpi::VDIR;
    if (exists && S_ISLNK(sx.stx_mode)) r.vnode_type = kpi::VLNK;
  }
  // A missing file counts as one byte long. The total comes after the data size because it copies
  // the final value: --size 10 alone makes both 10.
  if (!have_size) r.data_size = exists ? sx.stx_size : 1;
  if (!have_total) r.total_size = r.data_size;
  if (!have_id && exists) r.file_id = sx.stx_ino;
  // The lowest bit is forced on so that the id is never 0: device number 0x800 becomes 0x801, and
  // an odd one stays as it is.
  if (!have_fsid) r.fs_id = exists ? static_cast<uint32_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor)) | 1u : 1;
  // The paths go out as typed, without being made absolute or resolved, and are cut to 4095 bytes.
  Copy(r.path, sizeof(r.path), path);
  Copy(r.path2, sizeof(r.path2), path2);

  kpi::sim::SimClient client;
  // Connect leaves errno describing its failure, which the message below relies on.
  if (!client.Connect(socket)) {
    std::fprintf(stderr, "qxav-inject: cannot reach the kernel at %s: %s\n", socket.c_str(), std::strerror(errno));
    return 2;
  }
  int32_t answer = 0;
  // The status tells whether the access was performed at all; the verdict comes separately in
  // `answer`.
  kpi::IOReturn status = client.Inject(r, &answer);
  if (status != kpi::kIOReturnSuccess) {
    std::fprintf(stderr, "qxav-inject: access not performed: 0x%08x\n", static_cast<unsigned>(status));
    return 2;
  }
  // Only KAUTH_RESULT_DENY counts as a refusal; any other answer is printed as allow.
  bool deny = answer == kpi::KAUTH_RESULT_DENY;
  std::printf("%s\n", deny ? "deny" : "allow");
  return deny ? 1 : 0;
}

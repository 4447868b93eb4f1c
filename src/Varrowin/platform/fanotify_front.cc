#include "src/Varrowin/platform/fanotify_front.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "src/Varrowin/platform/es_message.h"
#include "src/Varrowin/platform/es_simulator.h"
#include "src/Varrowin/platform/mach_time.h"

namespace tavro::es {

namespace {

constexpr uint64_t kPermMask = FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM;

std::string ReadLink(const std::string& link) {
  char buf[4096];
  ssize_t len = ::readlink(link.c_str(), buf, sizeof(buf));
  return len > 0 ? std::string(buf, static_cast<size_t>(len)) : std::string();
}

// The acting process as far as /proc tells; a process that is already gone
// keeps only its pid.
ProcessSpec ProcessOf(int32_t pid) {
  ProcessSpec p;
  p.pid = pid;
  p.ppid = 0;
  p.original_ppid = 0;
  std::string dir = "/proc/" + std::to_string(pid);
  p.executable = ReadLink(dir + "/exe");
  std::ifstream in(dir + "/status");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key == "PPid:") {
      fields >> p.ppid;
      p.original_ppid = p.ppid;
    } else if (key == "Uid:") {
      fields >> p.ruid >> p.euid;
      p.auid = p.ruid;
    } else if (key == "Gid:") {
      fields >> p.rgid >> p.egid;
    }
  }
  return p;
}

FileSpec FileOf(int fd, const std::string& path) {
  FileSpec f;
  f.path = path;
  struct stat st;
  if (::fstat(fd, &st) == 0) {
    f.mode = static_cast<uint16_t>(st.st_mode);
    f.inode = st.st_ino;
    f.dev = static_cast<uint32_t>(st.st_dev);
    f.size = st.st_size;
  }
  return f;
}

}  // namespace

FanotifyFront::~FanotifyFront() { Stop(); }

bool FanotifyFront::Available(std::string* why) {
  int fd = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
  if (fd < 0) {
    if (why) *why = std::string("fanotify_init: ") + std::strerror(errno);
    return false;
  }
  ::close(fd);
  return true;
}

bool FanotifyFront::Start(const Options& options) {
  Stop();
  options_ = options;
  int fd = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
  if (fd < 0) return false;
  fan_.Reset(fd);
  // Inode marks do not reach below a folder's own entries, so every folder
  // of the tree gets one.
  std::vector<std::string> dirs;
  for (const auto& folder : options_.folders) {
    dirs.push_back(folder);
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) dirs.push_back(it->path().string());
    }
  }
  for (const auto& dir : dirs) {
    uint64_t mask = kPermMask | FAN_EVENT_ON_CHILD;
    if (fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_ONLYDIR, mask, AT_FDCWD, dir.c_str()) != 0) {
      // Older kernels lack the execution event.
      mask &= ~static_cast<uint64_t>(FAN_OPEN_EXEC_PERM);
      if (fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_ONLYDIR, mask, AT_FDCWD, dir.c_str()) != 0) {
        int e = errno;
        fan_.Reset();
        errno = e;
        return false;
      }
    }
  }
  stop_.Reset(eventfd(0, EFD_CLOEXEC));
  if (!stop_.valid()) {
    int e = errno;
    fan_.Reset();
    errno = e;
    return false;
  }
  // Each access waits for its verdict; enough workers that waiting ones do
  // not hold up the rest.
  pool_ = std::make_unique<base::ThreadPool>(32, 4096);
  loop_ = std::thread([this] { Loop(); });
  return true;
}

void FanotifyFront::Stop() {
  if (stop_.valid()) {
    uint64_t one = 1;
    ssize_t unused = ::write(stop_.get(), &one, sizeof(one));
    (void)unused;
  }
  if (loop_.joinable()) loop_.join();
  // Accesses in flight still get their answer (at the latest at their
  // deadline); those never read are allowed by the kernel once the group
  // closes.
  if (pool_) pool_->Close();
  pool_.reset();
  fan_.Reset();
  stop_.Reset();
}

void FanotifyFront::Answer(int fd, bool allow) {
  struct fanotify_response r = {fd, allow ? static_cast<uint32_t>(FAN_ALLOW) : static_cast<uint32_t>(FAN_DENY)};
  ssize_t unused = ::write(fan_.get(), &r, sizeof(r));
  (void)unused;
}

void FanotifyFront::Loop() {
  alignas(struct fanotify_event_metadata) char buf[8192];
  const int32_t self = static_cast<int32_t>(::getpid());
  for (;;) {
    struct pollfd p[2] = {{fan_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    ssize_t n = ::read(fan_.get(), buf, sizeof(buf));
    if (n <= 0) continue;
    auto* m = reinterpret_cast<struct fanotify_event_metadata*>(buf);
    for (; FAN_EVENT_OK(m, n); m = FAN_EVENT_NEXT(m, n)) {
      if (m->fd < 0) continue;
      int fd = m->fd;
      uint64_t mask = m->mask;
      int32_t pid = m->pid;
      // Accesses of this process (the clients reading the very file they
      // are asked about) would wait on themselves; a record of another
      // layout version is not read further, but its opener is answered.
      bool answer_now = pid == self || m->vers != FANOTIFY_METADATA_VERSION;
      if (answer_now || !pool_->Submit([this, fd, mask, pid] { Handle(fd, mask, pid); })) {
        if (mask & kPermMask) Answer(fd, true);
        ::close(fd);
      }
    }
  }
}

void FanotifyFront::Handle(int fd, uint64_t mask, int32_t pid) {
  std::string path = ReadLink("/proc/self/fd/" + std::to_string(fd));
  FileSpec file = FileOf(fd, path);
  ProcessSpec process = ProcessOf(pid);
  bool exec = (mask & FAN_OPEN_EXEC_PERM) != 0;
  std::unique_ptr<Message> message;
  if (exec) {
    ProcessSpec target = process;
    target.executable = path;
    target.exe_inode = file.inode;
    target.exe_dev = file.dev;
    message = MakeExec(ES_ACTION_TYPE_AUTH, target, {path}, process);
  } else {
    message = MakeOpen(ES_ACTION_TYPE_AUTH, file, FREAD, process);
  }
  uint64_t deadline_ns = static_cast<uint64_t>(std::chrono::nanoseconds(options_.deadline).count());
  message->SetDeadlineIn(deadline_ns);
  uint64_t deadline = message->msg().deadline;
  auto ids = EsSimulator::Get().Inject(std::move(message));
  // Every client must allow; one that stays silent past the deadline counts
  // as allowing, as the access cannot wait longer.
  bool allow = true;
  for (uint64_t id : ids) {
    uint64_t now = mach_absolute_time();
    auto left = std::chrono::nanoseconds(deadline > now ? deadline - now : 0);
    auto a = EsSimulator::Get().WaitAnswer(id, std::chrono::duration_cast<std::chrono::milliseconds>(left) +
                                                   std::chrono::milliseconds(1));
    if (!a) continue;
    bool ok = a->flags_form ? (a->flags & FREAD) == FREAD : a->result == ES_AUTH_RESULT_ALLOW;
    allow = allow && ok;
  }
  Answer(fd, allow);
  ::close(fd);
}

}  // namespace tavro::es

#include "core/platform/command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/unique_fd.h"

extern char** environ;

namespace tavro::platform {
namespace {

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The child starts from a clean signal state: the agent blocks the signals
// it handles on a thread of its own, and a blocked SIGTERM or SIGINT would
// otherwise survive into the tool.
// With a deadline the child leads a process group of its own, so that what
// it started goes with it when the deadline passes.
int PrepareSignals(posix_spawnattr_t* attr, bool own_group) {
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  int rc = posix_spawnattr_setsigmask(attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_group) {
    if (rc == 0) rc = posix_spawnattr_setpgroup(attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  if (rc == 0) rc = posix_spawnattr_setflags(attr, flags);
  return rc;
}

int PrepareFiles(posix_spawn_file_actions_t* actions, int pipe_read, int pipe_write) {
  int rc = posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(actions, pipe_write, 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(actions, pipe_write, 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors that another part of the process opened without
  // close-on-exec stay out of the tool.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(actions, 3);
#else
  if (rc == 0) rc = posix_spawn_file_actions_addclose(actions, pipe_write);
  if (rc == 0) rc = posix_spawn_file_actions_addclose(actions, pipe_read);
#endif
  return rc;
}

}  // namespace

const base::Error& ErrCommandTimedOut() {
  static const base::Error e = base::Error::New("command timed out");
  return e;
}

bool IsStartError(const base::Error& err) {
  return err && err.Errno() != 0 && err.Text().rfind("start ", 0) == 0;
}

base::Error SpawnCommandRunner::Run(const std::string& program, const std::vector<std::string>& args,
                                    std::string* output) {
  output->clear();
  auto start_error = [&program](int err) { return base::FsError("start", program, err); };

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return start_error(errno);
  base::UniqueFd read_end(fds[0]);
  base::UniqueFd write_end(fds[1]);

  SpawnSetup setup;
  const bool deadline_set = timeout_.count() > 0;
  // A new session already makes the child the leader of a group of its own
  // (and a session leader may not change its group).
  int rc = PrepareSignals(&setup.attr, deadline_set && !new_session_);
  if (rc == 0 && new_session_) {
    short flags = 0;
    rc = posix_spawnattr_getflags(&setup.attr, &flags);
    if (rc == 0) rc = posix_spawnattr_setflags(&setup.attr, static_cast<short>(flags | POSIX_SPAWN_SETSID));
  }
  if (rc == 0) rc = PrepareFiles(&setup.actions, read_end.get(), write_end.get());
  if (rc != 0) return start_error(rc);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0) return start_error(rc);
  // Only the child writes from here on: the pipe ends when it (and any
  // process it left behind with the descriptor) is gone.
  write_end.Reset();

  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  bool over_limit = false;
  bool timed_out = false;
  base::Error read_error;
  char buf[16384];
  for (;;) {
    if (deadline_set) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timed_out = true;
        break;
      }
      pollfd p{read_end.get(), POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
      if (ready < 0 && errno != EINTR) {
        read_error = base::FsError("poll", "output of " + program, errno);
        break;
      }
      if (ready <= 0) continue;
    }
    ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      read_error = base::FsError("read", "output of " + program, errno);
      break;
    }
    if (n == 0) break;
    size_t room = limit_ - std::min(limit_, output->size());
    if (static_cast<size_t>(n) > room) over_limit = true;
    output->append(buf, std::min(room, static_cast<size_t>(n)));
  }
  read_end.Reset();
  // The group's leader is not reaped yet, so the group id still names it
  // and the kill reaches nothing else.
  if (timed_out) ::kill(-pid, SIGKILL);

  int status = 0;
  pid_t waited;
  for (;;) {
    // A program that closed its output may still run: the deadline holds
    // for the wait too.
    const bool poll_wait = deadline_set && !timed_out;
    waited = ::waitpid(pid, &status, poll_wait ? WNOHANG : 0);
    if (waited < 0 && errno == EINTR) continue;
    if (waited != 0) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      timed_out = true;
      ::kill(-pid, SIGKILL);
      continue;
    }
    ::usleep(10'000);
  }
  if (waited < 0) return base::FsError("wait", program, errno);
  if (timed_out) return ErrCommandTimedOut();

  if (WIFSIGNALED(status)) return base::Errorf("signal %d", WTERMSIG(status));
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return base::Errorf("exit status %d", WEXITSTATUS(status));
  }
  if (read_error) return read_error;
  if (over_limit) return base::Errorf("output exceeds %zu bytes", limit_);
  return {};
}

}  // namespace tavro::platform

// Starting the project's own programs from tests and benchmarks, without a
// shell between them and the arguments.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <string>
#include <vector>

extern char** environ;

namespace tavro::base::testing {

// The started process's id, or -1 when it could not be started (a program
// that cannot be run exits 127). It inherits this process's environment and
// is killed when the thread that started it ends: a test that dies leaves
// no server behind holding its runner's output open.
inline pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
    execve(argv[0], argv.data(), environ);
    _exit(127);
  }
  return pid;
}

// The exit status, 128 + the signal for a process a signal ended, or -1.
inline int Wait(pid_t pid) {
  int status = 0;
  if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline int RunTool(const std::vector<std::string>& args) { return Wait(Spawn(args)); }

}  // namespace tavro::base::testing

// Running a program to its end with an argument list and no shell between
// them, its standard output and standard error collected together.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavro::platform {

// "command timed out": the program ran past the runner's deadline and was
// killed.
const base::Error& ErrCommandTimedOut();

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;

  // Starts `program` (a path, never searched for in PATH) with `args` as
  // its arguments after argument 0, waits for it to end and puts what it
  // wrote on standard output and standard error, interleaved as written,
  // into `*output`. A program that cannot be started gives "start
  // <program>: <reason>" and no output; one that ends with a non-zero
  // status gives "exit status N" ("signal N" when a signal ended it) with
  // the output collected. Output past the runner's limit is read and
  // dropped and the run fails with "output exceeds N bytes".
  virtual base::Error Run(const std::string& program, const std::vector<std::string>& args,
                          std::string* output) = 0;
};

// The machine's runner: posix_spawn with standard input from /dev/null, the
// caller's environment, every signal at its default action and none
// blocked, and no descriptor of this process but the output pipe. With a
// timeout, a run that lasts longer is ended: the program and whatever it
// started in its process group are killed and reaped, and the run fails
// with ErrCommandTimedOut and the output collected so far.
class SpawnCommandRunner : public CommandRunner {
 public:
  static constexpr size_t kDefaultOutputLimit = size_t{16} << 20;

  // With `new_session` the program starts in a session of its own, so that
  // it does not belong to the agent's (it may outlive or end the agent).
  explicit SpawnCommandRunner(size_t output_limit = kDefaultOutputLimit,
                              std::chrono::nanoseconds timeout = std::chrono::nanoseconds(0),
                              bool new_session = false)
      : limit_(output_limit), timeout_(timeout), new_session_(new_session) {}
  base::Error Run(const std::string& program, const std::vector<std::string>& args,
                  std::string* output) override;

 private:
  size_t limit_;
  std::chrono::nanoseconds timeout_;  // 0 or less: none
  bool new_session_;
};

// True for the error of a program that could not be started at all (as
// opposed to one that ran and failed).
bool IsStartError(const base::Error& err);

// Records every run and answers with a scripted result.
class FakeCommandRunner : public CommandRunner {
 public:
  struct Call {
    std::string program;
    std::vector<std::string> args;
  };

  base::Error Run(const std::string& program, const std::vector<std::string>& args,
                  std::string* output) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back({program, args});
    *output = output_;
    return error_;
  }

  void Answer(std::string output, base::Error error = {}) {
    std::lock_guard<std::mutex> lock(mu_);
    output_ = std::move(output);
    error_ = std::move(error);
  }
  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::string output_;
  base::Error error_;
};

}  // namespace tavro::platform

/*
 * Runs real programs through SpawnCommandRunner and checks the error text together with the
 * collected output, then checks that FakeCommandRunner records calls and replays its answer. Most
 * runs go through RunWith, which hands back both results so that a failed run can be judged by its
 * output too. The programs are mostly /bin/sh scripts, and several checks read /proc, so a Linux
 * system is needed. The signal mask and the extra descriptor are changed for the whole thread or
 * process, so the test that changes them puts them back itself.
 */
#include "core/platform/command_runner.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"

namespace tavro::platform {
namespace {

struct Outcome {
  base::Error err;
  std::string out;
};

// Takes the interface, so the spawning runner and the fake are driven the same way.
Outcome RunWith(CommandRunner& r, const std::string& program, const std::vector<std::string>& args) {
  Outcome o;
  o.err = r.Run(program, args, &o.out);
  return o;
}

// printf reuses its format while arguments remain, so "%s|" prints each argument followed by a
// bar. The empty argument shows as the second bar in "*||", and "$(touch x)" comes out unchanged
// because no shell expands it.
TEST(SpawnCommandRunnerTest, Cases) {
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    const char* want_err;  // nullptr: success
    std::string want_out;
  } cases[] = {
      {"arguments reach the program verbatim, without a shell", "/usr/bin/printf",
       {"%s|", "a b", "$(touch x)", ";", "*", "", "--ru"}, nullptr, "a b|$(touch x)|;|*||--ru|"},
      {"standard error joins standard output in the order written", "/bin/sh",
       {"-c", "echo one; echo two >&2; echo three"}, nullptr, "one\ntwo\nthree\n"},
      {"standard input is empty", "/bin/cat", {}, nullptr, ""},
      {"non-zero exit keeps the output", "/bin/sh", {"-c", "echo partial; echo why >&2; exit 3"},
       "exit status 3", "partial\nwhy\n"},
      {"a signal ends the program", "/bin/sh", {"-c", "echo x; kill -KILL $$"}, "signal 9", "x\n"},
      {"missing program", "/nonexistent/tupdate", {}, "start /nonexistent/tupdate: no such file or directory",
       ""},
      {"a folder cannot be started", "/tmp", {}, "start /tmp: permission denied", ""},
      {"no search in PATH", "printf", {"x"}, "start printf: no such file or directory", ""},
  };
  SpawnCommandRunner runner;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = RunWith(runner, c.program, c.args);
    if (c.want_err) {
      EXPECT_EQ(o.err.Text(), c.want_err);
    } else {
      EXPECT_FALSE(o.err) << o.err.Text();
    }
    // Compared after failures as well: exit status 3 must still come with both lines, while a
    // start error leaves the string empty.
    EXPECT_EQ(o.out, c.want_out);
  }
}

TEST(SpawnCommandRunnerTest, OutputPastTheLimitIsDroppedAndFails) {
  // Each echo writes 11 bytes with its newline, 220000 in total. The first read finds room for 10
  // and keeps "0123456789"; later reads find room for 0 and only drain the pipe.
  SpawnCommandRunner runner(10);
  // The program writes far more than a pipe holds: it must not be left
  // blocked on a full pipe.
  Outcome o = RunWith(runner, "/bin/sh", {"-c", "i=0; while [ $i -lt 20000 ]; do echo 0123456789; i=$((i+1)); done"});
  EXPECT_EQ(o.err.Text(), "output exceeds 10 bytes");
  EXPECT_EQ(o.out, "0123456789");
}

// A hung program is ended at the deadline, with what it started, whether it
// keeps its output open or has closed it; one that finishes in time is
// unaffected.
TEST(SpawnCommandRunnerTest, DeadlineEndsAHungProgramAndWhatItStarted) {
  // A positive timeout also gives the shell a process group of its own, which is what lets one
  // kill reach the sleep it started.
  SpawnCommandRunner runner(SpawnCommandRunner::kDefaultOutputLimit, std::chrono::milliseconds(300));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* want_err;
    std::string want_out;
  } cases[] = {
      {"keeps its output open", {"-c", "echo started; sleep 600"}, "command timed out", "started\n"},
      {"closed its output", {"-c", "exec >/dev/null 2>&1; sleep 600"}, "command timed out", ""},
      {"left a child holding the output", {"-c", "sleep 600 & echo $!; wait"}, "command timed out", ""},
      {"ends in time", {"-c", "echo done"}, nullptr, "done\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = RunWith(runner, "/bin/sh", c.args);
    if (c.want_err) {
      EXPECT_TRUE(o.err.Is(ErrCommandTimedOut())) << o.err.Text();
      EXPECT_EQ(o.err.Text(), c.want_err);
    } else {
      EXPECT_FALSE(o.err) << o.err.Text();
    }
    // The output here is the pid printed by "echo $!", which differs from run to run, so it is
    // used to look up the process instead of being compared.
    if (std::string(c.name) == "left a child holding the output") {
      // The grandchild went with the group.
      const std::string pid(base::TrimSpace(o.out));
      // With an empty pid the path below would become /proc//stat, the system-wide file, and the
      // check would say nothing about the child.
      ASSERT_FALSE(pid.empty());
      // Gone, or a zombie nobody has reaped yet.
      auto alive = [&pid] {
        std::ifstream stat("/proc/" + pid + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return false;
        // The command name stands in parentheses and may itself hold spaces or brackets, so the
        // search runs from the end. In "123 (sleep) S" the bracket is at 10 and the state letter
        // at 12.
        const size_t paren = line.rfind(')');
        return paren == std::string::npos || line.compare(paren + 2, 1, "Z") != 0;
      };
      // Run reaps only the shell, so the killed sleep may take a moment to vanish: wait up to 200
      // times 10 ms, about 2 seconds.
      for (int i = 0; i < 200 && alive(); ++i) ::usleep(10'000);
      EXPECT_FALSE(alive()) << "sleep " << pid << " survived";
    } else {
      EXPECT_EQ(o.out, c.want_out);
    }
  }
}

TEST(SpawnCommandRunnerTest, ChildStartsWithDefaultSignalsAndNoInheritedDescriptors) {
  // A blocked SIGTERM in the caller's thread must not reach the program.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  SpawnCommandRunner runner;
  // If the block were inherited, the signal would stay pending, the shell would go on to print
  // "survived" and exit with 0.
  Outcome o = RunWith(runner, "/bin/sh", {"-c", "kill -TERM $$; echo survived"});
  // Restored before the outcome is checked, so that a failed check can't leave SIGTERM blocked for
  // later tests.
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &old, nullptr), 0);
  EXPECT_EQ(o.err.Text(), "signal 15");
  EXPECT_EQ(o.out, "");

  // A descriptor opened without close-on-exec stays out of the program.
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  // dup2 leaves close-on-exec off on the copy, and the fixed number 57 is easy to look for in the
  // listing.
  int high = ::dup2(fd, 57);
  ::close(fd);
  ASSERT_EQ(high, 57);
  o = RunWith(runner, "/bin/sh", {"-c", "ls /proc/$$/fd"});
  ::close(high);
  ASSERT_FALSE(o.err) << o.err.Text();
  std::vector<std::string> fds = base::Split(std::string(base::TrimSpace(o.out)), '\n');
  for (const std::string& f : fds) EXPECT_NE(f, "57");
  // Standard input, output and error must be listed, which also shows that the loop above had
  // entries to check.
  EXPECT_GE(fds.size(), 3u);
}

TEST(SpawnCommandRunnerTest, RunsSideBySide) {
  SpawnCommandRunner runner;
  // Sized before the threads start, so no element moves and each thread writes only its own.
  std::vector<Outcome> outcomes(6);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    threads.emplace_back([&, i] {
      // The sleep makes the runs overlap; each must still collect just its own line.
      outcomes[i] = RunWith(runner, "/bin/sh", {"-c", "sleep 0.2; echo run " + std::to_string(i)});
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < outcomes.size(); ++i) {
    EXPECT_FALSE(outcomes[i].err) << outcomes[i].err.Text();
    EXPECT_EQ(outcomes[i].out, "run " + std::to_string(i) + "\n");
  }
}

TEST(FakeCommandRunnerTest, RecordsAndAnswers) {
  FakeCommandRunner fake;
  fake.Answer("out", base::Error::New("exit status 2"));
  Outcome o = RunWith(fake, "/x", {"a", "b"});
  EXPECT_EQ(o.err.Text(), "exit status 2");
  EXPECT_EQ(o.out, "out");
  ASSERT_EQ(fake.calls().size(), 1u);
  EXPECT_EQ(fake.calls()[0].program, "/x");
  EXPECT_EQ(fake.calls()[0].args, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace tavro::platform

namespace tavro::platform {
namespace {

TEST(SpawnCommandRunnerTest, NewSessionAndStartErrors) {
  // Field 6 of /proc/self/stat is the session id.
  const std::vector<std::string> args = {"-c", "cut -d' ' -f6 /proc/$$/stat"};
  SpawnCommandRunner same;
  // A timeout of 0 means no deadline, so the two runners differ only in the session flag.
  SpawnCommandRunner own(SpawnCommandRunner::kDefaultOutputLimit, std::chrono::nanoseconds(0), true);
  std::string out;
  ASSERT_FALSE(same.Run("/bin/sh", args, &out));
  EXPECT_EQ(std::stoi(out), getsid(0));
  ASSERT_FALSE(own.Run("/bin/sh", args, &out));
  EXPECT_NE(std::stoi(out), getsid(0));

  base::Error missing = own.Run("/nonexistent/program", {}, &out);
  EXPECT_TRUE(IsStartError(missing)) << missing.Text();
  // This program did start: its error reads "exit status 3" and lacks the "start " prefix that
  // IsStartError looks for.
  EXPECT_FALSE(IsStartError(own.Run("/bin/sh", {"-c", "exit 3"}, &out)));
  EXPECT_FALSE(IsStartError(base::Error()));
}

}  // namespace
}  // namespace tavro::platform

/*
 * Runs the agent binary as a child process of a test and talks to it over TLS. Make prepares a
 * temporary home and picks a port, Start forks the program with its output on a pipe, and a reader
 * thread gathers that output until end of file. Readiness is judged from the log, so Start depends
 * on that thread, which shares out_ and eof_ with callers under mu_ and signals cv_. Stop and the
 * destructor reap the child before they join the reader.
 */
#include "tavro/testing/agent_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "tavro/services/rpc/testing/test_pki.h"

extern char** environ;

namespace tavro::testing {
namespace {

namespace fs = std::filesystem;
using services::testing::TestPki;

// A loopback TCP port nobody listens on right now.
int FreePort() {
  // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname then reads
  // back; closing the socket releases it for the agent to bind.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

base::Error Copy(const std::string& from, const std::string& to, fs::perms perms) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return base::Errorf("copy %s: %s", from.c_str(), ec.message().c_str());
  fs::permissions(to, perms, ec);
  return {};
}

// The generated home's configuration; %h is the home, %p the port.
constexpr const char* kToml = R"([[services.log.service]]
service = "default"
type = "Stdout"

[services.def_update]
remote = "%s"

[agent]
addr_type = "tcp"
address = "127.0.0.1:%d"
ssl = true
)";

}  // namespace

const char* AgentProcess::ClientName() { return services::testing::kClientName; }
const char* AgentProcess::OtherClientName() { return services::testing::kOtherClientName; }
int AgentProcess::FreeLoopbackPort() { return FreePort(); }

base::Result<std::unique_ptr<AgentProcess>> AgentProcess::Make(AgentProcessOptions options) {
  const char* tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tavro-agent-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) return base::Error::FromErrno(errno);
  // The object owns the home once home_ is set: a later return with an error destroys it, and the
  // destructor removes the folder.
  std::unique_ptr<AgentProcess> a(new AgentProcess());
  a->open_files_limit_ = options.open_files_limit;
  a->home_ = buf.data();
  a->args_ = options.args;
  a->port_ = FreePort();

  base::Result<std::unique_ptr<TestPki>> pki = TestPki::Make();
  if (!pki.ok()) return pki.error();
  a->pki_ = std::move(*pki);
  const std::string tls = a->home_ + "/tls";
  std::error_code ec;
  fs::create_directory(tls, ec);
  if (ec) return base::Errorf("mkdir %s: %s", tls.c_str(), ec.message().c_str());
  const fs::perms pub = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
  const fs::perms priv = fs::perms::owner_read | fs::perms::owner_write;
  TAVRO_RETURN_IF_ERROR(Copy(a->pki_->Path("ca.pem"), tls + "/com.tavro.macos.crt", pub));
  TAVRO_RETURN_IF_ERROR(Copy(a->pki_->Path("server.pem"), tls + "/com.tavro.macos.agent.crt", pub));
  TAVRO_RETURN_IF_ERROR(Copy(a->pki_->Path("server.key"), tls + "/com.tavro.macos.agent.key", priv));

  // Laid out as an installation: the update tool and the engine libraries
  // beside the program, which is the home here.
  fs::create_symlink(std::string(TAVRO_BIN_DIR) + "/tupdate", a->home_ + "/tupdate", ec);
  for (const auto& lib : fs::directory_iterator(TAVRO_LIB_DIR, ec)) {
    if (lib.path().extension() == ".dylib") fs::create_symlink(lib.path(), fs::path(a->home_) / lib.path().filename(), ec);
  }
  const std::string share = fs::path(TAVRO_BIN_DIR).parent_path().string() + "/share";
  std::ofstream toml(a->home_ + "/tavro.toml");
  const std::string remote = options.defs_remote.empty() ? "file://" + share + "/defsrc" : options.defs_remote;
  // extra_toml lands after the [agent] table, so it has to open tables of its own; a bare key at
  // its start would become an agent setting.
  toml << base::Sprintf(kToml, remote.c_str(), a->port_) << options.extra_toml;
  if (!toml) return base::Error::New("write tavro.toml failed");
  // The kernel watches no real folder: tests reach it through injection.
  std::ofstream(a->home_ + "/qxksimd.conf") << "# no watched folders\n";
  return a;
}

AgentProcess::~AgentProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
  UnloadOwnKernel();
  // The reader returns only at end of file, once no process holds the pipe's write end, so the
  // child has to be dead before this join.
  if (reader_.joinable()) reader_.join();
  std::error_code ec;
  if (!home_.empty()) fs::remove_all(home_, ec);
}

void AgentProcess::UnloadOwnKernel() {
  // False until the first Start, and false when the test supplied QXKSIM_SOCKET: that kernel
  // belongs to the test and is left loaded.
  if (!own_kernel_) return;
  const std::string bin = std::string(TAVRO_BIN_DIR) + "/kextunload";
  std::string env_socket = "QXKSIM_SOCKET=" + home_ + "/k.sock";
  std::string b = "-b", id = "com.Quovane.iokit.av";
  char* argv[] = {const_cast<char*>(bin.c_str()), b.data(), id.data(), nullptr};
  char* envp[] = {env_socket.data(), nullptr};
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    execve(bin.c_str(), argv, envp);
    _exit(127);
  }
  int st = 0;
  if (pid > 0) waitpid(pid, &st, 0);
}

base::Error AgentProcess::Start(bool wait_ready) {
  if (pid_ > 0) return base::Error::New("already running");
  if (reader_.joinable()) reader_.join();
  int out[2];
  // O_CLOEXEC closes both pipe ends at execve, while the copies dup2 makes on 1 and 2 lack the
  // flag and stay open. The parent closes its write end after fork, or the reader would never see
  // end of file.
  if (pipe2(out, O_CLOEXEC) != 0) return base::Error::FromErrno(errno);
  std::vector<std::string> envs;
  own_kernel_ = getenv("QXKSIM_SOCKET") == nullptr;
  for (char** e = environ; *e; ++e) {
    const std::string var = *e;
    // Inherited TAVRO_ settings are dropped so the caller's shell cannot alter a test. QXKSIM_
    // variables stay when the test set up a kernel, because they point the agent at it.
    if (var.rfind("TAVRO_", 0) == 0 || (own_kernel_ && var.rfind("QXKSIM_", 0) == 0)) continue;
    envs.push_back(var);
  }
  envs.push_back("TAVRO_AGENT_HOME=" + home_);
  // Agents of tests running side by side must not share one simulated
  // kernel, nor leave theirs behind.
  if (own_kernel_) {
    envs.push_back("QXKSIM_SOCKET=" + home_ + "/k.sock");
    envs.push_back("QXKSIM_LOG=" + home_ + "/qxksimd.log");
    envs.push_back("QXKSIM_CONFIG=" + home_ + "/qxksimd.conf");
  }
  const std::string bin = std::string(TAVRO_BIN_DIR) + "/tavro";
  std::vector<std::string> args = {bin, "-ll", "debug"};
  args.insert(args.end(), args_.begin(), args_.end());
  // The pointers refer into args and envs, which must not change from here on. Both arrays are
  // built before fork because the child of a threaded process must not allocate.
  std::vector<char*> argv, envp;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  // Ready: the supervisor starts the tracker as it reaches state 2.
  const std::string mark = wait_ready ? "scheduled scan tracker starting" : "serving grpc requests";
  // out_ keeps the output of earlier runs, so old marks are counted first: on a second run with
  // one mark logged, before is 1 and the wait below is for 2.
  const int before = CountLog(mark);
  {
    std::lock_guard<std::mutex> l(mu_);
    // Cleared before the reader starts; a true left from the previous run would end WaitForLog at
    // once.
    eof_ = false;
  }
  // Taken before fork for the child to compare: if the test died before prctl took effect, no
  // death signal would come, and a changed getppid reveals it.
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // A test that dies takes its agent with it.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(126);
    if (open_files_limit_ > 0) {
      struct rlimit lim = {open_files_limit_, open_files_limit_};
      if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(126);
    }
    dup2(out[1], 1);
    dup2(out[1], 2);
    execve(bin.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  if (pid_ < 0) {
    close(out[0]);
    return base::Error::FromErrno(errno);
  }
  reader_ = std::thread([this, fd = out[0]] { ReadOutput(fd); });
  // pid_ stays set on this failure, so Stop must reap the child before another Start is accepted;
  // otherwise the destructor does it.
  if (!WaitForLog(mark, before + 1)) return base::Error::New("agent not ready:\n" + Log());
  return {};
}

int AgentProcess::Stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGINT);
  int st = 0;
  // A stop that hangs is a fault of the agent: rather than leave the test to
  // the runner's timeout with nothing to show, print every thread's stack
  // and the log, and kill it.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  pid_t done = 0;
  // With WNOHANG, waitpid returns 0 while the child runs, its pid once reaped and -1 on error, so
  // only a 0 at the deadline leads to the stack dump.
  while ((done = waitpid(pid_, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (done == 0) {
    std::fprintf(stderr, "agent %d did not stop within 120 s; its threads:\n", static_cast<int>(pid_));
    const std::string gdb = "gdb -p " + std::to_string(pid_) +
                            " -batch -nx -ex 'thread apply all bt' >&2 2>/dev/null </dev/null";
    if (std::system(gdb.c_str()) != 0) std::fprintf(stderr, "(no stacks: gdb unavailable)\n");
    std::fprintf(stderr, "its log:\n%s\n", Log().c_str());
    kill(pid_, SIGKILL);
    waitpid(pid_, &st, 0);
  }
  pid_ = -1;
  if (reader_.joinable()) reader_.join();
  // This is the raw wait status, to be read with WIFEXITED and the like: exit code 0 gives 0,
  // while the forced kill gives a WTERMSIG of 9.
  return st;
}

void AgentProcess::ReadOutput(int fd) {
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard<std::mutex> l(mu_);
    if (n <= 0) {
      eof_ = true;
      cv_.notify_all();
      break;
    }
    out_.append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  close(fd);
}

std::string AgentProcess::Log() const {
  std::lock_guard<std::mutex> l(mu_);
  return out_;
}

int AgentProcess::CountLog(const std::string& text) const {
  std::lock_guard<std::mutex> l(mu_);
  int n = 0;
  // Matches do not overlap: the search resumes after each hit, so "aa" is found twice in "aaaa",
  // at 0 and 2. The text must not be empty, or the position would never advance.
  for (size_t p = out_.find(text); p != std::string::npos; p = out_.find(text, p + text.size())) ++n;
  return n;
}

bool AgentProcess::WaitForLog(const std::string& text, int count, std::chrono::seconds timeout) const {
  // Counts by itself instead of calling CountLog, which would lock mu_ a second time while the
  // wait already holds it.
  auto seen = [&] {
    int n = 0;
    for (size_t p = out_.find(text); p != std::string::npos; p = out_.find(text, p + text.size())) ++n;
    return n >= count;
  };
  std::unique_lock<std::mutex> l(mu_);
  // End of output also ends the wait, so a crashed agent fails quickly. The count is then taken
  // again, so a mark in the final output still succeeds.
  cv_.wait_for(l, timeout, [&] { return seen() || eof_; });
  return seen();
}

std::shared_ptr<grpc::Channel> AgentProcess::Channel(ClientCert cert) const {
  const char* client = "";
  if (cert == ClientCert::kAgentCa) {
    client = "client";
  } else if (cert == ClientCert::kOtherName) {
    client = "other";
  } else if (cert == ClientCert::kForeignCa) {
    client = "foreign";
  }
  grpc::ChannelArguments args;
  // A channel of its own per call of Channel, so that tests do not share
  // connections. The agent's certificate is checked against the address
  // dialled, 127.0.0.1.
  args.SetInt("grpc.use_local_subchannel_pool", 1);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port_), pki_->ClientCredentials(client), args);
}

std::unique_ptr<::services::TavroAgent::Stub> AgentProcess::Stub(ClientCert cert) const {
  return ::services::TavroAgent::NewStub(Channel(cert));
}

ActivityMonitor::ActivityMonitor(const AgentProcess& agent, bool read) : stub_(agent.Stub()) {
  ctx_.set_wait_for_ready(true);
  reader_ = stub_->MonitorActivity(&ctx_, ::services::Empty());
  if (!read) return;
  thread_ = std::thread([this] {
    ::services::ActivityEvent ev;
    while (reader_->Read(&ev)) {
      std::lock_guard<std::mutex> l(mu_);
      events_.push_back(ev);
    }
  });
}

ActivityMonitor::~ActivityMonitor() {
  // Cancelling comes first: without it Read could block forever, and the join with it. Finish
  // follows the join, so it never runs beside a Read.
  ctx_.TryCancel();
  if (thread_.joinable()) thread_.join();
  (void)reader_->Finish();
}

std::vector<::services::ActivityEvent> ActivityMonitor::Events() {
  std::lock_guard<std::mutex> l(mu_);
  return events_;
}

}  // namespace tavro::testing

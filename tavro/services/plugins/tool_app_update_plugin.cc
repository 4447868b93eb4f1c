/*
 * Runs an external update tool for listing, installing, skipping and syncing packages, and turns
 * its text output into package values. Requests build a verb such as "pkg list"; Run adds the
 * repository, proxy and product options and passes the result to the command runner, and the
 * output is then decoded line by line or, for a sync, as one package. The proxy may be replaced
 * between runs, so it is guarded by a mutex and copied for each command line. Failures are logged
 * here and also returned to the caller.
 */
#include "tavro/services/plugins/tool_app_update_plugin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "base/path.h"

namespace tavro::services {
namespace {

using ::services::PackageUpdate;
using ::services::PackageUpdateRequest_Action;

// The names of the actions in the log; a value without a name logs as its
// number.
std::string ActionName(PackageUpdateRequest_Action action) {
  const std::string& name = ::services::PackageUpdateRequest_Action_Name(action);
  return name.empty() ? std::to_string(static_cast<int>(action)) : name;
}

// The arguments as one text for the log, without the proxy's credentials.
std::string LoggedArguments(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    // Drops the value after the option and keeps the option itself: {"pkg", "list",
    // "--proxy_auth", "u:p"} logs as "pkg list --proxy_auth".
    if (i > 0 && args[i - 1] == "--proxy_auth") continue;
    if (!out.empty()) out += ' ';
    out += args[i];
  }
  return out;
}

PackageUpdate ToUpdate(const update::Package& p) {
  PackageUpdate u;
  u.set_id(p.id);
  u.set_version(p.version.LongVersion());
  return u;
}

// Decodes every line of a list or update run, logging a failure with
// `decode_msg` or, when a line is too long, `split_msg` (for an update run
// that one has two blanks, as it has always read).
base::Result<std::vector<update::Package>> DecodeLines(const log::Logger& logger, std::string_view output,
                                                       std::string_view decode_msg,
                                                       std::string_view split_msg) {
  std::vector<update::Package> packages;
  // No output means no packages, which is a valid answer and not an error.
  if (output.empty()) return packages;
  std::vector<std::string_view> lines;
  // The error is held back while the lines before the overlong one are decoded, so a decoding
  // error in one of those is reported first.
  base::Error split_err = SplitToolLines(output, &lines);
  for (std::string_view line : lines) {
    base::Result<update::Package> p = update::ParsePackage(line);
    if (!p.ok()) {
      logger.Error(decode_msg, {p.error()});
      // One bad line discards the whole result; packages decoded before it are not returned.
      return p.error();
    }
    packages.push_back(std::move(*p));
  }
  if (split_err) {
    logger.Error(split_msg, {split_err});
    return split_err;
  }
  return packages;
}

}  // namespace

// The lines are views into output, so its buffer must outlive them. "a\r\n\nb\n" gives "a", "" and
// "b": blank lines are kept, and a final newline adds no extra line. On an overlong line the ones
// before it stay in lines.
base::Error SplitToolLines(std::string_view output, std::vector<std::string_view>* lines) {
  lines->clear();
  while (!output.empty()) {
    size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    // Measured before the carriage return is stripped, so a trailing '\r' counts towards the
    // limit.
    if (line.size() > kMaxToolLine) return base::Errorf("line longer than %zu bytes", kMaxToolLine);
    // The last line may lack a newline. Adding 1 to npos would wrap to 0 and remove nothing, and
    // the loop would not end.
    output.remove_prefix(nl == std::string_view::npos ? output.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines->push_back(line);
  }
  return {};
}

base::Error CheckPackageId(std::string_view id) {
  static const base::Error kInvalid = base::Error::New("invalid package id");
  // A leading '-' would let the tool take the id for an option.
  if (id.empty() || id.front() == '-') return kInvalid;
  for (size_t i = 0; i < id.size(); ++i) {
    // Where plain char is signed, bytes from 0x80 up would be negative and fall under the test for
    // < 0x20, rejecting ids with non-ASCII letters.
    unsigned char c = static_cast<unsigned char>(id[i]);
    if (c < 0x20 || c == 0x7f) return kInvalid;
    // U+0080 to U+009F, the second block of control characters.
    if (c == 0xC2 && i + 1 < id.size() && static_cast<unsigned char>(id[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(id[i + 1]) >= 0x80) {
      return kInvalid;
    }
  }
  return {};
}

ToolAppUpdatePlugin::ToolAppUpdatePlugin(AppUpdateConfig config, std::string program,
                                         update::ProxyConfig proxy, log::Logger logger,
                                         std::unique_ptr<platform::CommandRunner> runner)
    : config_(std::move(config)),
      program_(std::move(program)),
      logger_(std::move(logger)),
      runner_(std::move(runner)),
      proxy_(std::move(proxy)) {}

AppUpdatePlugin::Settings ToolAppUpdatePlugin::Config() const {
  // The lock keeps server and credentials together as a pair while SetProxy may be replacing them.
  std::lock_guard<std::mutex> lock(mu_);
  return {config_, proxy_};
}

std::vector<std::string> ToolAppUpdatePlugin::Arguments(std::vector<std::string> verb) const {
  // Copied under the lock and used after it is released, so one command line cannot mix the server
  // of one proxy with the credentials of another.
  update::ProxyConfig proxy;
  {
    std::lock_guard<std::mutex> lock(mu_);
    proxy = proxy_;
  }
  std::vector<std::string> args = std::move(verb);
  auto option = [&args](const char* name, const std::string& value) {
    // Leaves out the name along with an empty value; a name on its own would make the tool take
    // the next option for its value.
    if (value.empty()) return;
    args.emplace_back(name);
    args.push_back(value);
  };
  option("--rt", config_.repo_type);
  option("--ru", config_.repo_url);
  option("--proxy_server", proxy.server);
  option("--proxy_auth", proxy.auth);
  option("--pkg", config_.packages);
  option("--pc", config_.code);
  option("--pv", config_.vendor);
  option("--pn", config_.product_name);
  return args;
}

base::Error ToolAppUpdatePlugin::Run(std::vector<std::string> verb, std::string* output) {
  std::vector<std::string> args = Arguments(std::move(verb));
  // The log shows the command as configured, whereas program_, which is run, has been made
  // absolute.
  logger_.Debug("executing", {{"cmd", config_.update_cmd}, {"args", LoggedArguments(args)}});
  return runner_->Run(program_, args, output);
}

base::Result<std::vector<PackageUpdate>> ToolAppUpdatePlugin::GetPackageUpdates() {
  std::string out;
  if (base::Error err = Run({"pkg", "list"}, &out)) {
    // Whatever the tool printed before it failed is logged with the error.
    logger_.Error("tupdate pkg list failed", {err, {"out", out}});
    return err;
  }
  base::Result<std::vector<update::Package>> packages =
      DecodeLines(logger_, out, "app list output error", "app list output error");
  if (!packages.ok()) return packages.error();
  std::vector<PackageUpdate> updates;
  updates.reserve(packages->size());
  for (const update::Package& p : *packages) updates.push_back(ToUpdate(p));
  return updates;
}

base::Result<PackageUpdate> ToolAppUpdatePlugin::GetPackageUpdate(const std::string& id) {
  // There is no query for a single id: each call runs the whole list on the tool, and the first
  // match wins.
  base::Result<std::vector<PackageUpdate>> all = GetPackageUpdates();
  if (!all.ok()) return all.error();
  for (const PackageUpdate& u : *all) {
    if (u.id() == id) {
      PackageUpdate found;
      found.set_id(u.id());
      found.set_version(u.version());
      return found;
    }
  }
  return base::Error::New("not found");
}

base::Error ToolAppUpdatePlugin::HandlePackageUpdate(const std::string& id,
                                                     PackageUpdateRequest_Action action) {
  std::string action_name = ActionName(action);
  logger_.Debug("handle package update", {{"id", id}, {"action", action_name}});
  const char* word = nullptr;
  if (action == ::services::PackageUpdateRequest_Action_Skip) {
    word = "drop";
  } else if (action == ::services::PackageUpdateRequest_Action_Deploy) {
    word = "install";
  } else {
    // Actions other than skip and deploy succeed without running the tool.
    return {};
  }
  std::string out;
  // The id goes onto the tool's command line after "--id": one that looks
  // like an option would be read as one ("--ru" naming another repository).
  base::Error err = CheckPackageId(id);
  if (!err) err = Run({"pkg", word, "--id", id}, &out);
  if (err) {
    // A rejected id is logged here too, with an empty out because the tool was not started.
    logger_.Error("handle update failed", {err, {"id", id}, {"out", out}, {"action", action_name}});
  }
  return err;
}

base::Error ToolAppUpdatePlugin::SetProxy(const ::services::ProxyConfiguration* proxy) {
  // Starts empty, so a null proxy or one without a server clears the old server and credentials
  // alike. User "u" with no password gives "u:", and a password without a user is ignored.
  update::ProxyConfig next;
  if (proxy != nullptr && !proxy->server().empty()) {
    next.server = proxy->server();
    if (!proxy->user().empty()) next.auth = proxy->user() + ":" + proxy->password();
  }
  // Commands whose arguments are already built keep the old proxy; the next one picks up the new.
  std::lock_guard<std::mutex> lock(mu_);
  proxy_ = std::move(next);
  return {};
}

base::Result<update::Package> ToolAppUpdatePlugin::Sync() {
  logger_.Debug("sync latest packages");
  std::string out;
  if (base::Error err = Run({"pkg", "sync"}, &out)) {
    logger_.Error("tupdate pkg sync failed", {err, {"out", out}});
    return err;
  }
  // A sync reports a single package, so the whole output is parsed at once instead of being split
  // into lines.
  base::Result<update::Package> p = update::ParsePackage(out);
  if (!p.ok()) {
    logger_.Error("app sync output error", {p.error()});
    return p.error();
  }
  return p;
}

base::Result<std::vector<update::Package>> ToolAppUpdatePlugin::Update() {
  logger_.Debug("install latest packages");
  std::string out;
  if (base::Error err = Run({"pkg", "update"}, &out)) {
    logger_.Error("tupdate pkg update failed", {err, {"out", out}});
    return err;
  }
  // The tool has already finished by now, so an error from decoding does not mean that nothing was
  // installed.
  return DecodeLines(logger_, out, "app update output error", "app update  output error");
}

base::Result<std::unique_ptr<AppUpdatePlugin>> NewAppUpdatePlugin(
    const AppUpdateConfig& config, const update::ProxyConfig& proxy, const log::Service& logs,
    std::unique_ptr<platform::CommandRunner> runner) {
  struct stat st;
  // A relative location is checked against the current folder, the same one it is joined to below.
  // Whether the file can be executed is not tested here.
  if (config.update_cmd.empty() || ::stat(config.update_cmd.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    return base::Error::New("invalid tupdate location");
  }
  base::Result<log::Logger> logger = logs.ServiceLogger("updplugin");
  if (!logger.ok()) return logger.error();
  // Made absolute now: the agent's working folder may change later, and a
  // bare name must never be looked for in PATH.
  std::string program = config.update_cmd;
  if (!base::path::IsAbs(program)) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return base::FsError("getcwd", program, errno);
    program = base::path::Join(cwd, program);
  }
  // A caller may pass its own runner, as a test would; null selects the one that starts real
  // processes.
  if (!runner) runner = std::make_unique<platform::SpawnCommandRunner>();
  return std::unique_ptr<AppUpdatePlugin>(std::make_unique<ToolAppUpdatePlugin>(
      config, std::move(program), proxy, std::move(*logger), std::move(runner)));
}

}  // namespace tavro::services

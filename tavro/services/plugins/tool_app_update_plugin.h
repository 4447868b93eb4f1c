// The application-update plugin of unmanaged agents: every operation runs
// the update tool once, with a command line made of the operation's verb
// words and the configured options, and reads the tool's output as package
// records, one JSON object per line.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/log/logger.h"
#include "core/log/service.h"
#include "core/platform/command_runner.h"
#include "tavro/services/app_update_plugin.h"

namespace tavro::services {

// Longest line of tool output that is read (the line break not counted).
inline constexpr size_t kMaxToolLine = 64 * 1024 - 1;

// The tool's output split into lines: a line break ends a line (a "\r"
// before it is dropped), a last line without one counts, and a blank line
// between two others is a line of its own. A line longer than kMaxToolLine
// stops the split with an error; the lines before it are in `*lines`.
base::Error SplitToolLines(std::string_view output, std::vector<std::string_view>* lines);

// Empty, starting with "-" (the tool would read it as an option) or holding
// a control character: "invalid package id".
base::Error CheckPackageId(std::string_view id);

class ToolAppUpdatePlugin : public AppUpdatePlugin {
 public:
  // `program` is the tool's path made absolute when the plugin was built.
  ToolAppUpdatePlugin(AppUpdateConfig config, std::string program, update::ProxyConfig proxy,
                      log::Logger logger, std::unique_ptr<platform::CommandRunner> runner);

  void Close() override {}
  Settings Config() const override;
  base::Result<::services::PackageUpdate> GetPackageUpdate(const std::string& id) override;
  base::Result<std::vector<::services::PackageUpdate>> GetPackageUpdates() override;
  base::Error HandlePackageUpdate(const std::string& id,
                                  ::services::PackageUpdateRequest_Action action) override;
  base::Error SetProxy(const ::services::ProxyConfiguration* proxy) override;
  base::Result<update::Package> Sync() override;
  base::Result<std::vector<update::Package>> Update() override;

  // The arguments of one run: `verb` then the option pairs whose values are
  // not empty, in their fixed order.
  std::vector<std::string> Arguments(std::vector<std::string> verb) const;

 private:
  // Runs the tool with `verb` and the options; the output collected goes to
  // `*output` whether or not the run succeeded.
  base::Error Run(std::vector<std::string> verb, std::string* output);

  const AppUpdateConfig config_;
  const std::string program_;
  const log::Logger logger_;
  const std::unique_ptr<platform::CommandRunner> runner_;
  mutable std::mutex mu_;
  update::ProxyConfig proxy_;  // guarded by mu_; the pair changes as one
};

// Builds the plugin. `update_cmd` must name something that exists and is
// not a folder, else "invalid tupdate location"; the logger "updplugin"
// must be configured. Without a runner the tool is started with
// posix_spawn.
base::Result<std::unique_ptr<AppUpdatePlugin>> NewAppUpdatePlugin(
    const AppUpdateConfig& config, const update::ProxyConfig& proxy, const log::Service& logs,
    std::unique_ptr<platform::CommandRunner> runner = nullptr);

}  // namespace tavro::services

// Task kinds for tests of the registry and the scheduler: a task whose run
// is steered from the test, and a scheduled scan of a given type.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "tavro/storage/record.h"
#include "tavro/tasks/scan_task.h"
#include "tavro/tasks/task.h"

namespace tavro::tasks::testing {

// Stored state {"Location": text, "Type": integer}, like a definitions
// update; what a run does is a callback.
class ProbeTask : public Task {
 public:
  std::string Location;
  int Type = 0;

  // Steering, not stored.
  std::function<base::Result<bool>(services::CoreServices*, ActivityOutbox&)> pre;
  std::function<base::Error(const base::Context&)> run;
  std::atomic<int> runs{0};
  std::atomic<int> post_calls{0};
  std::atomic<int> pre_calls{0};
  // Plain on purpose, like a real task's run state: PreExec writes it and a
  // run may read it.
  int prepared = 0;

  base::Error Execute(const base::Context& ctx) override {
    ++runs;
    return run ? run(ctx) : base::Error();
  }
  base::Error PostExec(const base::Error&) override {
    ++post_calls;
    return {};
  }
  base::Result<bool> PreExec(services::CoreServices* core, const log::Logger&, ActivityOutbox& outbox) override {
    ++pre_calls;
    ++prepared;
    return pre ? pre(core, outbox) : base::Result<bool>(true);
  }
  std::string_view TypeName() const override { return "*tasks.ProbeTask"; }
  void WriteState(base::JsonWriter& w) const override {
    w.BeginObject();
    w.Key("Location");
    w.String(Location);
    w.Key("Type");
    w.Int(Type);
    w.EndObject();
  }
  base::Error ReadState(const nlohmann::json& j) override {
    if (auto it = j.find("Location"); it != j.end()) TAVRO_RETURN_IF_ERROR(storage::DecodeJson(*it, Location));
    if (auto it = j.find("Type"); it != j.end()) TAVRO_RETURN_IF_ERROR(storage::DecodeJson(*it, Type));
    return {};
  }
};

// A kind with no stored state, {} like the pruning tasks.
class EmptyTask : public ProbeTask {
 public:
  std::string_view TypeName() const override { return "*tasks.EmptyTask"; }
  void WriteState(base::JsonWriter& w) const override {
    w.BeginObject();
    w.EndObject();
  }
  base::Error ReadState(const nlohmann::json&) override { return {}; }
};

// A scheduled scan of a given type and name; stored as {"Type","Name","Enabled"}.
class ProbeScanTask : public ScanTask {
 public:
  ProbeScanTask() = default;
  ProbeScanTask(services::ScanType type, std::string name, bool enabled = true) : name_(std::move(name)), type_(type), enabled_(enabled) {}

  std::function<base::Error(const base::Context&)> run;
  std::atomic<int> runs{0};
  std::atomic<int> pre_calls{0};
  int prepared = 0;  // as ProbeTask's

  services::ScheduledScanId ScanId() const override {
    services::ScheduledScanId id;
    id.set_type(type_);
    id.set_name(name_);
    return id;
  }
  bool ExecMissed() const override { return enabled_; }
  base::Error Execute(const base::Context& ctx) override {
    ++runs;
    return run ? run(ctx) : base::Error();
  }
  base::Error PostExec(const base::Error&) override { return {}; }
  base::Result<bool> PreExec(services::CoreServices*, const log::Logger&, ActivityOutbox&) override {
    ++pre_calls;
    ++prepared;
    return true;
  }
  std::string_view TypeName() const override { return "*tasks.ProbeScanTask"; }
  void WriteState(base::JsonWriter& w) const override {
    w.BeginObject();
    w.Key("Type");
    w.Int(static_cast<int>(type_));
    w.Key("Name");
    w.String(name_);
    w.Key("Enabled");
    w.Bool(enabled_);
    w.EndObject();
  }
  base::Error ReadState(const nlohmann::json& j) override {
    int type = 0;
    if (auto it = j.find("Type"); it != j.end()) TAVRO_RETURN_IF_ERROR(storage::DecodeJson(*it, type));
    if (auto it = j.find("Name"); it != j.end()) TAVRO_RETURN_IF_ERROR(storage::DecodeJson(*it, name_));
    if (auto it = j.find("Enabled"); it != j.end()) TAVRO_RETURN_IF_ERROR(storage::DecodeJson(*it, enabled_));
    type_ = static_cast<services::ScanType>(type);
    return {};
  }

 private:
  std::string name_;
  services::ScanType type_ = services::Quick;
  bool enabled_ = true;
};

}  // namespace tavro::tasks::testing

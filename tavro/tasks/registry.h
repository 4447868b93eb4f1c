// The registry of task kinds and the envelope in which a task is stored:
//
//   {"Id":"*tasks.DefUpdateTask","State":"{\"Location\":\"/x\",\"Type\":2}"}
//
// "Id" is the kind's type string and "State" the JSON text of the task's
// stored state, carried as a string. A kind that is not registered can be
// written but not read back ("unknown task <type>").
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tavro/tasks/task.h"

namespace tavro::tasks {

using TaskFactory = std::function<std::unique_ptr<Task>()>;

// Records the kind that `factory` builds under its type string unless that
// string is registered already (the first registration stays). Always true,
// so a kind can register itself from an initializer.
bool RegisterTaskType(TaskFactory factory);

template <typename T>
bool RegisterTaskType() {
  return RegisterTaskType([] { return std::unique_ptr<Task>(new T()); });
}

// Whether a kind is registered under `type`.
bool IsTaskTypeRegistered(std::string_view type);

// The envelope of `task` (compact JSON text).
base::Result<std::string> Marshal(const Task& task);
// A new task of the registered kind named by the envelope, its stored state
// read back; nothing else of it is set until its first PreExec.
base::Result<std::unique_ptr<Task>> Unmarshal(std::string_view envelope);

// Registers the agent's task kinds. Called once, before the registry is
// first read; each kind adds its line in known_tasks.cc.
void RegisterKnownTasks();

// The stored JSON layout of base::JsonWriter squeezed onto one line: every
// blank and line break outside strings removed. Escapes are kept as the
// writer made them.
std::string CompactJson(std::string_view json);

}  // namespace tavro::tasks

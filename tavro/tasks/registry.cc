/*
 * Keeps a process-wide map from type string to factory and uses it to turn a task into a JSON
 * envelope and back. Marshal lets the task write its own state, then wraps that text as a string
 * inside a second object; Unmarshal peels the two layers in the same order, building a blank task
 * from the factory before handing it the inner object. Both lookups first make sure the agent's
 * kinds have joined, and the map is touched only under its mutex.
 */
#include "tavro/tasks/registry.h"

#include <map>
#include <mutex>

#include "base/json_writer.h"
#include "tavro/storage/record.h"

namespace tavro::tasks {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, TaskFactory, std::less<>> kinds;
};

Registry& Kinds() {
  // Allocated once and never deleted, so the map can be used from static initializers and still
  // exists while the process is exiting.
  static Registry* r = new Registry();
  return *r;
}

// The agent's kinds join on first read, outside any lock of the registry:
// their registration takes it.
void EnsureKnownKinds() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterKnownTasks(); });
}

}  // namespace

bool RegisterTaskType(TaskFactory factory) {
  if (!factory) return true;
  // The type string can only be asked of an instance, so one is built for that and dropped. This
  // happens before the lock is taken, so the factory and the constructor run without it.
  std::unique_ptr<Task> probe = factory();
  if (!probe) return true;
  auto& r = Kinds();
  std::lock_guard<std::mutex> lock(r.mu);
  r.kinds.emplace(std::string(probe->TypeName()), std::move(factory));
  return true;
}

bool IsTaskTypeRegistered(std::string_view type) {
  EnsureKnownKinds();
  auto& r = Kinds();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.kinds.find(type) != r.kinds.end();
}

std::string CompactJson(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  bool in_string = false;
  bool escaped = false;
  for (char c : json) {
    if (in_string) {
      out += c;
      // The character after a backslash is passed over unread. In "\\" the second backslash
      // therefore does not escape the closing quote, and the string ends there.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') continue;
    if (c == '"') in_string = true;
    out += c;
  }
  return out;
}

base::Result<std::string> Marshal(const Task& task) {
  base::JsonWriter state;
  task.WriteState(state);
  std::string state_text = state.Finish();
  if (state.error()) return state.error();
  base::JsonWriter env;
  env.BeginObject();
  env.Key("Id");
  env.String(task.TypeName());
  env.Key("State");
  // The state is squeezed before it goes in as a string, because the last CompactJson call leaves
  // the inside of strings alone.
  env.String(CompactJson(state_text));
  env.EndObject();
  std::string env_text = env.Finish();
  if (env.error()) return env.error();
  return CompactJson(env_text);
}

base::Result<std::unique_ptr<Task>> Unmarshal(std::string_view envelope) {
  auto parsed = storage::ParseFirstJsonValue(envelope);
  if (!parsed.ok()) return parsed.error();
  const nlohmann::json& env = *parsed;
  if (!env.is_object()) return storage::TypeMismatch(env, "task envelope");
  std::string type;
  std::string state_text;
  if (auto it = env.find("Id"); it != env.end()) {
    TAVRO_RETURN_IF_ERROR(storage::DecodeJson(*it, type));
  }
  if (auto it = env.find("State"); it != env.end()) {
    TAVRO_RETURN_IF_ERROR(storage::DecodeJson(*it, state_text));
  }
  TaskFactory factory;
  {
    EnsureKnownKinds();
    auto& r = Kinds();
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.kinds.find(type);
    if (it == r.kinds.end()) return base::Errorf("unknown task %s", type.c_str());
    // Copied out so that the factory and ReadState run after the lock is released.
    factory = it->second;
  }
  std::unique_ptr<Task> task = factory();
  auto state = storage::ParseFirstJsonValue(state_text);
  if (!state.ok()) return state.error();
  // A JSON null leaves the task as the factory built it; another value that is not an object is
  // refused.
  if (!state->is_null()) {
    if (!state->is_object()) return storage::TypeMismatch(*state, "task state");
    TAVRO_RETURN_IF_ERROR(task->ReadState(*state));
  }
  return task;
}

}  // namespace tavro::tasks

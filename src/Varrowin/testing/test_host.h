// A host process's view of libVarrowin: the library opened by path, its
// twenty functions looked up by name, and callbacks that record what they
// see. Used by the end-to-end tests and the benchmark.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/dynamic_library.h"
#include "base/error.h"
#include "src/Varrowin/Varrowin/EktUm.h"

namespace tavro::varrowin {

struct Api {
  decltype(&ekt_init) init = nullptr;
  decltype(&ekt_init_ex) init_ex = nullptr;
  decltype(&ekt_uninit) uninit = nullptr;
  decltype(&fp_set_opt) set_opt = nullptr;
  decltype(&ekt_toggle_event) toggle_event = nullptr;
  decltype(&ekt_register_callback) register_callback = nullptr;
  decltype(&ekt_unregister_callback) unregister_callback = nullptr;
  decltype(&ekt_procexcept_toggle) procexcept_toggle = nullptr;
  decltype(&ekt_procexcept_add_path) procexcept_add_path = nullptr;
  decltype(&ekt_procexcept_remove_all_path) procexcept_remove_all_path = nullptr;
  decltype(&ekt_procexcept_add_pid) procexcept_add_pid = nullptr;
  decltype(&ekt_fileexcept_toggle) fileexcept_toggle = nullptr;
  decltype(&ekt_fileexcept_add_path) fileexcept_add_path = nullptr;
  decltype(&ekt_sp_toggle) sp_toggle = nullptr;
  decltype(&ekt_sp_add_pid) sp_add_pid = nullptr;
  decltype(&ekt_sp_add_path) sp_add_path = nullptr;
  decltype(&ekt_notify_procexit) notify_procexit = nullptr;
  decltype(&ekt_get_num_rt_workers) get_num_rt_workers = nullptr;
  decltype(&ekt_register_critical_channel_callback) register_critical = nullptr;
  decltype(&ekt_unregister_critical_channel_callback) unregister_critical = nullptr;
};

// One event as a callback saw it, copied out of the record.
struct SeenEvent {
  uint32_t id = 0;
  bool auth = false;
  uint32_t pid = 0;
  std::string path;    // header executable path
  std::string target;  // first path of the body, when it has one
  std::vector<uint8_t> bytes;
};

class TestHost {
 public:
  // Opens the library at `path` and resolves every function.
  static base::Result<std::unique_ptr<TestHost>> Load(const std::string& path);
  ~TestHost();

  const Api& api() const { return api_; }
  // ekt_init_ex with the interface tag; false when the library refused.
  bool Start(uint32_t workers = 2, int32_t mode = 0, int32_t verdict_cache = 0, int32_t exception_cache = 1);
  void Stop();
  EktHandle handle() const { return handle_; }

  // The verdict the recording callback answers; `decide` overrides it.
  void SetVerdict(EktUmVerdict v) { verdict_ = v; }
  void SetDecider(std::function<EktUmVerdict(const EktUmEvent*)> decide);
  void RegisterCallbacks();
  // Returns once no call of the callbacks is in progress.
  void UnregisterCallbacks();

  // Forgets what the callbacks saw.
  void Clear();
  std::vector<SeenEvent> Events();
  std::vector<std::vector<uint8_t>> Criticals();
  bool WaitEvents(size_t n, int timeout_ms);
  bool WaitCriticals(size_t n, int timeout_ms);

 private:
  explicit TestHost(std::unique_ptr<base::DynamicLibrary> lib) : lib_(std::move(lib)) {}
  static EktUmVerdict OnEvent(const EktUmEvent* event, void* context);
  static void OnCritical(const EktUmCriticalEvent* event, void* context);

  std::unique_ptr<base::DynamicLibrary> lib_;
  Api api_;
  EktHandle handle_ = nullptr;
  std::atomic<EktUmVerdict> verdict_{EKT_VERDICT_ALLOW};
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<EktUmVerdict(const EktUmEvent*)> decide_;
  std::vector<SeenEvent> events_;
  std::vector<std::vector<uint8_t>> criticals_;
};

// Size of the record of an event id (0 when none).
size_t RecordSize(uint32_t id);

}  // namespace tavro::varrowin

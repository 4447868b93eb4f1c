/*
 * Drives the library through its exported C functions and records what it reports. Load fills the
 * function table, Start obtains a handle, and RegisterCallbacks passes two static functions with
 * the TestHost as context, through which they find the object again. Both store copies of what
 * they receive under mu_ and wake the Wait methods, so a test thread can follow along. Start has
 * to come before registering, and Stop before the object goes away, because the library holds a
 * pointer to it.
 */
#include "src/Varrowin/testing/test_host.h"

#include <chrono>
#include <cstring>

namespace tavro::varrowin {

// Gives the byte size of the record for an event id, which OnEvent needs because the callback gets
// only a pointer. Id 17 and ids above 20 yield 0, so nothing is copied for them; exec, id 11,
// yields 96.
size_t RecordSize(uint32_t id) {
  static constexpr size_t kSizes[21] = {72, 112, 88, 88, 152, 80, 80, 144, 104, 128, 80,
                                        96, 64,  96, 88, 72,  72, 0,  112, 96,  64};
  return id <= 20 ? kSizes[id] : 0;
}

base::Result<std::unique_ptr<TestHost>> TestHost::Load(const std::string& path) {
  auto lib = base::DynamicLibrary::Open(path);
  if (!lib.ok()) return lib.error();
  std::unique_ptr<TestHost> host(new TestHost(std::move(lib).value()));
  Api& a = host->api_;
  auto& l = *host->lib_;
  a.init = l.Function<decltype(a.init)>("ekt_init");
  a.init_ex = l.Function<decltype(a.init_ex)>("ekt_init_ex");
  a.uninit = l.Function<decltype(a.uninit)>("ekt_uninit");
  a.set_opt = l.Function<decltype(a.set_opt)>("fp_set_opt");
  a.toggle_event = l.Function<decltype(a.toggle_event)>("ekt_toggle_event");
  a.register_callback = l.Function<decltype(a.register_callback)>("ekt_register_callback");
  a.unregister_callback = l.Function<decltype(a.unregister_callback)>("ekt_unregister_callback");
  a.procexcept_toggle = l.Function<decltype(a.procexcept_toggle)>("ekt_procexcept_toggle");
  a.procexcept_add_path = l.Function<decltype(a.procexcept_add_path)>("ekt_procexcept_add_path");
  a.procexcept_remove_all_path = l.Function<decltype(a.procexcept_remove_all_path)>("ekt_procexcept_remove_all_path");
  a.procexcept_add_pid = l.Function<decltype(a.procexcept_add_pid)>("ekt_procexcept_add_pid");
  a.fileexcept_toggle = l.Function<decltype(a.fileexcept_toggle)>("ekt_fileexcept_toggle");
  a.fileexcept_add_path = l.Function<decltype(a.fileexcept_add_path)>("ekt_fileexcept_add_path");
  a.sp_toggle = l.Function<decltype(a.sp_toggle)>("ekt_sp_toggle");
  a.sp_add_pid = l.Function<decltype(a.sp_add_pid)>("ekt_sp_add_pid");
  a.sp_add_path = l.Function<decltype(a.sp_add_path)>("ekt_sp_add_path");
  a.notify_procexit = l.Function<decltype(a.notify_procexit)>("ekt_notify_procexit");
  a.get_num_rt_workers = l.Function<decltype(a.get_num_rt_workers)>("ekt_get_num_rt_workers");
  a.register_critical = l.Function<decltype(a.register_critical)>("ekt_register_critical_channel_callback");
  a.unregister_critical = l.Function<decltype(a.unregister_critical)>("ekt_unregister_critical_channel_callback");
  void* all[] = {
      reinterpret_cast<void*>(a.init), reinterpret_cast<void*>(a.init_ex), reinterpret_cast<void*>(a.uninit),
      reinterpret_cast<void*>(a.set_opt), reinterpret_cast<void*>(a.toggle_event),
      reinterpret_cast<void*>(a.register_callback), reinterpret_cast<void*>(a.unregister_callback),
      reinterpret_cast<void*>(a.procexcept_toggle), reinterpret_cast<void*>(a.procexcept_add_path),
      reinterpret_cast<void*>(a.procexcept_remove_all_path), reinterpret_cast<void*>(a.procexcept_add_pid),
      reinterpret_cast<void*>(a.fileexcept_toggle), reinterpret_cast<void*>(a.fileexcept_add_path),
      reinterpret_cast<void*>(a.sp_toggle), reinterpret_cast<void*>(a.sp_add_pid),
      reinterpret_cast<void*>(a.sp_add_path), reinterpret_cast<void*>(a.notify_procexit),
      reinterpret_cast<void*>(a.get_num_rt_workers), reinterpret_cast<void*>(a.register_critical),
      reinterpret_cast<void*>(a.unregister_critical)};
  // Checks all pointers in one place, so a missing export fails the load and not some later call.
  // A function added to Api has to be added to the array too, or its null pointer slips through.
  for (void* f : all) {
    if (f == nullptr) return base::Errorf("%s: missing function", path.c_str());
  }
  return host;
}

// The destructor body runs before the members are destroyed, so callbacks end while the mutex and
// the lists they use still exist.
TestHost::~TestHost() { Stop(); }

bool TestHost::Start(uint32_t workers, int32_t mode, int32_t verdict_cache, int32_t exception_cache) {
  // A null handle means that the library refused the start, for example because of the version
  // tag.
  handle_ = api_.init_ex(EKT_INTERFACE_VERSION, workers, mode, verdict_cache, exception_cache);
  return handle_ != nullptr;
}

void TestHost::Stop() {
  // uninit clears handle_ through its address, so Stop may be called again, as the fixture and the
  // destructor both do.
  if (handle_ != nullptr) api_.uninit(&handle_);
}

void TestHost::SetDecider(std::function<EktUmVerdict(const EktUmEvent*)> decide) {
  // Takes the same lock under which OnEvent copies the function, so a running callback never sees
  // it half replaced. An empty function brings back the fixed verdict.
  std::lock_guard<std::mutex> l(mu_);
  decide_ = std::move(decide);
}

void TestHost::RegisterCallbacks() {
  api_.register_callback(handle_, &TestHost::OnEvent, this);
  api_.register_critical(handle_, &TestHost::OnCritical, this);
}

void TestHost::UnregisterCallbacks() {
  api_.unregister_callback(handle_, &TestHost::OnEvent);
  api_.unregister_critical(handle_, &TestHost::OnCritical);
}

EktUmVerdict TestHost::OnEvent(const EktUmEvent* event, void* context) {
  auto* self = static_cast<TestHost*>(context);
  SeenEvent seen;
  seen.id = event->hdr.event_id;
  seen.auth = event->hdr.auth != 0;
  seen.pid = event->hdr.pid;
  if (event->hdr.path != nullptr) seen.path = event->hdr.path;
  size_t size = RecordSize(seen.id);
  // Records longer than 56 bytes can hold a string pointer at offset 56, which serves as the
  // target path; a 64-byte record has just enough room for it. The listed ids are excluded, and
  // their target stays empty.
  if (size > 56 && seen.id != 11 && seen.id != 13 && seen.id != 14 && seen.id != 19 && seen.id != 20 &&
      seen.id != 15 && seen.id != 16) {
    const char* p;
    // Copied with memcpy because the event is not declared with a pointer at that place; a cast
    // would break the aliasing rules.
    memcpy(&p, reinterpret_cast<const uint8_t*>(event) + 56, sizeof(p));
    if (p != nullptr) seen.target = p;
  }
  const auto* raw = reinterpret_cast<const uint8_t*>(event);
  // Copies the record itself but not what its pointers refer to, so tests should read only plain
  // values such as argc from the bytes.
  seen.bytes.assign(raw, raw + size);
  std::function<EktUmVerdict(const EktUmEvent*)> decide;
  {
    std::lock_guard<std::mutex> l(self->mu_);
    // The decider is copied under the lock but called without it. Otherwise a slow one, such as
    // the one that outlasts its deadline, would block the test thread in Events or SetDecider.
    decide = self->decide_;
  }
  EktUmVerdict v = decide ? decide(event) : self->verdict_.load();
  {
    std::lock_guard<std::mutex> l(self->mu_);
    // Recorded after the decision, so when WaitEvents sees an event its decider has already
    // returned. The verdict itself may not have reached the library yet.
    self->events_.push_back(std::move(seen));
  }
  self->cv_.notify_all();
  return v;
}

void TestHost::OnCritical(const EktUmCriticalEvent* event, void* context) {
  auto* self = static_cast<TestHost*>(context);
  // kind selects the layout: 0 is the missed-message table, and other values are copied as the
  // deadline record.
  size_t size = event->kind == 0 ? sizeof(EktUmMissedCriticalEvt) : sizeof(EktUmDeadlineCriticalEvt);
  const auto* raw = reinterpret_cast<const uint8_t*>(event);
  {
    std::lock_guard<std::mutex> l(self->mu_);
    self->criticals_.emplace_back(raw, raw + size);
  }
  self->cv_.notify_all();
}

void TestHost::Clear() {
  std::lock_guard<std::mutex> l(mu_);
  events_.clear();
  criticals_.clear();
}

std::vector<SeenEvent> TestHost::Events() {
  std::lock_guard<std::mutex> l(mu_);
  // Returns a copy, so the caller can read it while callbacks go on appending.
  return events_;
}

std::vector<std::vector<uint8_t>> TestHost::Criticals() {
  std::lock_guard<std::mutex> l(mu_);
  return criticals_;
}

bool TestHost::WaitEvents(size_t n, int timeout_ms) {
  std::unique_lock<std::mutex> l(mu_);
  // The condition looks at the total since the last Clear, so events that came before the call
  // count too. The result is false if fewer than n have arrived when the time is up.
  return cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return events_.size() >= n; });
}

bool TestHost::WaitCriticals(size_t n, int timeout_ms) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return criticals_.size() >= n; });
}

}  // namespace tavro::varrowin

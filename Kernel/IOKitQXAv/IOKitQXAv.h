// The driver: its service, the two authorization listeners and the user
// client that carries one client session at a time.
#pragma once

#include <atomic>
#include <cstdint>

#include "Kernel/IOKitQXAv/CacheValidations.h"
#include "Kernel/IOKitQXAv/IOKitDriverCache.h"
#include "Kernel/IOKitQXAv/IOKitHelpers.h"
#include "Kernel/IOKitQXAv/Settings.h"
#include "Kernel/kpi/iokit.h"
#include "Kernel/kpi/kauth.h"

namespace com_Quovane_iokit_av_global {
// Listener calls in progress, of both kinds.
extern volatile int32_t listenerInvocations;
}  // namespace com_Quovane_iokit_av_global

// The two callbacks are static because kauth calls a listener as a plain function. They have no
// this pointer, so state must reach them through idata or a global.
class com_Quovane_iokit_av : public kpi::IOService {
 public:
  bool start(kpi::IOService* provider) override;

  static int vnode_authorize_callback(kpi::kauth_cred_t cred, void* idata, kpi::kauth_action_t action,
                                      uintptr_t arg0, uintptr_t arg1, uintptr_t arg2, uintptr_t arg3);
  static int fileop_authorize_callback(kpi::kauth_cred_t cred, void* idata, kpi::kauth_action_t action,
                                       uintptr_t arg0, uintptr_t arg1, uintptr_t arg2, uintptr_t arg3);
};

class com_Quovane_iokit_av_UserClient : public kpi::IOUserClient {
 public:
  com_Quovane_iokit_av_UserClient();
  ~com_Quovane_iokit_av_UserClient() override;

  bool start(kpi::IOService* provider) override;
  void stop(kpi::IOService* provider) override;
  bool terminate(kpi::IOOptionBits options = 0) override;
  bool initWithTask(kpi::task_t owning_task, void* security_id, uint32_t type) override;
  kpi::IOReturn clientClose() override;
  kpi::IOReturn clientDied() override;
  kpi::IOReturn registerNotificationPort(kpi::mach_port_t port, uint32_t type, uint32_t ref_con) override;
  kpi::IOReturn clientMemoryForType(uint32_t type, kpi::IOOptionBits* options,
                                    kpi::IOMemoryDescriptor** memory) override;
  const kpi::IOExternalMethodDispatch* getTargetAndMethodForIndex(kpi::IOService** target, uint32_t index) override;

  // For kCmdOpen, arg2 is the option word, whose low 16 bits hold the client's protocol version.
  // For example, 0x20030 means version 48 with kOptionFileIdCache set.
  kpi::IOReturn cmdUserClient_Base(int32_t command, int32_t arg1, int32_t arg2);
  kpi::IOReturn openUserClient(int32_t pid, uint32_t options);
  kpi::IOReturn closeUserClient(bool final_close);
  kpi::IOReturn ProcessIntOption(int32_t sub_code, int32_t value);
  kpi::IOReturn cmdScanResult(const void* data, uint32_t size);
  kpi::IOReturn cmdStrUserClient(const void* data, uint32_t size);

  // The wait: queue the request and sleep until its verdict or the time-out.
  bool AllowAccess(VnodeWatcherDataInternal* record, uint32_t entry_length);
  bool QueueInsert(VnodeWatcherDataInternal* record, uint32_t entry_length);

  // Filters of the decision path: true = skip.
  bool SkipVnodeAction(kpi::kauth_action_t action, int64_t vnode_type, uint64_t* flags);
  // The flags are passed by pointer, so a filter can change the request's flags as well as answer
  // whether to skip.
  bool SkipPID(int32_t pid, uint64_t* flags);
  bool SkipVNodeAttr(kpi::vnode_t vp, kpi::vfs_context_t ctx, VnodeWatcherDataInternal* record, uint32_t* verdict);
  bool SkipAndSetFileOp_Prot(int kind, uintptr_t arg0, uintptr_t arg1, uintptr_t arg2,
                             VnodeWatcherDataInternal* record, kpi::vnode_t* vp_out, const char** path_out);
  // A writer that is not asked about still makes the cached verdict of the
  // file it writes stale.
  void InvalidateCachedVerdict(kpi::vnode_t vp, kpi::vfs_context_t ctx);

  // Each call is a separate atomic load. Code that needs several bits to agree should load the
  // word once and test that copy.
  uint32_t OptionWord() const { return option_word_.load(); }
  // The relaxed load gives an untorn count but orders no other memory, so the count must not be
  // used to conclude that other data is ready.
  int32_t RequestCounter() const { return __atomic_load_n(&request_counter_, __ATOMIC_RELAXED); }
  com_Quovane_settings::Settings& GetSettings() { return settings_; }
  com_Quovane_settings::PidExclusionsImpl& Exclusions() { return exclusions_; }
  com_Quovane_iokit_av_cache::Scanning& InFlight() { return scanning_; }

  static kpi::IOUserClient* Create();

 private:
  bool startKauth();
  // Removing a kauth listener does not wait for callbacks that are already running. Whatever those
  // callbacks use must stay alive until listenerInvocations has dropped to zero.
  void stopKauth();
  bool ThreadClose();
  // A static thread entry has no object of its own, so anything it works on has to come through
  // parameter and outlive the thread.
  static void CloseTask(void* parameter, int wait_result);
  // Control codes travel in the same queue as request records, and the reader tells them apart by
  // length. A control entry has 1 to 64 bytes, while the shortest record has 65.
  void QueueControl(uint8_t code);
  void TearDownQueue();

  // One entry for each of the selectors 667 to 672. A selector must have 667 subtracted and be
  // range-checked before it can index the table, so 671 becomes index 4.
  static const kpi::IOExternalMethodDispatch sMethods[6];

  kpi::IOService* provider_ = nullptr;
  // IODataQueue does not serialise its producers, so concurrent listener threads must not enqueue
  // without a common lock.
  kpi::IODataQueue* queue_ = nullptr;
  kpi::IOMemoryDescriptor* queue_memory_ = nullptr;
  kpi::kauth_listener_t vnode_listener_ = nullptr;
  kpi::kauth_listener_t fileop_listener_ = nullptr;
  volatile int32_t request_counter_ = 0;
  // A plain integer, so concurrent increments need a lock around them.
  uint32_t sequence_counter_ = 0;
  std::atomic<uint32_t> option_word_{0};
  kpi::IOLock* queue_lock_ = nullptr;
  kpi::IOLock* open_close_lock_ = nullptr;
  volatile int32_t pending_close_threads_ = 0;
  com_Quovane_settings::Settings settings_;
  com_Quovane_settings::PidExclusionsImpl exclusions_;
  com_Quovane_iokit_av_cache::Scanning scanning_;
  uint32_t consecutive_timeouts_ = 0;
  uint32_t max_consecutive_timeouts_ = 0;
  kpi::IOLock* stats_lock_ = nullptr;
  com_Quovane_iokit_av_helper::ClockValidations validations_;
};

// What the driver's property list says.
const kpi::KextPersonality& IOKitQXAvPersonality();

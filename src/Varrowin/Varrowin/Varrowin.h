// The provider behind an interface handle: three EndpointSecurity clients
// (file, process, function events), the message pipeline that settles what
// it can on the delivery threads and hands the rest to the worker pool, the
// host's verdict and critical callbacks, and every cache, table and monitor
// they use.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "include/mac_utils/FSInfo.h"
#include "include/mac_utils/callback_helper.h"
#include "src/Varrowin/Varrowin/CachingOptions.h"
#include "src/Varrowin/Varrowin/DeadlineMonitor.h"
#include "src/Varrowin/Varrowin/EktUm.h"
#include "src/Varrowin/Varrowin/EndpointSecurityFileInfo.h"
#include "src/Varrowin/Varrowin/MissedSeqEvents.h"
#include "src/Varrowin/Varrowin/Poolthread.h"
#include "src/Varrowin/common/EndpointSecurityExceptions.h"
#include "src/Varrowin/common/EndpointSecurityProcInfo.h"
#include "src/Varrowin/platform/EndpointSecurity.h"

constexpr uint32_t kNotSupported = 100;

// The pipeline's record of one message.
struct EsEventEx {
  es_message_t* message = nullptr;
  es_client_t* client = nullptr;
  bool still_tracked = false;
  uint32_t open_flags = 0;
  bool answer_with_flags = false;
  std::string exe_path;
  std::string args;
  FileUnique file;
  bool file_known = false;
  uint32_t verdict = 0;
  bool cacheable = false;
  ProcInfoMetadata md;
  bool first_excepted = false;
  bool second_excepted = false;
  // An exec of a system program started by launchd, allowed while its
  // record was built: nobody answers it again.
  bool answered_early = false;
};

// Event id and permission form to platform event type (100: not supported).
uint32_t EktUmEventToEndpointSecurityEvent(int32_t id, bool auth);
// Platform event type to event id, or 100 when no record exists for it.
uint32_t EndpointSecurityEventToEktUmEvent(uint32_t type);
// Size of the record of an event id, 0 when none exists.
size_t EktUmEventSize(uint32_t id);
// Record file type of a mode.
uint32_t EktUmFileType(uint32_t mode);
// Flags word and mask of the exception-kind values.
void ProcexceptFlags(uint32_t um_flags, uint64_t* value, uint64_t* mask);
void FileexceptFlags(uint32_t node_type, uint64_t* value, uint64_t* mask);

// The deadline critical record for an event the monitor answered.
EktUmDeadlineCriticalEvt BuildDeadlineCritical(const EktUmEvent& event, uint64_t deadline_span, uint64_t budget_ms);

class EndpointSecurityUm {
 public:
  enum ClientKind { kFileClient = 0, kProcClient = 1, kFuncClient = 2, kNoClient = 3 };
  static ClientKind ClientKindOf(uint32_t type);

  EndpointSecurityUm();
  ~EndpointSecurityUm();
  EndpointSecurityUm(const EndpointSecurityUm&) = delete;
  EndpointSecurityUm& operator=(const EndpointSecurityUm&) = delete;

  int32_t Init(uint32_t workers, int32_t mode, int32_t verdict_cache_kind, int32_t exception_cache_kind);
  void Uninit();
  int32_t SetEvent(int32_t id, int32_t auth, int32_t enable);
  int32_t ProcexceptToggle(bool on);
  int32_t ProcexceptUpdate(const int32_t* pids, const uint32_t* flags, uint32_t count);
  int32_t ProcexceptUpdate(const char* const* paths, const uint32_t* flags, uint32_t count);
  int32_t ProcexceptRemoveAllPaths();
  int32_t FileexceptToggle(bool on);
  int32_t FileexceptUpdate(const char* const* paths, const uint32_t* node_types, uint32_t count);
  int32_t SetOpt(int32_t option, void* value);
  int32_t GetNumRTWorkers();
  int32_t RegisterCallback(fp_event_callback_fn fn, void* context);
  int32_t UnregisterCallback(fp_event_callback_fn fn);
  int32_t RegisterCriticalChannelCallback(fp_critical_event_callback_fn fn, void* context);
  int32_t UnregisterCriticalChannelCallback(fp_critical_event_callback_fn fn);

  // For tests.
  es_client_t* Client(ClientKind kind) const { return clients_[kind]; }
  const std::vector<uint32_t>& DefaultEvents() const { return default_events_; }
  bool EventOn(uint32_t type) const { return type < 100 && switches_[type].load(); }
  VerdictCache* Verdicts() { return verdict_cache_.get(); }
  EndpointSecurityProcInfo& ProcInfo() { return proc_info_; }
  EndpointSecurityFileInfo& FileInfo() { return file_info_; }
  EndpointSecurityExceptions& Exceptions() { return exceptions_; }
  MissedSeqEvents& MissedSeq() { return missed_; }

  // The pipeline's steps, reachable for tests.
  void _es_callback(es_client_t* client, const es_message_t* message);
  bool _sanity_check(const es_message_t* message);
  bool _event_excepted(EsEventEx& ev);
  // A zeroed record of the message's event id, filled; nullptr when none.
  std::unique_ptr<EktUmEvent> _CreateUmEvent(EsEventEx& ev);

 private:
  int32_t _initProvider(int32_t mode);
  void _OnEvent(EsEventEx& ev);
  void _consumeEvent(es_client_t* client, EsEventEx& ev);
  void _sendVerdict(es_client_t* client, EsEventEx& ev);
  void _sendVerdictWithFlags(es_client_t* client, EsEventEx& ev);
  void _triggerCriticalCallbacks(const EventMonitorData& monitor, const EktUmEvent& event);
  void AnswerAllow(es_client_t* client, const es_message_t* m, bool cache);
  void AnswerDeny(es_client_t* client, const es_message_t* m);
  bool Identity(const es_file_t* file, FileUnique* out);
  bool KnowFile(EsEventEx& ev, const es_file_t* file);
  es_client_t* getProviderClientForEvent(uint32_t type) const;

  std::array<es_client_t*, 3> clients_{};
  CallbackHelper<fp_event_callback_fn> verdict_callbacks_;
  CallbackHelper<fp_critical_event_callback_fn> critical_callbacks_;
  std::unordered_map<es_client_t*, std::array<uint64_t, 100>> seq_stats_;
  std::unique_ptr<Poolthread> pool_;
  EndpointSecurityExceptions exceptions_;
  EndpointSecurityProcInfo proc_info_;
  EndpointSecurityFileInfo file_info_;
  std::unique_ptr<VerdictCache> verdict_cache_;
  std::unique_ptr<ExceptionCache> file_exception_cache_;
  std::unique_ptr<ExceptionCache> proc_exception_cache_;
  DeadlineMonitor deadline_monitor_;
  std::unique_ptr<FSInfo> fs_info_;
  MissedSeqEvents missed_;
  std::array<std::atomic<bool>, 100> switches_{};
  std::vector<uint32_t> default_events_;
  int own_pid_;
  // Guards submissions to the pool against its teardown.
  std::shared_mutex intake_mu_;
  bool accepting_ = false;
  std::atomic<bool> draining_{false};
};

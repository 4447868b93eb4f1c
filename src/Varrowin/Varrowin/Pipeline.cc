// The path of one message: statistics, sanity check, bookkeeping and the
// exception decision on the delivery thread; record, callbacks and answer on
// a pool worker, racing the deadline monitor.
#include <sys/stat.h>

#include <cstring>
#include <mutex>

#include "src/Varrowin/Varrowin/Trace.h"
#include "src/Varrowin/Varrowin/Varrowin.h"

namespace {

// A truncated path may name a different file, so it is refused just like a missing one.
bool Whole(const es_file_t* f) { return f != nullptr && !f->path_truncated && f->path.data != nullptr; }

}  // namespace

// Notification messages take no answer and return at once. An open must be answered with the flags
// it may use, other events with allow or deny. Uncached, an open is granted just the flags it
// asked for; cached, it is granted every bit, because the stored answer may serve later opens that
// ask for other flags.
void EndpointSecurityUm::AnswerAllow(es_client_t* client, const es_message_t* m, bool cache) {
  if (m == nullptr || m->action_type != ES_ACTION_TYPE_AUTH) return;
  if (m->event_type == ES_EVENT_TYPE_AUTH_OPEN) {
    es_respond_flags_result(client, m, cache ? 0xFFFFFFFFu : static_cast<uint32_t>(m->event.open.fflag), cache);
  } else {
    es_respond_auth_result(client, m, ES_AUTH_RESULT_ALLOW, cache);
  }
}

// For an open, granting zero flags is the denial. The answer is not cached, so a repeat of the
// operation is judged afresh.
void EndpointSecurityUm::AnswerDeny(es_client_t* client, const es_message_t* m) {
  if (m == nullptr || m->action_type != ES_ACTION_TYPE_AUTH) return;
  if (m->event_type == ES_EVENT_TYPE_AUTH_OPEN) {
    es_respond_flags_result(client, m, 0, false);
  } else {
    es_respond_auth_result(client, m, ES_AUTH_RESULT_DENY, false);
  }
}

// A file is identified by its volume's UUID plus the inode number, since an inode alone is unique
// only within one volume. out is written only on success.
bool EndpointSecurityUm::Identity(const es_file_t* file, FileUnique* out) {
  if (file == nullptr || !fs_info_) return false;
  uint64_t low = 0, high = 0;
  if (!fs_info_->GetFSUUID(file->stat.st_dev, &low, &high)) return false;
  *out = FileUnique{low, high, file->stat.st_ino};
  return true;
}

// Only a success is remembered; a failed lookup is tried again on the next call. Once an identity
// is known the file argument is ignored, so an event keeps the first file it was given.
bool EndpointSecurityUm::KnowFile(EsEventEx& ev, const es_file_t* file) {
  if (ev.file_known) return true;
  ev.file_known = Identity(file, &ev.file);
  return ev.file_known;
}

// The order matters: _sanity_check must pass before _OnEvent, which follows the process and event
// pointers without testing them, and _OnEvent fills ev before _event_excepted looks at it. A
// message that is not handed to the pool is answered here before returning; for notifications the
// answer helpers do nothing.
void EndpointSecurityUm::_es_callback(es_client_t* client, const es_message_t* message) {
  EsEventEx ev;
  ev.message = const_cast<es_message_t*>(message);
  ev.client = client;
  if (message != nullptr && message->event_type < 100) {
    auto it = seq_stats_.find(client);
    if (it != seq_stats_.end()) {
      uint64_t& last = it->second[message->event_type];
      // Numbers are tracked per client and event type, and 0 means none has been seen yet. With
      // last at 10 and 14 arriving, 14 - 10 - 1 = 3 messages are posted as missed.
      if (last != 0 && message->seq_num != last + 1) {
        missed_.post(message->event_type, static_cast<uint32_t>(message->seq_num - last - 1));
      }
      last = message->seq_num;
    }
  }
  if (!_sanity_check(message)) {
    EKT_TRACE("Will deny event %p", static_cast<const void*>(message));
    AnswerDeny(client, message);
    return;
  }
  _OnEvent(ev);
  if (_event_excepted(ev)) {
    // An exception verdict of 3 denies; other values allow, and only 2 lets the system cache the
    // answer.
    if (ev.verdict == 3) {
      EKT_TRACE("Will deny event %p", static_cast<const void*>(message));
      AnswerDeny(client, message);
    } else {
      EKT_TRACE("Will allow event %p", static_cast<const void*>(message));
      AnswerAllow(client, message, ev.verdict == 2);
    }
    return;
  }
  if (message->event_type < 100 && switches_[message->event_type]) {
    // Held in shared mode across both the test and the enqueue, so a thread that holds the mutex
    // exclusively cannot change accepting_ between the two.
    std::shared_lock<std::shared_mutex> l(intake_mu_);
    if (accepting_ && pool_) {
      // The system's message is valid only during this callback, while the worker runs later, so
      // it gets its own copy. _consumeEvent releases that copy.
      es_message_t* copy = es_copy_message(message);
      if (copy == nullptr) {
        EKT_TRACE("Failed to allocate new event");
        AnswerAllow(client, message, false);
        return;
      }
      ev.message = copy;
      // ev is captured by value because this frame is gone when the worker runs; mutable lets
      // _consumeEvent modify the captured copy.
      pool_->_Add_Impl(-1, false, [this, client, ev]() mutable { _consumeEvent(client, ev); });
      return;
    }
  }
  EKT_TRACE("Will allow event %p", static_cast<const void*>(message));
  AnswerAllow(client, message, false);
}

// Checks the pointers and paths that later steps rely on, for the union member that matches the
// event type. A false result makes _es_callback deny an authorization request, and drops a
// notification before it reaches the process and file tracking.
bool EndpointSecurityUm::_sanity_check(const es_message_t* m) {
  EKT_TRACE("[INFO] Sanity check event %p", static_cast<const void*>(m));
  if (m == nullptr) {
    EKT_TRACE("[INFO] Event is null");
    return false;
  }
  if (m->process == nullptr) {
    EKT_TRACE("[INFO] Process is null");
    return false;
  }
  const es_events_t& e = m->event;
  int t = static_cast<int>(m->event_type);
  switch (m->event_type) {
    case ES_EVENT_TYPE_AUTH_EXEC:
    case ES_EVENT_TYPE_NOTIFY_EXEC:
      if (e.exec.target == nullptr || e.exec.target->executable == nullptr) {
        EKT_TRACE("[INFO] Event type %d null target or executable", t);
        return false;
      }
      return true;
    case ES_EVENT_TYPE_AUTH_OPEN:
    case ES_EVENT_TYPE_NOTIFY_OPEN:
      if (!Whole(e.open.file)) {
        EKT_TRACE("[INFO] Event type %d Null file pointer or path truncated", t);
        return false;
      }
      return true;
    case ES_EVENT_TYPE_AUTH_MOUNT:
    case ES_EVENT_TYPE_NOTIFY_MOUNT:
    case ES_EVENT_TYPE_NOTIFY_UNMOUNT:
      // Unmount is read through the mount member; both event structures begin with the statfs
      // pointer.
      if (e.mount.statfs == nullptr) {
        EKT_TRACE("[INFO] Event type %d null statfs", t);
        return false;
      }
      return true;
    case ES_EVENT_TYPE_AUTH_RENAME:
    case ES_EVENT_TYPE_NOTIFY_RENAME: {
      // A destination type other than the two below leaves ok true, so only the source then
      // decides.
      bool ok = true;
      if (e.rename.destination_type == ES_DESTINATION_TYPE_EXISTING_FILE) {
        ok = Whole(e.rename.destination.existing_file);
      } else if (e.rename.destination_type == ES_DESTINATION_TYPE_NEW_PATH) {
        // For a new path only the directory is checked, as the destination file does not exist
        // yet.
        ok = Whole(e.rename.destination.new_path.dir);
      }
      if (!ok || !Whole(e.rename.source)) {
        EKT_TRACE("[INFO] Event type %d Null file pointer or path truncated", t);
        return false;
      }
      return true;
    }
    case ES_EVENT_TYPE_AUTH_SIGNAL:
    case ES_EVENT_TYPE_NOTIFY_SIGNAL:
    case ES_EVENT_TYPE_NOTIFY_GET_TASK:
    case ES_EVENT_TYPE_AUTH_GET_TASK: {
      // The two event kinds keep their target in different union members, so the type must pick
      // which one is read.
      es_process_t* target = m->event_type == ES_EVENT_TYPE_AUTH_SIGNAL || m->event_type == ES_EVENT_TYPE_NOTIFY_SIGNAL
                                 ? e.signal.target
                                 : e.get_task.target;
      if (target == nullptr) {
        EKT_TRACE("[INFO] Event type %d null target", t);
        return false;
      }
      return true;
    }
    case ES_EVENT_TYPE_AUTH_UNLINK:
    case ES_EVENT_TYPE_NOTIFY_UNLINK:
      if (!Whole(e.unlink.parent_dir) || !Whole(e.unlink.target)) {
        EKT_TRACE("[INFO] EventType %d Null file pointer or path truncated", t);
        return false;
      }
      return true;
    case ES_EVENT_TYPE_NOTIFY_FORK:
      if (e.fork.child == nullptr) {
        EKT_TRACE("[INFO] Event type %d null child", t);
        return false;
      }
      return true;
    case ES_EVENT_TYPE_NOTIFY_CLOSE:
      if (!Whole(e.close.target)) {
        EKT_TRACE("[INFO] Event type %d Null file pointer or path truncated", t);
        return false;
      }
      return true;
    case ES_EVENT_TYPE_NOTIFY_CREATE:
    case ES_EVENT_TYPE_AUTH_CREATE: {
      // Same scheme as rename, without a source: an existing file or the parent directory of a new
      // one must have a whole path.
      bool ok = true;
      if (e.create.destination_type == ES_DESTINATION_TYPE_EXISTING_FILE) {
        ok = Whole(e.create.destination.existing_file);
      } else if (e.create.destination_type == ES_DESTINATION_TYPE_NEW_PATH) {
        ok = Whole(e.create.destination.new_path.dir);
      }
      if (!ok) {
        EKT_TRACE("[INFO] EventType %d Null file pointer or path truncated", t);
        return false;
      }
      return true;
    }
    case ES_EVENT_TYPE_NOTIFY_EXCHANGEDATA:
    case ES_EVENT_TYPE_AUTH_EXCHANGEDATA:
      if (!Whole(e.exchangedata.file1) || !Whole(e.exchangedata.file2)) {
        EKT_TRACE("[INFO] Event type %d Null file pointer or path truncated", t);
        return false;
      }
      return true;
    case ES_EVENT_TYPE_NOTIFY_LINK:
    case ES_EVENT_TYPE_AUTH_LINK:
      if (!Whole(e.link.source) || !Whole(e.link.target_dir)) {
        EKT_TRACE("[INFO] Event type %d Null file pointer or path truncated", t);
        return false;
      }
      return true;
    case ES_EVENT_TYPE_NOTIFY_SETEXTATTR:
    case ES_EVENT_TYPE_AUTH_SETEXTATTR:
    case ES_EVENT_TYPE_NOTIFY_SETMODE:
    case ES_EVENT_TYPE_AUTH_SETMODE:
    case ES_EVENT_TYPE_NOTIFY_SETOWNER:
    case ES_EVENT_TYPE_AUTH_SETOWNER:
    case ES_EVENT_TYPE_NOTIFY_WRITE: {
      // Each of these events has its own union member; the final else serves both setowner types.
      const es_file_t* target = nullptr;
      if (m->event_type == ES_EVENT_TYPE_NOTIFY_SETEXTATTR || m->event_type == ES_EVENT_TYPE_AUTH_SETEXTATTR) {
        target = e.setextattr.target;
      } else if (m->event_type == ES_EVENT_TYPE_NOTIFY_SETMODE || m->event_type == ES_EVENT_TYPE_AUTH_SETMODE) {
        target = e.setmode.target;
      } else if (m->event_type == ES_EVENT_TYPE_NOTIFY_WRITE) {
        target = e.write.target;
      } else {
        target = e.setowner.target;
      }
      if (!Whole(target)) {
        EKT_TRACE("[INFO] Event type %d Null file pointer or path truncated", t);
        return false;
      }
      return true;
    }
    case ES_EVENT_TYPE_AUTH_CLONE:
    case ES_EVENT_TYPE_NOTIFY_CLONE:
      if (!Whole(e.clone.source) || !Whole(e.clone.target_dir)) {
        EKT_TRACE("[INFO] Event type %d Null file pointer or path truncated", t);
        return false;
      }
      return true;
    // Types without a case of their own pass once the message and its process are known to be
    // non-null.
    default:
      return true;
  }
}

// Keeps the per-process and per-file tables in step with process life and copies what is known of
// the process into ev.md. It runs on the delivery thread, before the exception decision, so even
// events that are not queued update the tables.
void EndpointSecurityUm::_OnEvent(EsEventEx& ev) {
  const es_message_t* m = ev.message;
  int pid = audit_token_to_pid(m->process->audit_token);
  // Done ahead of the switch, so the flags are set before the branches below query or update the
  // same pid.
  if (pid == 0 || m->process->is_es_client) proc_info_.SetExceptFlags(pid, 0xFFFFFFFF, 0xF);
  switch (m->event_type) {
    case ES_EVENT_TYPE_AUTH_EXEC: {
      file_info_.OnExec(pid);
      uint64_t bits = 0;
      const es_file_t* exe = m->event.exec.target->executable;
      // A failed lookup resets bits to 0, so OnExec does not receive a partly written value.
      if (!exceptions_.FindProcPath(exe == nullptr ? nullptr : exe->path.data, &bits)) bits = 0;
      proc_info_.OnExec(pid, m->process->original_ppid, bits, &ev.md);
      break;
    }
    case ES_EVENT_TYPE_NOTIFY_FORK: {
      int child = audit_token_to_pid(m->event.fork.child->audit_token);
      file_info_.OnFork(child, pid);
      proc_info_.OnFork(child, pid, &ev.md);
      break;
    }
    case ES_EVENT_TYPE_NOTIFY_CLOSE:
      // Only a close after modification matters here. For an unmodified file, or one whose
      // identity cannot be found, ev.md is left as it was.
      if (m->event.close.modified) {
        if (!KnowFile(ev, m->event.close.target)) break;
        file_info_.OnClose(pid, ev.file, &ev.still_tracked);
        proc_info_.GetInfo(pid, &ev.md);
      }
      break;
    case ES_EVENT_TYPE_NOTIFY_EXIT:
      file_info_.OnExit(pid);
      proc_info_.OnExit(pid, &ev.md);
      break;
    default:
      proc_info_.GetInfo(pid, &ev.md);
      break;
  }
}

// Runs on a pool worker and owns the message copy. Past the null check, each way out frees the
// copy once, after its last use. The verdict callbacks see notifications as well, but their result
// counts only for requests that still await an answer.
void EndpointSecurityUm::_consumeEvent(es_client_t* client, EsEventEx& ev) {
  if (client == nullptr || ev.message == nullptr) return;
  es_message_t* m = ev.message;
  bool auth = m->action_type == ES_ACTION_TYPE_AUTH;
  if (draining_) {
    // Shutting down: the host no longer judges; the system still needs an
    // answer.
    AnswerAllow(client, m, false);
    es_free_message(m);
    return;
  }
  // Without a record there is nothing for the callbacks to judge, so the request is allowed rather
  // than left waiting.
  std::unique_ptr<EktUmEvent> record = _CreateUmEvent(ev);
  if (!record) {
    EKT_TRACE("Could not allocate memory");
    AnswerAllow(client, m, false);
    es_free_message(m);
    return;
  }
  // An event already answered is treated like a notification from here on: the callbacks still see
  // it, but no monitor is set and no second answer is sent.
  if (ev.answered_early) auth = false;
  std::unique_ptr<EventMonitorData> monitor;
  if (auth) {
    // Registered before the callbacks run, so the time they take counts against the deadline. The
    // monitor is owned by this frame while deadline_monitor_ gets a raw pointer, so it must be
    // removed before the function returns.
    monitor = std::make_unique<EventMonitorData>(client, m);
    deadline_monitor_.Add(monitor.get());
  }
  int32_t verdict = 0;
  verdict_callbacks_.CallAll([&](fp_event_callback_fn fn, void* ctx) {
    auto v = static_cast<int32_t>(fn(record.get(), ctx));
    // The highest value wins: callbacks returning 0, 3 and 1 give 3. With no callbacks, or only
    // negative results, the verdict stays 0, a plain allow.
    if (v > verdict) verdict = v;
    return true;
  });
  if (!auth) {
    es_free_message(m);
    return;
  }
  // Removal comes before responded is read, because that flag decides who answers.
  deadline_monitor_.Remove(monitor.get());
  EKT_TRACE("Removed from monitoring %p", static_cast<void*>(m));
  // If the timer has answered, the verdict is discarded and the late event is reported on the
  // critical channel instead.
  if (monitor->responded) {
    EKT_TRACE("Timer responded to %p", static_cast<void*>(m));
    _triggerCriticalCallbacks(*monitor, *record);
  } else {
    EKT_TRACE("Sending verdict %d for %p", verdict, static_cast<void*>(m));
    ev.verdict = static_cast<uint32_t>(verdict);
    if (ev.answer_with_flags) {
      _sendVerdictWithFlags(client, ev);
    } else {
      _sendVerdict(client, ev);
    }
  }
  es_free_message(m);
}

// Verdicts 0 and 1 allow and deny once; 2 and 3 allow and deny with an answer the system may
// cache. A failed response is traced but not retried.
void EndpointSecurityUm::_sendVerdict(es_client_t* client, EsEventEx& ev) {
  bool cache = false;
  // The system is told to cache only if the event is cacheable, the verdict is 2 or 3, and
  // verdict_cache_ exists and returns true from OnUpdate.
  if (ev.cacheable && (ev.verdict == 2 || ev.verdict == 3) && verdict_cache_) {
    cache = verdict_cache_->OnUpdate(ev.file, ev.verdict == 2);
  }
  es_respond_result_t r;
  switch (ev.verdict) {
    case 0: r = es_respond_auth_result(client, ev.message, ES_AUTH_RESULT_ALLOW, false); break;
    case 1: r = es_respond_auth_result(client, ev.message, ES_AUTH_RESULT_DENY, false); break;
    case 2: r = es_respond_auth_result(client, ev.message, ES_AUTH_RESULT_ALLOW, cache); break;
    case 3: r = es_respond_auth_result(client, ev.message, ES_AUTH_RESULT_DENY, cache); break;
    default:
      // Left unanswered the system would kill the host at the deadline.
      EKT_TRACE("[ERROR] Unknown verdict");
      r = es_respond_auth_result(client, ev.message, ES_AUTH_RESULT_ALLOW, false);
      break;
  }
  if (r == ES_RESPOND_RESULT_SUCCESS) return;
  if (r == ES_RESPOND_RESULT_ERR_EVENT_TYPE) {
    EKT_TRACE(
        "[ERROR] Event type error. Should respond with es_respond_flags function or event is notification only");
  } else {
    EKT_TRACE("[ERROR] Error %d while sending response", static_cast<int>(r));
  }
}

// The counterpart of _sendVerdict for requests answered with flags: 0 grants ev.open_flags, 2
// grants every bit, and 1 and 3 grant none. An unknown verdict is treated as 0.
void EndpointSecurityUm::_sendVerdictWithFlags(es_client_t* client, EsEventEx& ev) {
  bool cache = false;
  if (verdict_cache_) {
    if (ev.cacheable && (ev.verdict == 2 || ev.verdict == 3)) {
      // A verdict of 3 goes to the cache even when the event is not cacheable, whereas a 2 does
      // not.
      cache = verdict_cache_->OnUpdate(ev.file, ev.verdict == 2);
    } else if (!ev.cacheable && ev.verdict == 3) {
      cache = verdict_cache_->OnUpdate(ev.file, false);
    }
  }
  es_respond_result_t r;
  switch (ev.verdict) {
    case 0: r = es_respond_flags_result(client, ev.message, ev.open_flags, false); break;
    case 1: r = es_respond_flags_result(client, ev.message, 0, false); break;
    // Every bit is granted because a cached answer can also serve later opens that ask for other
    // flags.
    case 2: r = es_respond_flags_result(client, ev.message, 0xFFFFFFFF, cache); break;
    case 3: r = es_respond_flags_result(client, ev.message, 0, cache); break;
    default:
      EKT_TRACE("[ERROR] Unknown verdict");
      r = es_respond_flags_result(client, ev.message, ev.open_flags, false);
      break;
  }
  if (r == ES_RESPOND_RESULT_SUCCESS) return;
  if (r == ES_RESPOND_RESULT_ERR_EVENT_TYPE) {
    EKT_TRACE(
        "[ERROR] Event type error. Should respond with es_respond_auth_result function or event is notification "
        "only");
  } else {
    EKT_TRACE("[ERROR] Error %d while sending response", static_cast<int>(r));
  }
}

// Builds the late-answer report from the event record. The structure is zeroed first, so fields
// that do not apply to an event id stay zero or null. Path pointers are copied, not the text
// behind them, so the result must not outlive the event.
EktUmDeadlineCriticalEvt BuildDeadlineCritical(const EktUmEvent& event, uint64_t deadline_span, uint64_t budget_ms) {
  EktUmDeadlineCriticalEvt c;
  memset(&c, 0, sizeof(c));
  c.kind = 1;
  uint32_t id = event.hdr.event_id;
  c.event_id = id;
  const auto* raw = reinterpret_cast<const uint8_t*>(&event);
  // Reads a pointer at a byte offset; memcpy avoids aliasing and alignment trouble. The offsets
  // used below follow the layout of EktUmEvent with 8-byte pointers, so a change to that structure
  // must be carried over here.
  auto word = [&](size_t off) {
    const char* p;
    memcpy(&p, raw + off, sizeof(p));
    return p;
  };
  switch (id) {
    // For these ids the process block is copied whole, starting 8 bytes into the record.
    case 0: case 1: case 2: case 3: case 4: case 7: case 8: case 9: case 11: case 13: case 14: case 15: case 19:
      memcpy(c.process, raw + 8, sizeof(c.process));
      break;
    default:
      break;
  }
  if (id == 13 || id == 14) {
    c.target_pid = event.u.signal.pid;
    c.target_ppid = event.u.signal.ppid;
    c.target_path = event.u.signal.path;
    c.target_inode = event.u.signal.inode;
    c.target_device = event.u.signal.device;
  }
  switch (id) {
    // These ids carry at least two path pointers, in adjacent 8-byte slots.
    case 0: case 1: case 2: case 3: case 4: case 7: case 8: case 9: case 15:
      c.path1 = word(56);
      c.path2 = word(64);
      break;
    default:
      break;
  }
  // A subset of the ids above, with two more paths: id 3 fills path1 to path4, while id 0 stops at
  // path2.
  if (id == 3 || id == 4 || id == 7 || id == 9) {
    c.path3 = word(72);
    c.path4 = word(80);
  }
  if (id == 1) c.fflag = event.u.open.fflag;
  c.deadline_span = deadline_span;
  c.budget_ms = budget_ms;
  return c;
}

// Must run before the message is freed, since it reads the deadline and mach_time from it. Their
// difference is in mach time units, whereas the budget is in milliseconds. The report lives on
// this stack frame, so a callback that wants to keep it must copy it.
void EndpointSecurityUm::_triggerCriticalCallbacks(const EventMonitorData& monitor, const EktUmEvent& event) {
  EktUmDeadlineCriticalEvt c = BuildDeadlineCritical(event, monitor.message->deadline - monitor.message->mach_time,
                                                     monitor.fire_ms - monitor.start_ms);
  critical_callbacks_.CallAll([&](fp_critical_event_callback_fn fn, void* ctx) {
    fn(reinterpret_cast<const EktUmCriticalEvent*>(&c), ctx);
    return true;
  });
}

/*
 * Builds messages from plain specs, turning their values into the pointer-linked structs that
 * handlers read. Each helper stores its object in the Message and returns a pointer to it, which
 * the caller then places in the matching event member. All those pointers stay valid as long as
 * the Message lives.
 */
#include "src/Varrowin/platform/es_message.h"

#include <cstring>

#include "src/Varrowin/platform/mach_time.h"

namespace tavro::es {

Message::Message(es_event_type_t type, es_action_type_t action, const ProcessSpec& process) {
  msg_.version = 4;
  msg_.event_type = type;
  msg_.action_type = action;
  msg_.mach_time = mach_absolute_time();
  // Taken from the same clock reading as mach_time, so the two differ by exactly the default
  // allowance. NOTIFY messages get 0, as no answer is due.
  msg_.deadline = action == ES_ACTION_TYPE_AUTH ? msg_.mach_time + 10'000'000'000ull : 0;
  msg_.process = Process(process);
}

// A deque does not move its elements on push_back, so pointers given out earlier stay valid. A
// vector could reallocate and move short strings together with their inline characters.
es_string_token_t Message::Str(const std::string& s) {
  strings_.push_back(s);
  return es_string_token_t{strings_.back().size(), strings_.back().c_str()};
}

es_file_t* Message::File(const FileSpec& f) {
  es_file_t file{};
  file.path = Str(f.path);
  file.path_truncated = f.truncated;
  file.stat.st_dev = f.dev;
  file.stat.st_mode = f.mode;
  file.stat.st_ino = f.inode;
  file.stat.st_size = f.size;
  files_.push_back(file);
  return &files_.back();
}

// Slots 6 and 7 of the token stay 0 because the spec has no values for them.
es_process_t* Message::Process(const ProcessSpec& p) {
  es_process_t proc{};
  proc.audit_token.val[0] = p.auid;
  proc.audit_token.val[1] = p.euid;
  proc.audit_token.val[2] = p.egid;
  proc.audit_token.val[3] = p.ruid;
  proc.audit_token.val[4] = p.rgid;
  proc.audit_token.val[5] = static_cast<uint32_t>(p.pid);
  proc.ppid = p.ppid;
  proc.original_ppid = p.original_ppid;
  proc.is_es_client = p.is_es_client;
  // The executable is stored as a regular file with mode 0755 and size 1.
  proc.executable = File(FileSpec{p.executable, 0100755, p.exe_inode, p.exe_dev, 1, p.exe_truncated});
  processes_.push_back(proc);
  return &processes_.back();
}

es_statfs_t* Message::Statfs(const std::string& type, const std::string& on, const std::string& from,
                             uint64_t fsid, uint32_t flags, uint32_t ftype) {
  es_statfs_t s{};
  // Copies at most size - 1 bytes into zeroed arrays, so an overlong name is cut but still
  // terminated.
  strncpy(s.f_fstypename, type.c_str(), sizeof(s.f_fstypename) - 1);
  strncpy(s.f_mntonname, on.c_str(), sizeof(s.f_mntonname) - 1);
  strncpy(s.f_mntfromname, from.c_str(), sizeof(s.f_mntfromname) - 1);
  s.f_fsid = fsid;
  s.f_flags = flags;
  s.f_type = ftype;
  statfs_.push_back(s);
  return &statfs_.back();
}

// The closing null is for readers that walk the list without a count; an empty args gives a list
// of just that null.
const char* const* Message::Args(const std::vector<std::string>& args) {
  std::vector<const char*> list;
  for (const auto& a : args) list.push_back(Str(a).data);
  list.push_back(nullptr);
  arg_lists_.push_back(std::move(list));
  return arg_lists_.back().data();
}

// Counts from the moment of this call, not from the message's mach_time.
void Message::SetDeadlineIn(uint64_t nanos) { msg_.deadline = mach_absolute_time() + nanos; }

std::unique_ptr<Message> MakeOpen(es_action_type_t action, const FileSpec& file, uint32_t fflag,
                                  const ProcessSpec& process) {
  auto m = std::make_unique<Message>(
      action == ES_ACTION_TYPE_AUTH ? ES_EVENT_TYPE_AUTH_OPEN : ES_EVENT_TYPE_NOTIFY_OPEN, action, process);
  m->msg().event.open.fflag = static_cast<int32_t>(fflag);
  m->msg().event.open.file = m->File(file);
  return m;
}

std::unique_ptr<Message> MakeExec(es_action_type_t action, const ProcessSpec& target,
                                  const std::vector<std::string>& args, const ProcessSpec& process) {
  auto m = std::make_unique<Message>(
      action == ES_ACTION_TYPE_AUTH ? ES_EVENT_TYPE_AUTH_EXEC : ES_EVENT_TYPE_NOTIFY_EXEC, action, process);
  // The target lives in the same Message as the acting process, so both share its lifetime.
  m->msg().event.exec.target = m->Process(target);
  m->msg().event.exec.args = m->Args(args);
  m->msg().event.exec.argc = static_cast<uint32_t>(args.size());
  return m;
}

}  // namespace tavro::es

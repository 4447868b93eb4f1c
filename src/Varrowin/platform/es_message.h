// Builder and owner of one EndpointSecurity message for the simulator: the
// files, processes, strings and argument lists a message points to live in
// the builder, so a message can be delivered to several clients and copied
// while the builder's payload is shared.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "src/Varrowin/platform/EndpointSecurity.h"

namespace tavro::es {

struct ProcessSpec {
  pid_t pid = 100;
  pid_t ppid = 1;
  pid_t original_ppid = 1;
  uint32_t auid = 501, euid = 501, egid = 20, ruid = 501, rgid = 20;
  std::string executable = "/usr/bin/true";
  uint64_t exe_inode = 0;
  uint32_t exe_dev = 0;
  bool exe_truncated = false;
  bool is_es_client = false;
};

struct FileSpec {
  std::string path;
  uint16_t mode = 0100644;
  uint64_t inode = 0;
  uint32_t dev = 0;
  int64_t size = 1;
  bool truncated = false;
};

class Message {
 public:
  Message(es_event_type_t type, es_action_type_t action, const ProcessSpec& process = {});
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;

  es_message_t& msg() { return msg_; }
  const es_message_t& msg() const { return msg_; }

  // Storage owned by the message.
  es_file_t* File(const FileSpec& f);
  es_process_t* Process(const ProcessSpec& p);
  es_string_token_t Str(const std::string& s);
  es_statfs_t* Statfs(const std::string& type, const std::string& on, const std::string& from, uint64_t fsid,
                      uint32_t flags, uint32_t ftype);
  const char* const* Args(const std::vector<std::string>& args);

  // Deadline this far after now (AUTH messages get 10 s by default).
  void SetDeadlineIn(uint64_t nanos);
  // A fixed sequence number in place of the simulator's own count.
  void SetSeq(uint64_t seq) {
    seq_fixed_ = true;
    msg_.seq_num = seq;
  }
  bool SeqFixed() const { return seq_fixed_; }
  // Leaves the acting process out (a malformed message).
  void DropProcess() { msg_.process = nullptr; }

 private:
  es_message_t msg_{};
  bool seq_fixed_ = false;
  std::deque<es_file_t> files_;
  std::deque<es_process_t> processes_;
  std::deque<std::string> strings_;
  std::deque<es_statfs_t> statfs_;
  std::deque<std::vector<const char*>> arg_lists_;
};

// Shortcuts for the common shapes of messages.
std::unique_ptr<Message> MakeOpen(es_action_type_t action, const FileSpec& file, uint32_t fflag,
                                  const ProcessSpec& process = {});
std::unique_ptr<Message> MakeExec(es_action_type_t action, const ProcessSpec& target,
                                  const std::vector<std::string>& args, const ProcessSpec& process = {});

}  // namespace tavro::es

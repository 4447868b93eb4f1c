// A quarantine-store library double: statuses chosen by the test, calls
// recorded by name. Entries handed out by EnumNext and GetData are records
// the fake owns.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "core/quarantine/quar_lib.h"

namespace tavro::quarantine {

class FakeQuarLib : public QuarLib {
 public:
  // Each status is what the matching method returns. All start as QUAR_OK, so a test sets only the
  // one it wants to fail.
  QUAR_STATUS create_status = QUAR_OK;
  QUAR_STATUS option_status = QUAR_OK;
  // Status of one option in place of option_status.
  std::map<int32_t, QUAR_STATUS> option_statuses;
  QUAR_STATUS add_status = QUAR_OK;
  QUAR_STATUS enum_create_status = QUAR_OK;
  QUAR_STATUS get_status = QUAR_OK;
  QUAR_STATUS restore_status = QUAR_OK;
  // What each EnumNext returns, in turn; QUAR_OK hands out `record`.
  std::deque<QUAR_STATUS> next_statuses;
  // The single record behind every AddFile, GetData and EnumNext: all of them hand out the same
  // address, so a change here shows through pointers given out earlier.
  QuarData record{};
  // One entry per call in order of arrival, with most arguments joined by spaces. There is no
  // lock, so calls from several threads must not overlap.
  std::vector<std::string> calls;

  // The strings are literals, so the record's pointers stay valid however long a test keeps them.
  // The id has 32 characters.
  FakeQuarLib() {
    record.size = sizeof(QuarData);
    record.quarId = "00112233445566778899aabbccddeeff";
    record.path = "/tmp/eicar.com";
    record.threatName = "EICAR-Test-File";
  }

  QUAR_STATUS CreateEx(QUAR_HANDLE* store, const QuarCreateParams* params) override {
    calls.push_back("CreateEx");
    // The fake's own address serves as a handle that passes the bridge's null checks. On failure
    // `*store` is left alone.
    if (create_status == QUAR_OK) *store = reinterpret_cast<QUAR_HANDLE>(this);
    return create_status;
  }
  QUAR_STATUS SetStringOption(QUAR_HANDLE, int32_t option, const char* value) override {
    calls.push_back("SetStringOption " + std::to_string(option) + " " + value);
    // An entry for the option wins over option_status. With {2: X} in the map and option_status at
    // QUAR_OK, option 1 succeeds and option 2 gives X, so a store can be created and then fail at
    // a later option.
    auto it = option_statuses.find(option);
    return it != option_statuses.end() ? it->second : option_status;
  }
  // Recorded as, for example, "AddFile /p t 3 0": path, threat, status, flags.
  QUAR_STATUS AddFile(QUAR_HANDLE, const char* path, const char* threat, int32_t status,
                      int32_t flags, void*, QuarData** data) override {
    calls.push_back(std::string("AddFile ") + path + " " + threat + " " + std::to_string(status) +
                    " " + std::to_string(flags));
    if (add_status == QUAR_OK) *data = &record;
    return add_status;
  }
  // Recorded so that a test can match releases against records handed out; nothing is freed.
  QUAR_STATUS ReleaseData(QUAR_HANDLE, QuarData*) override {
    calls.push_back("ReleaseData");
    return QUAR_OK;
  }
  QUAR_STATUS RestoreFile(QUAR_HANDLE, const char* id, const char* destination, int32_t flags,
                          void*) override {
    calls.push_back(std::string("RestoreFile ") + id + " " + destination + " " + std::to_string(flags));
    return restore_status;
  }
  QUAR_STATUS EnumCreate(QUAR_HANDLE, QUAR_ENUM_HANDLE* en) override {
    calls.push_back("EnumCreate");
    if (enum_create_status == QUAR_OK) *en = reinterpret_cast<QUAR_ENUM_HANDLE>(this);
    return enum_create_status;
  }
  QUAR_STATUS EnumNext(QUAR_ENUM_HANDLE, QuarData** data) override {
    calls.push_back("EnumNext");
    // An empty queue means the end of the list, so a walk always finishes. With {QUAR_OK, QUAR_OK}
    // queued, two calls give the record and the third gives QUAR_NO_MORE_ENTRIES.
    if (next_statuses.empty()) return QUAR_NO_MORE_ENTRIES;
    QUAR_STATUS st = next_statuses.front();
    next_statuses.pop_front();
    if (st == QUAR_OK) *data = &record;
    return st;
  }
  QUAR_STATUS EnumDelete(QUAR_HANDLE, QUAR_ENUM_HANDLE) override {
    calls.push_back("EnumDelete");
    return QUAR_OK;
  }
  QUAR_STATUS Delete(QUAR_HANDLE) override {
    calls.push_back("Delete");
    return QUAR_OK;
  }
  QUAR_STATUS GetData(QUAR_HANDLE, const char* id, QuarData** data) override {
    calls.push_back(std::string("GetData ") + id);
    if (get_status == QUAR_OK) *data = &record;
    return get_status;
  }
  QUAR_STATUS SetExtraData(QUAR_HANDLE, const char* id, const void* extra, int32_t size) override {
    // Built from pointer and length, so the data needs no terminator and may contain zero bytes:
    // ("id", "x", 1) is recorded as "SetExtraData id x".
    calls.push_back(std::string("SetExtraData ") + id + " " +
                    std::string(static_cast<const char*>(extra), static_cast<size_t>(size)));
    return QUAR_OK;
  }
};

}  // namespace tavro::quarantine

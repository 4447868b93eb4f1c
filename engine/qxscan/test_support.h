// Shared by the library's tests: the built libqxscan.dylib loaded by path,
// a collector for scan reports, temporary folders and the test contents.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/dynamic_library.h"
#include "base/testing/temp_dir.h"
#include "engine/include/qxscan.h"

namespace tavro::qxscan::qxtest {

// Must not be empty, since the library refuses to initialise with an empty client id.
inline const char* kClientId = "01234567-89AB-CDEF-0123-456789ABCDEF";

inline std::string LibPath() { return std::string(TAVRO_LIB_DIR) + "/libqxscan.dylib"; }
inline std::string SampleDefs() {
  return std::string(TAVRO_SOURCE_DIR) + "/engine/qxscan/testdata/defs";
}

// The test file, assembled at run time so no binary of ours carries it whole.
inline std::string Eicar() {
  // The doubled backslash is an escape for a single one, so the result is 68 bytes long.
  return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-" +
         "TEST-FILE!$H+H*";
}
// The pattern of test signature `kind` ("VIRUS", "STALL", ...).
inline std::string TestPattern(const std::string& kind) {
  // For example, "PUP" gives TAVRO-TEST-PUP-SIGNATURE, which must match the text in the sample
  // definitions.
  return std::string("TAVRO-") + "TEST-" + kind + "-SIGNATURE";
}

class TempDir : public base::testing::TempDir {
 public:
  TempDir() : base::testing::TempDir("qxscan") {}
  std::string File(const std::string& name, const std::string& content) const { return Write(name, content); }
};

// A file that can't be opened gives an empty string, the same as an empty file, so callers that
// care about existence must check it separately.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A definitions folder holding one file with the given signature lines.
inline std::string MakeDefs(const TempDir& dir, const std::string& name, const std::string& body) {
  // The format line goes in front, so the body holds only signature lines, each ending in a
  // newline. The returned path is the folder above Plugins, which is what Init() expects.
  dir.File(name + "/Plugins/defs.qsd", "qxscan-defs 1\n" + body);
  return dir.path() + "/" + name;
}

inline std::string Hex(const std::string& s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps bytes above 127 from giving a negative table index. As an example, 'E'
  // is 0x45 and becomes "45".
  for (unsigned char c : s) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Holds copies of the strings, so records stay readable after the callback returns. Callback()
// fills it by position, so the field order must match there.
struct Record {
  int32_t type = 0;
  std::string path, parent, inner, threat;
  int32_t status = -100;
  int32_t threat_type = 0;
  uint32_t pid = 0;
};

// Collects every report; answers `action` for infected objects.
class Collector {
 public:
  explicit Collector(int32_t action = QXSCAN_ACTION_NONE) : action_(action) {}
  // Static so that it can serve as a C callback; the context pointer leads back to the collector,
  // which must outlive the instance using it.
  static void Callback(ScanCbkParams* p, int32_t* action, void* ctx) {
    auto* self = static_cast<Collector*>(ctx);
    EXPECT_EQ(p->nStructSize, 104);
    EXPECT_EQ(*action, QXSCAN_ACTION_NONE);
    // Constructing a std::string from a null pointer is undefined, so absent strings are recorded
    // as empty.
    auto s = [](const char* c) { return c ? std::string(c) : std::string(); };
    Record r{p->nObjectType, s(p->szObjectPath), s(p->szParentContainers), s(p->szInnerObject),
             s(p->szThreatName), p->nScanStatus, p->nThreatType, p->uPid};
    // Scans may report from another thread while the test calls Take() or Count().
    std::lock_guard<std::mutex> lock(self->mu_);
    self->records_.push_back(r);
    // Other statuses leave the preset "none" in place, so the record about an action's outcome
    // doesn't request another action.
    if (r.status == QXSCAN_STATUS_INFECTED) *action = self->action_;
  }
  std::vector<Record> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    // Empties the list under the lock, so each record is handed out once and the next call sees
    // only newer ones.
    return std::exchange(records_, {});
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu_);
    return records_.size();
  }

 private:
  int32_t action_;
  std::mutex mu_;
  std::vector<Record> records_;
};

// The library opened by path with every entry point resolved.
struct Lib {
  // Owns the loaded library; the function pointers below lead into it and are usable only while it
  // stays open.
  std::unique_ptr<base::DynamicLibrary> dl;
#define QXSCAN_FN(name) fnThreatScanner_##name name = nullptr;
// One list drives both the member declarations and the symbol lookups, so a new entry point added
// here is also resolved.
#define QXSCAN_ALL(X)                                                                    \
  X(InitializeEx) X(CreateInstance) X(SetIntOption) X(SetStringOption) X(SetScanCallback2) \
  X(ScanPath) X(ScanObject) X(ScanObjectByHandle) X(ScanMemoryEx) X(InitializeMemoryScan) \
  X(UninitializeMemoryScan) X(SetPasswordCallback) X(SetExtCallback) X(GetOption)         \
  X(GetScanStatistics) X(DestroyInstance) X(Uninitialize) X(GetDatabaseInformation)
  QXSCAN_ALL(QXSCAN_FN)
#undef QXSCAN_FN

  void Load() {
    auto r = base::DynamicLibrary::Open(LibPath());
    ASSERT_TRUE(r.ok()) << r.error().Text();
    dl = std::move(*r);
// For CreateInstance this looks up ThreatScanner_CreateInstance and stores it in the member of
// that name. The first missing symbol ends Load() with a fatal failure.
#define QXSCAN_RESOLVE(name)                                                             \
  name = dl->Function<fnThreatScanner_##name>("ThreatScanner_" #name);                    \
  ASSERT_NE(name, nullptr) << #name;
    QXSCAN_ALL(QXSCAN_RESOLVE)
#undef QXSCAN_RESOLVE
  }

  int32_t Init(const std::string& folder, CoreInitCallback cb = nullptr, void* ctx = nullptr) {
    // Value-initialised, so every field not set below is zero or null.
    InitializeParams p{};
    p.nStructSize = sizeof(InitializeParams);
    p.szQxncClientId = kClientId;
    p.fnInitCallback = cb;
    p.pInitCbkContext = ctx;
    return InitializeEx(folder.c_str(), nullptr, nullptr, &p);
  }

  // A null collector leaves the instance without a callback. If creation fails, the test is marked
  // failed and the handle is still returned.
  HTHREATSCANNER NewInstance(Collector* c) {
    HTHREATSCANNER h = nullptr;
    EXPECT_EQ(CreateInstance(&h), QXSCAN_OK);
    if (c) {
      EXPECT_EQ(SetScanCallback2(h, &Collector::Callback, c), QXSCAN_OK);
    }
    return h;
  }

  int32_t Scan(HTHREATSCANNER h, const std::string& path, int32_t clean = 1,
               int32_t type = QXSCAN_OBJECT_FILE, int32_t* status = nullptr) {
    int32_t st = 0, tt = 0;
    int64_t bytes = 0;
    int32_t code = ScanObject(h, type, path.c_str(), clean, &st, &tt, &bytes, 0, path.c_str());
    // Overwrites the caller's value even when the call fails, with 0 if the library wrote no
    // status.
    if (status) *status = st;
    return code;
  }
};

}  // namespace tavro::qxscan::qxtest

// A scanner library double: codes chosen by the test, calls recorded in
// order, and scans that report what the test lists through the callback the
// bridge attached.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/scan/scan_lib.h"

namespace tavro::scan {

// Holds a single callback, whatever handle it was attached with, and plays `report_statuses`
// through it on each scan. The public fields are read without the lock, so set them before other
// threads start calling.
class FakeScanLib : public ScanLib {
 public:
  int32_t init_code = QXSCAN_OK;
  int32_t create_code = QXSCAN_OK;
  int32_t callback_code = QXSCAN_OK;
  int32_t scan_code = QXSCAN_OK;
  // Statuses reported for every scanned object, in turn.
  std::vector<int32_t> report_statuses;

  // Returns a copy taken under the lock, so a caller can walk it while further calls are recorded.
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

  // `plugins` must not be null, as it is joined to a string; a missing client id is recorded as
  // empty text.
  int32_t InitializeEx(const char* plugins, void*, void*, InitializeParams* params) override {
    Note(std::string("InitializeEx ") + plugins + " " +
         (params && params->szQxncClientId ? params->szQxncClientId : ""));
    return init_code;
  }
  int32_t CreateInstance(HTHREATSCANNER* out) override {
    Note("CreateInstance");
    // A non-null handle is enough, as no method here reads it, but GoScannerFree destroys an
    // instance only if its handle is set. On failure `out` stays untouched, so no DestroyInstance
    // follows.
    if (create_code == QXSCAN_OK) *out = reinterpret_cast<HTHREATSCANNER>(this);
    return create_code;
  }
  int32_t SetIntOption(HTHREATSCANNER, int32_t option, int32_t value) override {
    Note("SetIntOption " + std::to_string(option) + "=" + std::to_string(value));
    return QXSCAN_OK;
  }
  int32_t SetStringOption(HTHREATSCANNER, int32_t option, const char* value) override {
    Note("SetStringOption " + std::to_string(option) + "=" + value);
    return QXSCAN_OK;
  }
  int32_t SetScanCallback2(HTHREATSCANNER, ScanCallback2 fn, void* context) override {
    Note("SetScanCallback2");
    std::lock_guard<std::mutex> lock(mu_);
    fn_ = fn;
    context_ = context;
    return callback_code;
  }
  int32_t ScanObject(HTHREATSCANNER, int32_t object_type, const char* object, int32_t clean,
                     int32_t*, int32_t*, int64_t*, int32_t, const char*) override {
    Note("ScanObject " + std::to_string(object_type) + " " + object + " " + std::to_string(clean));
    ScanCallback2 fn;
    void* context;
    {
      // The lock covers the copy alone. Note takes the same non-recursive mutex, and the callback
      // may use this object too, so holding it through the loop would deadlock.
      std::lock_guard<std::mutex> lock(mu_);
      fn = fn_;
      context = context_;
    }
    for (int32_t st : report_statuses) {
      ScanCbkParams p{};
      p.nStructSize = sizeof p;
      p.nObjectType = object_type;
      p.szObjectPath = object;
      p.nScanStatus = st;
      // Starts at none, so the recorded action is what the callback wrote, or none if it left the
      // word alone.
      int32_t action = QXSCAN_ACTION_NONE;
      if (fn) fn(&p, &action, context);
      Note("action " + std::to_string(action));
    }
    return scan_code;
  }
  // Noted as ScanObject of the display name: what the engine is asked to
  // scan is the same either way.
  int32_t ScanObjectByHandle(HTHREATSCANNER h, int32_t object_type, intptr_t, const char* display,
                             int32_t clean, int32_t* status, int32_t* threat_type) override {
    int64_t bytes = 0;
    return ScanObject(h, object_type, display, clean, status, threat_type, &bytes, 0, display);
  }
  int32_t DestroyInstance(HTHREATSCANNER) override {
    Note("DestroyInstance");
    return QXSCAN_OK;
  }
  int32_t GetDatabaseInformation(HTHREATSCANNER, uint32_t* signatures, int64_t* update_time) override {
    Note("GetDatabaseInformation");
    // Null outputs are accepted, and the others are zeroed even though the call reports the
    // information as unavailable.
    if (signatures) *signatures = 0;
    if (update_time) *update_time = 0;
    return QXSCAN_E_DBINFO_UNAVAILABLE;
  }

 private:
  void Note(std::string s) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(s));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  ScanCallback2 fn_ = nullptr;
  void* context_ = nullptr;
};

}  // namespace tavro::scan

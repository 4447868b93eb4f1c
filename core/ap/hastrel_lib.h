// libHastrel as the bridge drives it: one method per entry point. QXHastrel
// is the library opened by path; tests put a fake in its place to reach
// codes the real library never returns.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "User/Antivirus/OnAccess/DriverSDK/include/Hastrel.h"
#include "base/dynamic_library.h"

namespace tavro::ap {

class HastrelLib {
 public:
  virtual ~HastrelLib() = default;
  virtual FLSTATUS QueryDriver(uint8_t* registered, uint8_t* running) = 0;
  virtual FLSTATUS StartDriver(uint8_t restart, uint8_t* was_running) = 0;
  virtual FLSTATUS StopDriver() = 0;
  virtual FLSTATUS SetOpt(uint32_t option, uint32_t sub_option, uint64_t value) = 0;
  virtual FLSTATUS StartScanner2(uint8_t load, uint32_t threads, uint64_t reserved1,
                                 uint64_t reserved2, uint64_t reserved3, uint64_t reserved4,
                                 void* context) = 0;
  virtual FLSTATUS StopScanner() = 0;
};

// The library handle and its six entry points. Load gives nullptr when the
// library cannot be opened or lacks any of them; destroying the object
// closes the library.
class QXHastrel final : public HastrelLib {
 public:
  static std::unique_ptr<QXHastrel> Load(const std::string& path);

  FLSTATUS QueryDriver(uint8_t* registered, uint8_t* running) override {
    return query_driver_(registered, running);
  }
  FLSTATUS StartDriver(uint8_t restart, uint8_t* was_running) override {
    return start_driver_(restart, was_running);
  }
  FLSTATUS StopDriver() override { return stop_driver_(); }
  FLSTATUS SetOpt(uint32_t option, uint32_t sub_option, uint64_t value) override {
    return set_opt_(option, sub_option, value);
  }
  FLSTATUS StartScanner2(uint8_t load, uint32_t threads, uint64_t reserved1, uint64_t reserved2,
                         uint64_t reserved3, uint64_t reserved4, void* context) override {
    return start_scanner2_(load, threads, reserved1, reserved2, reserved3, reserved4, context);
  }
  FLSTATUS StopScanner() override { return stop_scanner_(); }

 private:
  QXHastrel() = default;
  std::unique_ptr<base::DynamicLibrary> lib_;
  fnFlStartDriver start_driver_ = nullptr;
  fnFlStopDriver stop_driver_ = nullptr;
  fnFlSetOpt set_opt_ = nullptr;
  fnFlStartScanner2 start_scanner2_ = nullptr;
  fnFlStopScanner stop_scanner_ = nullptr;
  fnFlQueryDriver query_driver_ = nullptr;
};

}  // namespace tavro::ap

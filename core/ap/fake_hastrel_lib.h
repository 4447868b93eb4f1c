// A libHastrel double: statuses chosen by the test, calls recorded by name
// ("SetOpt:<option in hex>" for options). It keeps no driver state, so it
// answers whatever it is told, including codes the real library never
// gives for that call.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/ap/hastrel_lib.h"

namespace tavro::ap {

class FakeHastrelLib : public HastrelLib {
 public:
  // Status per call name ("QueryDriver", "SetOpt:2000700", ...); success
  // for names without an entry.
  std::map<std::string, FLSTATUS> statuses;
  uint8_t registered = 1;
  uint8_t running = 1;
  std::vector<std::string> calls;

  FLSTATUS QueryDriver(uint8_t* reg, uint8_t* run) override {
    FLSTATUS st = Record("QueryDriver");
    *reg = registered;
    *run = running;
    return st;
  }
  FLSTATUS StartDriver(uint8_t, uint8_t* was_running) override {
    if (was_running != nullptr) *was_running = running;
    return Record("StartDriver");
  }
  FLSTATUS StopDriver() override { return Record("StopDriver"); }
  FLSTATUS SetOpt(uint32_t option, uint32_t, uint64_t) override {
    char name[32];
    std::snprintf(name, sizeof name, "SetOpt:%x", option);
    return Record(name);
  }
  FLSTATUS StartScanner2(uint8_t, uint32_t, uint64_t, uint64_t, uint64_t, uint64_t,
                         void*) override {
    return Record("StartScanner2");
  }
  FLSTATUS StopScanner() override { return Record("StopScanner"); }

 private:
  FLSTATUS Record(const std::string& name) {
    calls.push_back(name);
    auto it = statuses.find(name);
    return it == statuses.end() ? FL_STATUS_SUCCESS : it->second;
  }
};

}  // namespace tavro::ap

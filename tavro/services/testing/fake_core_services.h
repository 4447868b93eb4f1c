// A container for tests: every service is one the test hands in (not
// owned, null until set), except the activity broadcaster, which is real.
#pragma once

#include <memory>

#include "tavro/services/core_services.h"

namespace tavro::services::testing {

// Each service accessor except Activity() reads its public field at the moment of the call, so a
// test may set or swap a service even after the code under test has received the container.
class FakeCoreServices : public CoreServices {
 public:
  AclService* Acl() const override { return acl; }
  ActivityBroadcaster* Activity() const override { return bcast_.get(); }
  TavroAgentServer* Agent() const override { return agent; }
  // The return type is qualified because inside this class the plain name ApHistory means the
  // method; ScanHistory() needs the same.
  services::ApHistory* ApHistory() const override { return ap_history; }
  AppUpdatePlugin* AppUpdate() const override { return app_update; }
  // Only records the call, so a test can check that shutdown reached the container; the services
  // stay set.
  void Close() override { closed = true; }
  bool IsManagedAgent() const override { return managed; }
  log::Service* Log() const override { return log; }
  QuarantinePlugin* Quarantine() const override { return quarantine; }
  ScanPlugin* Scan() const override { return scan; }
  services::ScanHistory* ScanHistory() const override { return scan_history; }
  SettingsManager* Settings() const override { return settings; }
  storage::Storage* Storage() const override { return storage; }
  UpdatePlugin* Update() const override { return update; }

  AclService* acl = nullptr;
  TavroAgentServer* agent = nullptr;
  services::ApHistory* ap_history = nullptr;
  AppUpdatePlugin* app_update = nullptr;
  log::Service* log = nullptr;
  QuarantinePlugin* quarantine = nullptr;
  ScanPlugin* scan = nullptr;
  services::ScanHistory* scan_history = nullptr;
  SettingsManager* settings = nullptr;
  storage::Storage* storage = nullptr;
  UpdatePlugin* update = nullptr;
  bool managed = false;
  bool closed = false;

 private:
  // Built together with the container, so Activity() works without any setup and its pointer stays
  // valid until the fake is destroyed.
  std::unique_ptr<ActivityBroadcaster> bcast_ = std::make_unique<ActivityBroadcaster>();
};

}  // namespace tavro::services::testing

// services.CoreServices: the long-lived services of one generation of the
// agent, as everything built after the container (supervisor, scheduler,
// tasks, local RPC service, cloud client) reaches them.
//
// The services behind Acl, ApHistory, AppUpdate, Quarantine, Scan,
// ScanHistory, Settings and Update join the container one by one; until a
// service exists its accessor returns null.
#pragma once

#include <memory>

#include "base/broadcaster.h"
#include "base/error.h"

// The schema's generated types live in ::services.
namespace services {
class ActivityEvent;
}  // namespace services

namespace tavro::log {
class Service;
}  // namespace tavro::log

namespace tavro::storage {
class Storage;
}  // namespace tavro::storage

namespace tavro::services {

class AclService;
class ApHistory;
class AppUpdatePlugin;
class QuarantinePlugin;
class ScanHistory;
class ScanPlugin;
class SettingsManager;
class TavroAgentServer;
class UpdatePlugin;

// Activity events travel as shared immutable values: every listener gets
// the same event without a copy per listener.
using ActivityEventPtr = std::shared_ptr<const ::services::ActivityEvent>;
using ActivityBroadcaster = base::Broadcaster<ActivityEventPtr>;

class CoreServices {
 public:
  virtual ~CoreServices() = default;

  virtual AclService* Acl() const = 0;
  virtual ActivityBroadcaster* Activity() const = 0;
  // Null until the local RPC service was handed to the container.
  virtual TavroAgentServer* Agent() const = 0;
  virtual services::ApHistory* ApHistory() const = 0;
  virtual AppUpdatePlugin* AppUpdate() const = 0;
  // Closes what the container owns, in the reverse of its construction.
  virtual void Close() = 0;
  virtual bool IsManagedAgent() const = 0;
  virtual log::Service* Log() const = 0;
  virtual QuarantinePlugin* Quarantine() const = 0;
  virtual ScanPlugin* Scan() const = 0;
  virtual services::ScanHistory* ScanHistory() const = 0;
  virtual SettingsManager* Settings() const = 0;
  virtual storage::Storage* Storage() const = 0;
  virtual UpdatePlugin* Update() const = 0;
};

}  // namespace tavro::services

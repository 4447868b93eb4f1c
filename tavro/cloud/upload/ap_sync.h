// The detection upload: at each event synchronisation, every detection of
// the history recorded after the last one the gateway accepted, oldest
// first, one SendApEvent each. The accepted id is the "ap_sync" mark.
// Nothing goes before the agent is registered.
//
// A send that fails because the gateway is away stops the pass: the mark
// stays on the last accepted detection, so the failed one and everything
// after it go at the next pass, in order. (Going on past such a failure
// would move the mark over the failed detection, which would then never be
// sent.) A detection the gateway refuses for what it is, one larger than
// the channel takes, or one that keeps failing pass after pass, is logged
// and passed over, so it cannot hold every later detection back. Each send
// has the client's upload deadline, and a closing client fails the send in
// flight, which ends the pass.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tavro/cloud/device_identity.h"
#include "tavro/cloud/upload/upload_common.h"
#include "tavro/cloud/work.h"

namespace tavro::cloud::upload {

// What a pass reads once for all its messages.
struct PassValues {
  gw::AgentIdentity identity;
  std::string policy_uuid;
  std::string agent_version;
  std::string installed_defs;  // for detections without their own version
};

class ApSyncWork final : public Work {
 public:
  // cloud.newWorkApSync: gathers the device identity (from `device`, or the
  // process-wide one when null); "failed to get device identity" and the
  // error when it cannot be had.
  // `failed` carries the entry that stopped earlier passes (null: this
  // pass alone).
  static base::Result<std::unique_ptr<Work>> New(const log::Logger& logger, DeviceIdentityCache* device = nullptr,
                                                 std::shared_ptr<FailedEntry> failed = nullptr);
  ApSyncWork(gw::DeviceIdentity did, log::Logger logger, std::shared_ptr<FailedEntry> failed = nullptr)
      : did_(std::move(did)),
        logger_(std::move(logger)),
        failed_(failed ? std::move(failed) : std::make_shared<FailedEntry>()) {}

  base::Error Execute(GatewayClient& client, AgentState& state, services::CoreServices& core) override;
  // The ids to send, oldest first.
  base::Result<std::vector<std::string>> Pending(AgentState& state, services::CoreServices& core) const;
  // The message of one detection.
  gw::ActiveProtectionThreat Message(const services::ApEvent& event, const PassValues& pass) const;

 private:
  gw::DeviceIdentity did_;
  log::Logger logger_;
  std::shared_ptr<FailedEntry> failed_;
};

// The factory of "ap_sync": every work it makes shares one FailedEntry.
std::function<base::Result<std::unique_ptr<Work>>(const log::Logger&)> NewApSyncFactory(
    DeviceIdentityCache* device = nullptr);

// The device identity message from `device` (null: the process-wide cache).
base::Result<gw::DeviceIdentity> GatherDevice(DeviceIdentityCache* device);

}  // namespace tavro::cloud::upload

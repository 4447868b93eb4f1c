// A cloud state over a real record store in a temporary folder, with a
// fake clock and a captured log.
#pragma once

#include <memory>

#include "base/clock.h"
#include "core/platform/test_util.h"
#include "tavro/cloud/agent_state.h"
#include "tavro/services/testing/fake_core_services.h"
#include "tavro/storage/fs_storage.h"

namespace tavro::cloud::testing {

// Member order matters. The folder and log are built first and destroyed last because the store is
// opened with them, and `clock` and `host` stand before `device`, whose initialiser uses them.
struct StateFixture {
  StateFixture() {
    auto s = storage::NewFsStorage(dir.path() + "/store", log.logger);
    store = std::move(*s);
    core.storage = store.get();
    platform::HostDescription d;
    d.name = "host-1";
    d.os_name = "Debian GNU/Linux";
    d.mac_and_ip = {{"02:00:00:00:00:01", "10.0.0.2"}};
    // `device` was given this host object before the body ran, so the description is set on the
    // shared object and `host` itself is not replaced.
    host->description = d;
  }
  // The state gets the addresses of `device` and `clock`, so it must not outlive the fixture.
  std::unique_ptr<AgentState> Make(Config config) {
    return std::make_unique<AgentState>(std::move(config), core, log.logger, &device, &clock);
  }
  std::string StoredPath() const { return dir.path() + "/store/svccfg/tcloud.json"; }

  platform::testing::TempDir dir;
  platform::testing::LogCapture log;
  std::unique_ptr<storage::Storage> store;
  services::testing::FakeCoreServices core;
  base::FakeClock clock{base::Time::FromUnix(0x65a0bc00)};
  std::shared_ptr<platform::FakeHostInfo> host = std::make_shared<platform::FakeHostInfo>();
  DeviceIdentityCache device{DeviceIdentityCache::Sources{host, [] { return "ann"; }, [] { return "en_US"; }, &clock}};
};

}  // namespace tavro::cloud::testing

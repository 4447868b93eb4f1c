// Core services for scheduler tests: a real file store in a temporary
// folder (behind a switch that makes chosen operations fail), a real
// activity broadcaster, nothing else.
#pragma once

#include <atomic>
#include <memory>
#include <set>
#include <string>

#include "base/testing/temp_dir.h"
#include "core/log/logger.h"
#include "tavro/services/core_services.h"
#include "tavro/storage/fs_storage.h"

namespace tavro::scheduler::testing {

// Fails Save or Delete of one area on request; everything else reaches the
// real store.
class FlakyStorage : public storage::Storage {
 public:
  // Takes ownership of the real store, which must not be null: the forwarding calls use it
  // unchecked.
  explicit FlakyStorage(std::unique_ptr<storage::Storage> real) : real_(std::move(real)) {}

  // The StoreType, as an int, of the area whose saves fail; -1 stands for none. It is atomic so
  // that a test can switch it while another thread is saving.
  std::atomic<int> fail_save_area{-1};
  // Separate from the save switch, so deletes can fail in an area whose saves still succeed.
  std::atomic<int> fail_delete_area{-1};

  void Close() override { real_->Close(); }
  base::Error Delete(storage::StoreType area, std::string_view key) override {
    // Refuses before the real store is reached, so the record stays as it was.
    if (static_cast<int>(area) == fail_delete_area.load()) return base::Error::New("delete refused");
    return real_->Delete(area, key);
  }
  // Reads and List have no switch, so they show what the real store holds even while saves or
  // deletes are refused.
  base::Result<bool> GetRaw(storage::StoreType area, std::string_view key, storage::ByteSink sink) override {
    return real_->GetRaw(area, key, sink);
  }
  base::Result<bool> GetJson(storage::StoreType area, std::string_view key,
                             const storage::JsonDecoder& decode) override {
    return real_->GetJson(area, key, decode);
  }
  base::Error List(storage::StoreType area, const storage::ListCallback& callback) override {
    return real_->List(area, callback);
  }
  base::Error SaveRaw(storage::StoreType area, std::string_view key, std::string_view bytes) override {
    if (static_cast<int>(area) == fail_save_area.load()) return base::Error::New("save refused");
    return real_->SaveRaw(area, key, bytes);
  }
  base::Error SaveJson(storage::StoreType area, std::string_view key, const storage::JsonEncoder& encode) override {
    // Raw and JSON saves share one switch. A refused JSON save returns before the encoder is
    // handed on, so the encoder does not run.
    if (static_cast<int>(area) == fail_save_area.load()) return base::Error::New("save refused");
    return real_->SaveJson(area, key, encode);
  }

 private:
  std::unique_ptr<storage::Storage> real_;
};

// Offers only the store and the activity broadcaster. Every other service accessor returns
// nullptr, so code under test must not depend on those services.
class TestCoreServices : public services::CoreServices {
 public:
  // A store that cannot be opened fails the test without ending it: store_ stays empty, Storage()
  // then returns nullptr, and flaky() must not be called.
  explicit TestCoreServices(const std::string& location) {
    auto fs = storage::NewFsStorage(location, log::Logger());
    EXPECT_TRUE(fs.ok()) << fs.error().Text();
    if (fs.ok()) store_ = std::make_unique<FlakyStorage>(std::move(*fs));
  }

  services::AclService* Acl() const override { return nullptr; }
  services::ActivityBroadcaster* Activity() const override { return bcast_.get(); }
  services::TavroAgentServer* Agent() const override { return nullptr; }
  services::ApHistory* ApHistory() const override { return nullptr; }
  services::AppUpdatePlugin* AppUpdate() const override { return nullptr; }
  // Does nothing, so the store remains usable through Storage() after the services are closed.
  void Close() override {}
  bool IsManagedAgent() const override { return false; }
  log::Service* Log() const override { return nullptr; }
  services::QuarantinePlugin* Quarantine() const override { return nullptr; }
  services::ScanPlugin* Scan() const override { return nullptr; }
  services::ScanHistory* ScanHistory() const override { return nullptr; }
  services::SettingsManager* Settings() const override { return nullptr; }
  // Hands out the wrapper, not the real store, so the failure switches also apply to the code
  // under test.
  storage::Storage* Storage() const override { return store_.get(); }
  services::UpdatePlugin* Update() const override { return nullptr; }

  // The same object as Storage(), with its own type so that a test can set the switches.
  FlakyStorage& flaky() { return *store_; }

 private:
  std::unique_ptr<services::ActivityBroadcaster> bcast_ = std::make_unique<services::ActivityBroadcaster>();
  std::unique_ptr<FlakyStorage> store_;
};

}  // namespace tavro::scheduler::testing

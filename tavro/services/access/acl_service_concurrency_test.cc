// Access control and the device cipher under concurrent use: lookups from
// many threads while the identity map changes, sealing and opening at once.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/temp_dir.h"
#include "tavro/services/access/acl_service_impl.h"
#include "tavro/services/schema/testing/init.h"
#include "tavro/services/settings/device_crypt.h"
#include "tavro/storage/fs_storage.h"

namespace tavro::services {
namespace {

TEST(AclServiceConcurrencyTest, LookupsSeeWholeSetsWhileChangesRun) {
  ASSERT_TRUE(testing::EnsurePackage());
  // The device key must be set up before the first change, because each saved state is sealed with
  // DeviceEncrypt.
  ASSERT_FALSE(InitDeviceCrypt("concurrency"));
  base::testing::TempDir tmp("tavro-acl");
  auto store = storage::NewFsStorage(tmp.Path("store"), log::Logger());
  ASSERT_TRUE(store.ok());
  auto acl = NewAclService(store->get(), log::Logger());
  ASSERT_TRUE(acl.ok());
  AclService& service = **acl;

  // The two lists name no permission in common, so a mixture of them would equal neither set.
  const std::vector<Permission> a = {ScanRun, ScanHistoryManage, ScanReportActions};
  const std::vector<Permission> b = {ApState, ApActions};
  const std::set<Permission> set_a(a.begin(), a.end());
  const std::set<Permission> set_b(b.begin(), b.end());
  // Done before any reader starts: a lookup that finds no entry gets an empty set, which would
  // count as torn.
  service.SetPermissions(RequestContext(), a);

  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&, t] {
      // Even threads ask for "*" itself. Odd ones, such as caller-1, have no entry of their own
      // and reach the same set through the fallback.
      const RequestContext ctx(t % 2 == 0 ? std::string("*") : "caller-" + std::to_string(t));
      while (!stop.load()) {
        const SecurityContext sc = service.FromContext(ctx);
        const std::set<Permission> held = sc.Permissions();
        if (held != set_a && held != set_b) ++torn;
        // Both sets are whole: one of them always passes its own check.
        if (!sc.Check(a) && !sc.Check(b)) ++torn;
      }
    });
  }
  std::thread writer([&] {
    // Even rounds publish b and odd rounds a, so the last one, i = 199, leaves a in force for the
    // reload check below.
    for (int i = 0; i < 200; ++i) service.SetPermissions(RequestContext(), i % 2 == 0 ? b : a);
  });
  // Revoke and add on an identity of their own run beside the writer.
  std::thread other([&] {
    // AddPermission ignores an identity without an entry, so "ops" is first given an empty one.
    // Each round then adds and revokes ScanRun, ending empty again.
    service.SetPermissions(RequestContext("ops"), {});
    for (int i = 0; i < 200; ++i) {
      service.AddPermission(RequestContext("ops"), ScanRun);
      service.Revoke(RequestContext("ops"), ScanRun);
    }
  });
  writer.join();
  other.join();
  // Set only after both writers are done, so the readers keep looking up until the last change.
  stop = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(torn.load(), 0);

  // The record holds the last complete map.
  auto again = NewAclService(store->get(), log::Logger());
  // A second service loads what the first one saved. Changes and their saves share one lock, so
  // the last record holds the results of both writers.
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->FromContext(RequestContext()).Permissions(), set_a);
  EXPECT_TRUE((*again)->FromContext(RequestContext("ops")).Permissions().empty());
}

TEST(DeviceCryptConcurrencyTest, SharedCipher) {
  ASSERT_FALSE(InitDeviceCrypt("6F1A2B3C-4D5E-4F60-8172-93A4B5C6D7E8"));
  std::vector<std::thread> threads;
  // One counter per thread: no two threads write the same element, so plain ints are enough.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 200; ++i) {
        // The text differs for each thread and round, such as "3:17", so a result mixed up between
        // threads shows as a mismatch.
        const std::string plain = std::to_string(t) + ":" + std::to_string(i);
        auto sealed = DeviceEncrypt(plain);
        if (!sealed.ok()) {
          ++failures[t];
          continue;
        }
        auto opened = DeviceDecrypt(*sealed);
        // A missing value becomes "", which never equals plain, and so counts as a failure too.
        if (!opened.ok() || opened->value_or("") != plain) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
}  // namespace tavro::services

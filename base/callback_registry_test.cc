/*
 * Tests the registry from the side of an object's owner and of a late or running callback. The
 * single-threaded tests pin down ids, lookup, conditional removal and who holds the last
 * reference. One of them uses an object whose destructor re-enters the registry, and the last test
 * races owners against lookups.
 */
#include "base/callback_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace tavro::base {
namespace {

struct Target {
  explicit Target(int32_t id) : id(id) {}
  int32_t id;
};

TEST(CallbackRegistryTest, RegisterLookupUnregister) {
  CallbackRegistry<Target> r;
  const int32_t a = r.NewId();
  const int32_t b = r.NewId();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  // NewId only advances the counter; an id names nothing until Register.
  EXPECT_EQ(r.Lookup(a), nullptr);

  auto ta = std::make_shared<Target>(a);
  r.Register(a, ta);
  r.Register(b, std::make_shared<Target>(b));
  EXPECT_EQ(r.Lookup(a), ta);
  EXPECT_EQ(r.Lookup(b)->id, b);
  EXPECT_EQ(r.Lookup(0), nullptr);
  EXPECT_EQ(r.Size(), 2u);

  EXPECT_EQ(r.Unregister(a), ta);
  EXPECT_EQ(r.Unregister(a), nullptr) << "a second unregister finds nothing";
  EXPECT_EQ(r.Lookup(a), nullptr);
  EXPECT_EQ(r.Size(), 1u);
}

TEST(CallbackRegistryTest, LookedUpObjectOutlivesItsEntry) {
  CallbackRegistry<Target> r;
  const int32_t id = r.NewId();
  std::weak_ptr<Target> weak;
  {
    auto t = std::make_shared<Target>(id);
    weak = t;
    // Moving the pointer leaves the registry as sole owner, so the weak_ptr shows exactly when the
    // last reference goes.
    r.Register(id, std::move(t));
  }
  std::shared_ptr<Target> in_callback = r.Lookup(id);
  // The returned reference is a temporary that dies with this statement, leaving in_callback as
  // the last owner.
  ASSERT_NE(r.Unregister(id), nullptr);
  EXPECT_FALSE(weak.expired()) << "a callback in flight keeps its object";
  in_callback.reset();
  EXPECT_TRUE(weak.expired());
}

TEST(CallbackRegistryTest, UnregisterOnlyIfLeavesSuccessorInPlace) {
  CallbackRegistry<Target> r;
  auto old_one = std::make_shared<Target>(5);
  auto successor = std::make_shared<Target>(5);
  r.Register(5, old_one);
  r.Register(5, successor);
  EXPECT_EQ(r.Unregister(5, old_one.get()), nullptr);
  EXPECT_EQ(r.Lookup(5), successor);
  EXPECT_EQ(r.Unregister(5, successor.get()), successor);
  EXPECT_EQ(r.Size(), 0u);
}

TEST(CallbackRegistryTest, IdsSkipZeroWhenTheCounterWraps) {
  CallbackRegistry<Target, uint8_t> r;
  std::set<uint8_t> seen;
  for (int i = 0; i < 255; ++i) seen.insert(r.NewId());
  EXPECT_EQ(seen.size(), 255u);
  EXPECT_EQ(seen.count(0), 0u);
  // The counter stands at 255, so the next step gives 256, which is 0 as uint8_t and is skipped;
  // the loop's second step gives 1.
  EXPECT_EQ(r.NewId(), 1) << "after 255 the counter wraps past 0";
}

// An object whose destructor calls back into the registry, as a closing
// object may: it must not run under the registry's lock.
struct Reentrant {
  CallbackRegistry<Reentrant>* registry;
  // Lookup takes the registry's lock, so running this while Register or Unregister holds it would
  // block the thread on itself.
  ~Reentrant() { (void)registry->Lookup(1); }
};

TEST(CallbackRegistryTest, DroppedObjectsAreDestroyedOutsideTheLock) {
  CallbackRegistry<Reentrant> r;
  r.Register(1, std::make_shared<Reentrant>(Reentrant{&r}));
  r.Register(1, std::make_shared<Reentrant>(Reentrant{&r}));  // replaces the first
  EXPECT_NE(r.Unregister(1), nullptr);  // destroyed here, once the lock is gone
  EXPECT_EQ(r.Size(), 0u);
}

TEST(CallbackRegistryTest, ConcurrentRegisterLookupUnregister) {
  CallbackRegistry<Target> r;
  constexpr int kOwners = 4;
  constexpr int kRounds = 200;
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};

  // Callbacks look up every id that may exist and check what they find.
  std::vector<std::jthread> callbacks;
  for (int c = 0; c < 3; ++c) {
    callbacks.emplace_back([&] {
      while (!done.load()) {
        for (int32_t id = 1; id <= kOwners * kRounds; ++id) {
          // Null is expected here: the id may not be handed out yet or may already be removed.
          if (auto t = r.Lookup(id); t && t->id != id) ++wrong;
          // The lock may prefer readers: leave the owners room to write.
          if (id % 64 == 0) std::this_thread::yield();
        }
      }
    });
  }
  std::vector<std::jthread> owners;
  for (int o = 0; o < kOwners; ++o) {
    owners.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        const int32_t id = r.NewId();
        auto t = std::make_shared<Target>(id);
        r.Register(id, t);
        if (r.Lookup(id) != t) ++wrong;
        if (r.Unregister(id, t.get()) != t) ++wrong;
      }
    });
  }
  // Owners finish first, so the lookups keep racing them until the last removal.
  for (auto& t : owners) t.join();
  done = true;
  for (auto& t : callbacks) t.join();

  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(r.Size(), 0u);
  // 4 owners * 200 rounds use ids 1 to 800, so the next is 801.
  EXPECT_EQ(r.NewId(), kOwners * kRounds + 1) << "every id handed out once";
}

}  // namespace
}  // namespace tavro::base

/*
 * One static State holds the process-wide values of the package. InitPackage fills it, raises the
 * ready flag and then runs the steps; a step that fails lowers the flag again. Accessors that go
 * through Ready() abort the process while the flag is down, whereas the counters and NextApEventId
 * use the state directly. The internal identity comes from RandString, which draws its bytes
 * through RandomBytes.
 */
#include "tavro/services/package.h"

#include "tavro/services/build_info.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/base/unique_fd.h"
#include "core/base/vars.h"
#include "tavro/services/registry.h"
#include "tavro/services/security_context.h"

#ifndef TAVRO_HASH_SEED_KEY
#error "TAVRO_HASH_SEED_KEY is a build setting (tavro/services/CMakeLists.txt)"
#endif

namespace tavro::services {
namespace {

struct State {
  // Stored with release and loaded with acquire, so a thread that sees true also sees the values
  // written before it.
  std::atomic<bool> ready{false};
  std::string acl_local_id;
  std::array<uint8_t, 32> hash_seed_key{};
  std::atomic<int64_t> ap_event_index{0};
  std::unique_ptr<TypeRegistry> types;
  std::vector<Permission> permissions_all;
  std::atomic<int64_t> clean_cache_hits{0};
  std::atomic<int64_t> ap_dup_scan_hits{0};
};

State& S() {
  static State state;
  return state;
}

const State& Ready() {
  const State& s = S();
  if (!s.ready.load(std::memory_order_acquire)) {
    std::fputs("services: InitPackage must run before the package values are used\n", stderr);
    std::abort();
  }
  return s;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;  // the build checks the text; nothing else reaches here
}

// Two digits make one byte, the first being the high half: "1f" gives 1 << 4 | 15 = 31. The loop
// ends early on a short text, and digits past the 64th are ignored.
std::array<uint8_t, 32> DecodeKey(std::string_view hex) {
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size() && 2 * i + 1 < hex.size(); ++i) {
    key[i] = static_cast<uint8_t>(HexDigit(hex[2 * i]) << 4 | HexDigit(hex[2 * i + 1]));
  }
  return key;
}

// Fills `buf` from the kernel's random source.
base::Error RandomBytes(uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    // The call may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from got.
    ssize_t r = getrandom(buf + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Bytes already received are kept; the device below fills only the rest.
      break;
    }
    got += static_cast<size_t>(r);
  }
  if (got == n) return {};
  // Kernels without getrandom still have the device.
  base::UniqueFd fd(open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::FsError("open", "/dev/urandom", errno);
  while (got < n) {
    ssize_t r = read(fd.get(), buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    // End of file sets no errno, so a read of 0 is reported as EIO instead of looping forever.
    if (r <= 0) return base::FsError("read", "/dev/urandom", r < 0 ? errno : EIO);
    got += static_cast<size_t>(r);
  }
  return {};
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

base::Result<std::string> RandString(size_t n) {
  static constexpr std::string_view kLetters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out;
  out.reserve(n);
  // Bytes are drawn 64 at a time; about 1 in 32 is dropped below, so 32 characters usually take
  // one batch.
  uint8_t buf[64];
  while (out.size() < n) {
    TAVRO_RETURN_IF_ERROR(RandomBytes(buf, sizeof buf));
    for (uint8_t b : buf) {
      // 248 is the largest multiple of 62 that fits a byte: bytes above it
      // are dropped so that every character is equally likely.
      if (b >= 248) continue;
      // The 248 accepted values cover the alphabet four times: 0, 62, 124 and 186 all give 'a',
      // and 247 gives '9'.
      out += kLetters[b % kLetters.size()];
      // Stops inside the batch, so the result has exactly n characters.
      if (out.size() == n) break;
    }
  }
  return out;
}

base::Error InitPackage(const InitSteps& steps) {
  State& s = S();
  if (s.ready.load(std::memory_order_acquire)) {
    return base::Error::New("services package already initialised");
  }

  // The values, in their order: the identity exists before the internal
  // context that stands for it.
  auto id = RandString(32);
  if (!id.ok()) return id.error().Prefix("internal identity");
  s.acl_local_id = std::move(id).value();
  (void)AclLocalContext();
  s.hash_seed_key = DecodeKey(TAVRO_HASH_SEED_KEY);
  s.ap_event_index.store(NowNanos());
  // The schema file is reached through one of its messages; step 6 compares this pointer with what
  // the pool finds by name.
  const google::protobuf::FileDescriptor* file = Empty::descriptor()->file();
  s.types = std::make_unique<TypeRegistry>(file);
  // Raised before the steps because they may read the values themselves, and AclLocalId() or
  // Types() would otherwise abort.
  s.ready.store(true, std::memory_order_release);

  // Step 0: every permission, from the name table.
  s.permissions_all.clear();
  // The list was cleared first, so it does not double when a start is repeated after a failed one.
  for (const auto& [number, name] : s.types->Tables<Permission>().names) {
    s.permissions_all.push_back(static_cast<Permission>(number));
  }
  // Step 1: the agent's own package version, unless a test observes it.
  if (steps.rebuild_package_version) {
    steps.rebuild_package_version();
  } else {
    RebuildPackageVersion();
  }
  // Step 2.
  if (steps.init_device_crypt) {
    if (base::Error err = steps.init_device_crypt()) {
      // Lowered again so that PackageInitialised is false and the guarded accessors abort; this
      // start has not yet published the debug variables.
      s.ready.store(false, std::memory_order_release);
      return err;
    }
  }
  // Steps 3 and 4. A rebuilt stack in the same process finds them published.
  base::PublishVar("ScanCleanCacheHits", [] { return std::to_string(CleanCacheHits().load()); });
  base::PublishVar("ScanApDupHits", [] { return std::to_string(ApDupScanHits().load()); });
  // Step 5: every registered name has a generated type behind it.
  auto* factory = google::protobuf::MessageFactory::generated_factory();
  for (const auto& name : s.types->MessageNames()) {
    const auto* d = s.types->FindMessage(name);
    // A name may have a descriptor and still lack a generated class, so both are checked.
    if (d == nullptr || factory->GetPrototype(d) == nullptr) {
      s.ready.store(false, std::memory_order_release);
      return base::Errorf("schema type %s not registered", name.c_str());
    }
  }
  // Step 6: the schema is known under "tavro.proto", with the service.
  const auto* registered =
      google::protobuf::DescriptorPool::generated_pool()->FindFileByName(std::string(kSchemaFile));
  // Comparing pointers proves that the name leads to the very descriptor the registry was built
  // from.
  if (registered != file || registered->FindServiceByName("TavroAgent") == nullptr) {
    s.ready.store(false, std::memory_order_release);
    return base::Error::New("schema tavro.proto not registered");
  }
  return {};
}

bool PackageInitialised() { return S().ready.load(std::memory_order_acquire); }

const std::string& AclLocalId() { return Ready().acl_local_id; }

const std::array<uint8_t, 32>& HashSeedKey() { return Ready().hash_seed_key; }

std::span<const uint8_t> ZeroData() {
  // Static storage keeps the returned span valid after the call.
  static constexpr std::array<uint8_t, kZeroDataSize> kZero{};
  return kZero;
}

std::string NextApEventId() {
  // fetch_add returns the old value, so a counter at 1000 gives INT64_MAX - 1001 first and
  // INT64_MAX - 1002 next. Relaxed order is enough, as calls need only distinct numbers and no
  // other data hangs on them.
  int64_t n = S().ap_event_index.fetch_add(1, std::memory_order_relaxed) + 1;
  uint64_t v = static_cast<uint64_t>(INT64_MAX) - static_cast<uint64_t>(n);
  return base::Sprintf("%llx", static_cast<unsigned long long>(v));
}

std::atomic<int64_t>& CleanCacheHits() { return S().clean_cache_hits; }
std::atomic<int64_t>& ApDupScanHits() { return S().ap_dup_scan_hits; }

const std::vector<Permission>& PermissionsAll() { return Ready().permissions_all; }

const TypeRegistry& Types() { return *Ready().types; }

}  // namespace tavro::services

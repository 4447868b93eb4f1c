#include "tavro/services/cache/clean_file_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "base/unique_fd.h"
#include "base/vars.h"
#include "core/platform/signatures.h"
#include "highwayhash/c_bindings.h"
#include "tavro/services/cache/highway_hasher.h"
#include "tavro/storage/storage.h"

#ifndef TAVRO_HASH_SEED_KEY
#error "TAVRO_HASH_SEED_KEY is a build setting (tavro/services/cache/CMakeLists.txt)"
#endif

namespace tavro::services {
namespace {

constexpr int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;  // the build checks the text; nothing else reaches here
}

// Decoded at compile time: the key is a constant of the program, not a
// value that start-up has to make.
constexpr std::array<uint8_t, 32> DecodeKey(std::string_view hex) {
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size() && 2 * i + 1 < hex.size(); ++i) {
    key[i] = static_cast<uint8_t>(HexDigit(hex[2 * i]) << 4 | HexDigit(hex[2 * i + 1]));
  }
  return key;
}

constexpr std::array<uint8_t, 32> kHashKey = DecodeKey(TAVRO_HASH_SEED_KEY);
constexpr std::array<uint8_t, kCleanCacheBlockSize> kZeroBlock{};

int64_t Nanos(const struct timespec& ts) { return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec; }

void AppendU64(Hasher256& h, uint64_t v) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  h.Append(b, sizeof b);
}

// Content keys of kinds other than kRealTime are kept only for files whose
// bytes are of a kind the file-type detection knows.
bool ContentKindAccepted(CleanCacheType kind, std::span<const uint8_t> block) {
  if (kind == CleanCacheType::kRealTime) return true;
  return platform::IsKnownKind(std::string_view(reinterpret_cast<const char*>(block.data()), block.size()));
}

bool ReadFull(int fd, uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;  // an error, or the file shrank
    got += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

const std::array<uint8_t, 32>& CleanCacheHashKey() { return kHashKey; }

std::span<const uint8_t> CleanCacheZeroBlock() { return kZeroBlock; }

std::atomic<int64_t>& CleanCacheHits() {
  static std::atomic<int64_t> hits{0};
  return hits;
}

void PublishCleanCacheVars() {
  base::PublishVar("ScanCleanCacheHits", [] { return std::to_string(CleanCacheHits().load()); });
}

FileIdentity FileIdentity::Of(const struct stat& st) {
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                      static_cast<uint64_t>(st.st_size), Nanos(st.st_mtim), Nanos(st.st_ctim)};
}

// One hasher and one read buffer, taken together by each lookup.
struct CleanFileCache::Scratch {
  Scratch() : hasher(Hasher256::New(CleanCacheHashKey())) {}
  std::unique_ptr<Hasher256> hasher;
  // All zeros between lookups: a lookup clears again only the bytes it
  // read, not the whole block each time.
  alignas(64) std::array<uint8_t, kCleanCacheBlockSize> block{};
};

// A fixed set of scratch places, each made on first use and then reused, so
// lookups allocate nothing once the pool is warm. A lookup claims a free
// place with one atomic exchange, starting from a place chosen by its thread
// so that threads rarely meet; only when every place is taken does it make a
// scratch of its own.
class CleanFileCache::ScratchPool {
 public:
  static constexpr size_t kPlaces = 64;

  class Lease {
   public:
    Lease(std::atomic<bool>* busy, Scratch* s) : busy_(busy), scratch_(s) {}
    explicit Lease(std::unique_ptr<Scratch> own) : own_(std::move(own)), scratch_(own_.get()) {}
    ~Lease() {
      if (busy_ != nullptr) busy_->store(false, std::memory_order_release);
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Scratch& operator*() const { return *scratch_; }

   private:
    std::atomic<bool>* busy_ = nullptr;
    std::unique_ptr<Scratch> own_;
    Scratch* scratch_;
  };

  Lease Take() {
    static thread_local const size_t start = std::hash<std::thread::id>{}(std::this_thread::get_id());
    for (size_t i = 0; i < kPlaces; ++i) {
      Place& p = places_[(start + i) % kPlaces];
      if (p.busy.load(std::memory_order_relaxed) || p.busy.exchange(true, std::memory_order_acquire)) continue;
      if (!p.scratch) p.scratch = std::make_unique<Scratch>();
      return Lease(&p.busy, p.scratch.get());
    }
    return Lease(std::make_unique<Scratch>());
  }

 private:
  struct Place {
    std::atomic<bool> busy{false};
    // Touched only by the holder of `busy`.
    std::unique_ptr<Scratch> scratch;
  };
  std::array<Place, kPlaces> places_;
};

struct CleanFileCache::Filters {
  Filters(uint64_t capacity, CacheVersions v)
      : info(std::make_unique<InverseBloomFilter>(capacity)),
        content(std::make_unique<InverseBloomFilter>(capacity)),
        versions(std::move(v)) {}
  std::unique_ptr<InverseBloomFilter> info;
  std::unique_ptr<InverseBloomFilter> content;
  CacheVersions versions;
};

CleanFileCache::CleanFileCache(CleanCacheType kind, uint64_t capacity, base::Clock& clock)
    : kind_(kind),
      capacity_(capacity == 0 ? kDefaultCapacity : std::min(capacity, InverseBloomFilter::kMaxCapacity)),
      clock_(clock),
      pool_(std::make_unique<ScratchPool>()),
      filters_(std::make_shared<Filters>(capacity_, CacheVersions{})) {}

CleanFileCache::~CleanFileCache() = default;

std::shared_ptr<CleanFileCache::Filters> CleanFileCache::Current() const {
  std::lock_guard lock(filters_mu_);
  return filters_;
}

void CleanFileCache::Swap(std::shared_ptr<Filters> next) {
  std::shared_ptr<Filters> old;
  {
    std::lock_guard lock(filters_mu_);
    old = std::exchange(filters_, std::move(next));
  }
  // The old filters are freed outside the lock, by whichever holder lets
  // go of them last.
}

CacheKey CleanFileCache::InfoKey(Scratch& s, const std::string& path, const FileIdentity& id) const {
  Hasher256& h = *s.hasher;
  h.Reset();
  h.Append(path.data(), path.size());
  AppendU64(h, id.size);
  AppendU64(h, static_cast<uint64_t>(id.mtime_ns));
  AppendU64(h, id.device);
  AppendU64(h, id.inode);
  AppendU64(h, static_cast<uint64_t>(id.ctime_ns));
  return h.Finalize();
}

int CleanCacheFolder::At(const std::string& path, std::string_view* name) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash + 1 == path.size()) return -1;
  const std::string_view dir(path.data(), slash == 0 ? 1 : slash);
  if (dir != dir_) {
    dir_.assign(dir);
#ifdef O_PATH
    constexpr int kFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
    // Resolved as the whole path would be; a folder that cannot be opened
    // is not tried again for each of its files.
    fd_.Reset(::open(dir_.c_str(), kFlags));
  }
  if (!fd_.valid()) return -1;
  *name = std::string_view(path).substr(slash + 1);
  return fd_.get();
}

base::UniqueFd CleanFileCache::OpenForContent(const std::string& path, const FileIdentity& id,
                                              CleanCacheFolder* folder) {
  if (id.size == 0 || id.size > kCleanCacheBlockSize) return {};
  // No link is followed and nothing waits: a path swapped for a link, a FIFO
  // or a device since the walk saw it must not stall the lookup.
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
  std::string_view name;
  const int at = folder != nullptr ? folder->At(path, &name) : -1;
  // The name is the tail of `path`, so it ends where the path's text does.
  base::UniqueFd fd(at >= 0 ? ::openat(at, name.data(), kFlags) : ::open(path.c_str(), kFlags));
  if (!fd.valid()) return {};
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || FileIdentity::Of(st) != id) return {};
  return fd;
}

bool CleanFileCache::Unchanged(int fd, const FileIdentity& id) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && FileIdentity::Of(st) == id;
}

std::optional<CacheKey> CleanFileCache::ContentKey(Scratch& s, int fd, const FileIdentity& id) const {
  // A read writes only the first id.size bytes (at most the block).
  struct Clear {
    Scratch& s;
    size_t n;
    ~Clear() { std::memset(s.block.data(), 0, n); }
  } clear{s, std::min<size_t>(id.size, kCleanCacheBlockSize)};
  if (!ReadFull(fd, s.block.data(), id.size)) return std::nullopt;
  if (!ContentKindAccepted(kind_, s.block)) return std::nullopt;
  Hasher256& h = *s.hasher;
  h.Reset();
  h.Append(s.block.data(), s.block.size());
  AppendU64(h, id.size);
  return h.Finalize();
}

CleanCacheLookup CleanFileCache::Get(const std::string& path, const struct stat& info, bool keep_open,
                                     CleanCacheFolder* folder) const {
  if (!S_ISREG(info.st_mode)) return {};
  if (info.st_size == 0) return {.hit = true};
  const int64_t now = clock_.Now().UnixNanos();
  const FileIdentity id = FileIdentity::Of(info);
  const std::shared_ptr<Filters> f = Current();
  auto lease = pool_->Take();
  CleanCacheToken token{.info = InfoKey(*lease, path, id), .identity = id, .looked_up_ns = now};
  if (f->info->Test(token.info)) return {.hit = true};
  base::UniqueFd fd = OpenForContent(path, id, folder);
  if (fd.valid()) token.content = ContentKey(*lease, fd.get(), id);
  if (token.content && f->content->Test(*token.content)) {
    // A write during the read moves the change time: a hit stands only for
    // bytes that were the file's bytes at the identity looked up.
    if (Unchanged(fd.get(), id)) {
      // The bytes just read are known clean: a settled file is learned
      // under its information too, so that the next lookup of a copy or a
      // moved file reads nothing.
      if (Settled(token)) f->info->Add(token.info);
      return {.hit = true};
    }
    token.content.reset();
  }
  // A miss keeps nothing yet: Insert, after the scan, finds any write since
  // the lookup (the change time moves) before it learns the content key, so
  // bytes torn by a write during the read are never learned.
  CleanCacheLookup miss{.hit = false, .token = std::move(token)};
  if (keep_open && miss.token->content) miss.file = std::move(fd);
  return miss;
}

bool CleanFileCache::Settled(const CleanCacheToken& token) {
  // Measured from the lookup, not from now: a write after the lookup within
  // the same tick of the file-system clock would leave the change time as it
  // was, but only for a file changed within a tick of the lookup.
  const int64_t settle = std::chrono::nanoseconds(kSettleTime).count();
  return token.looked_up_ns - token.identity.mtime_ns >= settle && token.looked_up_ns - token.identity.ctime_ns >= settle;
}

CacheInsertResult CleanFileCache::Insert(const std::string& path, const CleanCacheToken& token,
                                         FileScanOutcome outcome) {
  return Insert(path, token, outcome, -1);
}

CacheInsertResult CleanFileCache::Insert(const std::string& path, const CleanCacheToken& token,
                                         FileScanOutcome outcome, int file) {
  if (outcome != FileScanOutcome::kClean) return CacheInsertResult::kNotClean;
  if (!Settled(token)) return CacheInsertResult::kTooRecent;
  struct stat st;
  const bool seen = file >= 0 ? ::fstat(file, &st) == 0 && st.st_nlink > 0 : ::lstat(path.c_str(), &st) == 0;
  if (!seen || !S_ISREG(st.st_mode) || FileIdentity::Of(st) != token.identity) {
    return CacheInsertResult::kChanged;
  }
  const std::shared_ptr<Filters> f = Current();
  f->info->Add(token.info);
  if (token.content) f->content->Add(*token.content);
  return CacheInsertResult::kInserted;
}

CacheInsertResult CleanFileCache::Set(const std::string& path, const struct stat& info) {
  CleanCacheLookup found = Get(path, info);
  if (!found.token) return found.hit ? CacheInsertResult::kInserted : CacheInsertResult::kNotClean;
  return Insert(path, *found.token, FileScanOutcome::kClean);
}

uint64_t CleanFileCache::InfoCount() const { return Current()->info->Count(); }
uint64_t CleanFileCache::ContentCount() const { return Current()->content->Count(); }

void CleanFileCache::Reset() { Swap(std::make_shared<Filters>(capacity_, Current()->versions)); }

void CleanFileCache::BindVersions(const CacheVersions& versions) {
  if (Current()->versions == versions) return;
  Swap(std::make_shared<Filters>(capacity_, versions));
}

CacheVersions CleanFileCache::Versions() const { return Current()->versions; }

std::array<std::string, 2> CleanFileCache::StorageKeys(CleanCacheType kind) {
  std::string suffix;
  if (kind == CleanCacheType::kOnDemand) suffix = "-ds";
  if (kind == CleanCacheType::kOneScan) suffix = "-cs";
  return {"fcc-info" + suffix, "fcc-hash" + suffix};
}

uint64_t CleanFileCache::HashKeyId() {
  static const uint64_t id = [] {
    uint64_t words[4];
    LoadHashKeyWords(CleanCacheHashKey(), words);
    constexpr std::string_view kLabel = "clean-file cache key id";
    return HighwayHash64(words, kLabel.data(), kLabel.size());
  }();
  return id;
}

base::Error CleanFileCache::WriteTo(storage::Storage& store) const {
  const std::shared_ptr<Filters> f = Current();
  const auto keys = StorageKeys(kind_);
  const InverseBloomFilter* filters[2] = {f->info.get(), f->content.get()};
  const CacheFilterRole roles[2] = {CacheFilterRole::kInfo, CacheFilterRole::kContent};
  base::Error first;
  for (int i = 0; i < 2; ++i) {
    base::Error err;
    if (filters[i]->Count() == 0) {
      err = store.Delete(storage::StoreType::kSvccfg, keys[i]);
    } else {
      CacheRecordWriter w({static_cast<int32_t>(kind_), roles[i], HashKeyId(), capacity_, f->versions});
      filters[i]->ForEach([&w](const FilterKey& k) { w.Add(k); });
      err = store.SaveRaw(storage::StoreType::kSvccfg, keys[i], w.Finish());
    }
    if (err && !first) first = err.Prefix(keys[i]);
  }
  return first;
}

base::Error CleanFileCache::ReadFrom(storage::Storage& store) {
  auto next = std::make_shared<Filters>(capacity_, CacheVersions{});
  const auto keys = StorageKeys(kind_);
  InverseBloomFilter* filters[2] = {next->info.get(), next->content.get()};
  const CacheFilterRole roles[2] = {CacheFilterRole::kInfo, CacheFilterRole::kContent};
  std::optional<CacheVersions> versions[2];
  base::Error first;
  for (int i = 0; i < 2; ++i) {
    auto found = store.ViewRaw(storage::StoreType::kSvccfg, keys[i]);
    base::Error err;
    if (!found.ok()) {
      err = found.error();
    } else if (*found) {
      const std::shared_ptr<const storage::RawView>& view = *found;
      auto record = DecodeCacheRecord(view->bytes());
      if (!record.ok()) {
        err = record.error();
      } else if (record->header.key_id != HashKeyId()) {
        err = base::Error::New("made with another hash key");
      } else if (record->header.kind != static_cast<int32_t>(kind_) || record->header.role != roles[i]) {
        err = base::Error::New("record of another cache");
      } else {
        // A record saved at this capacity is read where it lies: an agent
        // that learned millions of files starts without copying them, and
        // only the pages that lookups touch become resident.
        if (record->header.capacity != capacity_ || !filters[i]->AdoptBase(view, record->keys)) {
          for (uint64_t k = 0; k < record->count; ++k) filters[i]->Add(record->Key(k));
        }
        view->Evict();
        versions[i] = record->header.versions;
      }
    }
    if (err && !first) first = err.Prefix(keys[i]);
  }
  if (versions[0] && versions[1] && *versions[0] != *versions[1]) {
    // Results of two definitions: keep one set, the one that recognises more.
    next->content = std::make_unique<InverseBloomFilter>(capacity_);
    versions[1].reset();
  }
  if (versions[0]) next->versions = *versions[0];
  else if (versions[1]) next->versions = *versions[1];
  Swap(std::move(next));
  return first;
}

}  // namespace tavro::services

// C entry points of libqxquar. Handles are checked against the live ones, so
// a stale or foreign handle gives QUAR_E_INVALID_PARAMETER instead of a crash.
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/include/qxquar.h"
#include "engine/qxquar/meta.h"
#include "engine/qxquar/store.h"

namespace tavro::qxquar {
namespace {

// Checks the arguments of the C calls and hands the work to a Store. A handle is the address of a
// Store or an Enumeration, used as a key in one registry that holds the object by shared_ptr.
// Calls that work on a store copy that pointer under the registry lock and go on after releasing
// it, so closing the handle on another thread does not free an object in use. An enumeration takes
// its ids when it is created and reads each entry only when its turn comes.
struct Enumeration {
  std::shared_ptr<Store> store;
  // Guards next, so that threads sharing one enumeration are given different ids.
  std::mutex mu;
  std::vector<std::string> ids;
  size_t next = 0;
};

struct Registry {
  // Guards both maps. Adding, reading and restoring run after it is released, so a long copy does
  // not hold up calls on other stores.
  std::mutex mu;
  std::unordered_map<QuarStore*, std::shared_ptr<Store>> stores;
  std::unordered_map<QuarEnum*, std::shared_ptr<Enumeration>> enums;
};

Registry& Reg() {
  // Destroyed when the library is unloaded; handles do not outlive it.
  static Registry r;
  return r;
}

// The handle is only compared as a key, not dereferenced. An unknown or null one gives a null
// pointer, which callers must test.
std::shared_ptr<Store> FindStore(QUAR_HANDLE h) {
  std::lock_guard<std::mutex> lock(Reg().mu);
  auto it = Reg().stores.find(h);
  return it == Reg().stores.end() ? nullptr : it->second;
}

// Ids are names of files inside the store, so anything that could reach
// elsewhere ("/", "..") or is not an id the store made is never used. Such a
// text names no entry, and is answered as an unknown id is; only a missing
// argument is a bad parameter.
QUAR_STATUS IdArg(const char* id, std::string* out) {
  if (id == nullptr) return QUAR_E_INVALID_PARAMETER;
  // Reads at most 64 bytes, so an overlong text is not scanned to its end. A 32-character id gives
  // 32; anything of 64 or more gives 64 and is refused.
  size_t n = strnlen(id, 64);
  if (n == 64) return QUAR_E_PATH_NOT_FOUND;
  std::string s(id, n);
  if (s.find('/') != std::string::npos || s.find("..") != std::string::npos || !ValidId(s)) {
    return QUAR_E_PATH_NOT_FOUND;
  }
  *out = std::move(s);
  return QUAR_OK;
}

// Only null fails. An empty text passes, so a caller that needs more must test for it, as
// QuarAddFile does for the path.
bool TextArg(const char* p, std::string* out) {
  if (p == nullptr) return false;
  *out = p;
  return true;
}

}  // namespace
}  // namespace tavro::qxquar

using tavro::qxquar::Enumeration;
using tavro::qxquar::FindStore;
using tavro::qxquar::IdArg;
using tavro::qxquar::Reg;
using tavro::qxquar::Store;
using tavro::qxquar::TextArg;

extern "C" {

__attribute__((visibility("default"))) QUAR_STATUS QuarCreateEx(QUAR_HANDLE* store,
                                                                const QuarCreateParams* params) {
  // The size must match exactly, which refuses a caller built with another layout of the struct.
  if (store == nullptr || params == nullptr || params->nStructSize != sizeof(QuarCreateParams) ||
      params->nFlags != 0) {
    return QUAR_E_INVALID_PARAMETER;
  }
  auto s = std::make_shared<Store>();
  // Taken before s is moved into the map, because s is null afterwards.
  auto* h = reinterpret_cast<QuarStore*>(s.get());
  std::lock_guard<std::mutex> lock(Reg().mu);
  Reg().stores.emplace(h, std::move(s));
  *store = h;
  return QUAR_OK;
}

__attribute__((visibility("default"))) QUAR_STATUS QuarSetStringOption(QUAR_HANDLE store,
                                                                       int32_t option,
                                                                       const char* value) {
  auto s = FindStore(store);
  std::string v;
  // An empty value gets through here and is left for the Store to judge.
  if (!s || !TextArg(value, &v)) return QUAR_E_INVALID_PARAMETER;
  switch (option) {
    case QUAR_OPT_FOLDER: return s->SetFolder(v);
    // Despite the option's name, the limit applies to each file and not to the store's total.
    case QUAR_OPT_MAX_STORAGE: return s->SetMaxFileSize(v);
    default: return QUAR_E_INVALID_PARAMETER;
  }
}

__attribute__((visibility("default"))) QUAR_STATUS QuarAddFile(QUAR_HANDLE store, const char* path,
                                                               const char* threatName,
                                                               int32_t scanStatus,
                                                               int32_t scanTypeFlags,
                                                               void* reserved, QuarData** data) {
  auto s = FindStore(store);
  std::string p, t;
  // The threat name may be empty but not null; the path may be neither.
  if (!s || !TextArg(path, &p) || p.empty() || !TextArg(threatName, &t) || reserved != nullptr ||
      data == nullptr) {
    return QUAR_E_INVALID_PARAMETER;
  }
  *data = nullptr;
  // The record pointer was cleared first, so a failed add does not leave the caller's old value in
  // it. The cast keeps the bits of the flags: -1 becomes 0xFFFFFFFF.
  return s->Add(p, t, scanStatus, static_cast<uint32_t>(scanTypeFlags), data);
}

__attribute__((visibility("default"))) QUAR_STATUS QuarReleaseData(QUAR_HANDLE store, QuarData* data) {
  auto s = FindStore(store);
  if (!s || data == nullptr) return QUAR_E_INVALID_PARAMETER;
  return s->Release(data);
}

__attribute__((visibility("default"))) QUAR_STATUS QuarRestoreFile(QUAR_HANDLE store,
                                                                   const char* quarId,
                                                                   const char* destination,
                                                                   int32_t flags, void* reserved) {
  auto s = FindStore(store);
  std::string id, dest;
  if (!s || quarId == nullptr || reserved != nullptr) return QUAR_E_INVALID_PARAMETER;
  // Deleting needs no destination: the text is not even read then, and dest stays empty. For other
  // flags an empty text passes and is answered by Restore.
  if (flags != QUAR_RESTORE_DELETE && !TextArg(destination, &dest)) return QUAR_E_INVALID_PARAMETER;
  // Comes after the argument checks, so a null argument is reported as such even when the id is
  // unknown too.
  if (QUAR_STATUS st = IdArg(quarId, &id); st != QUAR_OK) return st;
  return s->Restore(id, dest, flags);
}

__attribute__((visibility("default"))) QUAR_STATUS QuarEnumCreate(QUAR_HANDLE store,
                                                                  QUAR_ENUM_HANDLE* en) {
  auto s = FindStore(store);
  if (!s || en == nullptr) return QUAR_E_INVALID_PARAMETER;
  auto e = std::make_shared<Enumeration>();
  e->store = s;
  // The walk goes over the entries present now; those deleted before their
  // turn are skipped, so deleting from inside the walk is safe.
  if (QUAR_STATUS st = s->List(&e->ids); st != QUAR_OK) return st;
  auto* h = reinterpret_cast<QuarEnum*>(e.get());
  std::lock_guard<std::mutex> lock(Reg().mu);
  Reg().enums.emplace(h, std::move(e));
  *en = h;
  return QUAR_OK;
}

__attribute__((visibility("default"))) QUAR_STATUS QuarEnumNext(QUAR_ENUM_HANDLE en, QuarData** data) {
  // A reference of this call's own, so that QuarEnumDelete on another thread cannot free the
  // enumeration during the read.
  std::shared_ptr<Enumeration> e;
  {
    std::lock_guard<std::mutex> lock(Reg().mu);
    auto it = Reg().enums.find(en);
    if (it != Reg().enums.end()) e = it->second;
  }
  if (!e || data == nullptr) return QUAR_E_INVALID_PARAMETER;
  *data = nullptr;
  std::lock_guard<std::mutex> lock(e->mu);
  while (e->next < e->ids.size()) {
    // The position moves on before the read, so an entry that fails is not tried again by the next
    // call. With ids a, b, c and b deleted, the calls give a, then c, then QUAR_NO_MORE_ENTRIES.
    const std::string& id = e->ids[e->next++];
    QUAR_STATUS st = e->store->Get(id, data);
    // Only a vanished entry is passed over; any other failure goes back to the caller.
    if (st == QUAR_E_PATH_NOT_FOUND) continue;
    return st;
  }
  return QUAR_NO_MORE_ENTRIES;
}

__attribute__((visibility("default"))) QUAR_STATUS QuarEnumDelete(QUAR_HANDLE store,
                                                                  QUAR_ENUM_HANDLE en) {
  std::lock_guard<std::mutex> lock(Reg().mu);
  auto it = Reg().enums.find(en);
  // A null store skips the ownership check. Otherwise the addresses are compared without using the
  // store, so an enumeration can still be deleted after QuarDelete on its store.
  if (it == Reg().enums.end() || (store != nullptr && it->second->store.get() !=
                                                        reinterpret_cast<Store*>(store))) {
    return QUAR_E_INVALID_PARAMETER;
  }
  Reg().enums.erase(it);
  return QUAR_OK;
}

__attribute__((visibility("default"))) QUAR_STATUS QuarDelete(QUAR_HANDLE store) {
  // Declared outside the locked block, so that if this is the last reference the Store is
  // destroyed after the registry lock is released.
  std::shared_ptr<Store> s;
  {
    std::lock_guard<std::mutex> lock(Reg().mu);
    auto it = Reg().stores.find(store);
    if (it == Reg().stores.end()) return QUAR_E_INVALID_PARAMETER;
    s = std::move(it->second);
    Reg().stores.erase(it);
  }
  // Open enumerations keep the store alive until they are deleted; records
  // not yet released are freed with it.
  return QUAR_OK;
}

__attribute__((visibility("default"))) QUAR_STATUS QuarGetData(QUAR_HANDLE store, const char* quarId,
                                                               QuarData** data) {
  auto s = FindStore(store);
  std::string id;
  if (!s || quarId == nullptr || data == nullptr) return QUAR_E_INVALID_PARAMETER;
  *data = nullptr;
  if (QUAR_STATUS st = IdArg(quarId, &id); st != QUAR_OK) return st;
  return s->Get(id, data);
}

__attribute__((visibility("default"))) QUAR_STATUS QuarSetExtraData(QUAR_HANDLE store,
                                                                    const char* quarId,
                                                                    const void* extra, int32_t size) {
  auto s = FindStore(store);
  std::string id;
  // Null data is allowed only with size 0. Negative sizes must be refused here, since the cast to
  // size_t below would turn -1 into a huge length.
  if (!s || quarId == nullptr || size < 0 || size > QUAR_MAX_EXTRA_DATA || (extra == nullptr && size > 0)) {
    return QUAR_E_INVALID_PARAMETER;
  }
  if (QUAR_STATUS st = IdArg(quarId, &id); st != QUAR_OK) return st;
  return s->SetExtra(id, static_cast<const uint8_t*>(extra), static_cast<size_t>(size));
}

}  // extern "C"

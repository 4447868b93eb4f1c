#include "engine/qxquar/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "core/base/error.h"
#include "core/base/strings.h"
#include "core/base/unique_fd.h"

namespace tavro::qxquar {
namespace {

using base::UniqueFd;

constexpr char kMagic[8] = {'Q', 'X', 'Q', 'D', 'A', 'T', 'A', '1'};
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kHeaderSize = sizeof(kMagic) + kNonceSize;
constexpr size_t kChunk = 64 * 1024;
constexpr const char* kKeyName = ".qxkey";

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

bool RandomBytes(uint8_t* buf, size_t n) {
  while (n > 0) {
    ssize_t r = getrandom(buf, n, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    buf += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

std::string RandomId() {
  uint8_t b[16];
  if (!RandomBytes(b, sizeof b)) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (uint8_t x : b) {
    id += kHex[x >> 4];
    id += kHex[x & 15];
  }
  return id;
}

bool WriteAll(int fd, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads up to n bytes; returns the count, or -1 with errno set.
ssize_t ReadFull(int fd, void* data, size_t n) {
  auto* p = static_cast<uint8_t*>(data);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, p + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

bool ReadFile(const std::string& path, size_t limit, std::string* out, int* err) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    *err = errno;
    return false;
  }
  out->clear();
  char buf[8192];
  for (;;) {
    ssize_t r = ::read(fd.get(), buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return false;
    }
    if (r == 0) return true;
    out->append(buf, static_cast<size_t>(r));
    if (out->size() > limit) {
      *err = EFBIG;
      return false;
    }
  }
}

// Writes `data` to `path` through a temporary file and a rename, so readers
// see either the old or the new content.
int WriteFileAtomic(const std::string& dir, const std::string& path, const std::string& data) {
  std::string tmp = dir + "/.tmp-" + RandomId();
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return errno;
  if (!WriteAll(fd.get(), data.data(), data.size()) || ::fsync(fd.get()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return err;
  }
  fd.Reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return err;
  }
  return 0;
}

std::string Hex(const uint8_t* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kHex[p[i] >> 4];
    s += kHex[p[i] & 15];
  }
  return s;
}

}  // namespace

QUAR_STATUS StatusFromErrno(int err) {
  switch (err) {
    case 0: return QUAR_OK;
    case ENOSPC: return QUAR_E_NOT_ENOUGH_SPACE;
    case EEXIST: return QUAR_E_ALREADY_EXISTS;
    case ENOENT:
    case ENOTDIR: return QUAR_E_PATH_NOT_FOUND;
    case EACCES: return QUAR_E_ACCESS_DENIED;
    case EPERM:
    case EROFS: return QUAR_E_INSUFFICIENT_PRIVILEGES;
    case EDQUOT:
    case EFBIG: return QUAR_E_MAX_STORAGE;
    case ENOMEM:
    case EMFILE:
    case ENFILE:
    case EAGAIN: return QUAR_E_NO_RESOURCES;
    case ELOOP:
    case EINVAL:
    case ENAMETOOLONG: return QUAR_E_INVALID_PARAMETER;
    default: return QUAR_E_IO;
  }
}

struct Store::Record {
  QuarData data{};
  std::string id, path, threat, hash, uid;
  std::vector<uint8_t> extra;
};

Store::~Store() {
  for (QuarData* d : records_) delete reinterpret_cast<Record*>(d);
}

std::string Store::EntryPath(const std::string& id, const char* suffix) const {
  return folder_ + "/" + id + suffix;
}

QUAR_STATUS Store::SetFolder(const std::string& folder) {
  if (folder.empty() || folder.find('\0') != std::string::npos) return QUAR_E_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(mu_);
  // The folder keeps quarantined malware and the key that decodes it: only
  // its owner may enter it.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return StatusFromErrno(errno);
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) return StatusFromErrno(errno);
  if (!S_ISDIR(st.st_mode)) return QUAR_E_PATH_NOT_FOUND;

  std::string key_path = folder + "/" + kKeyName;
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string key;
    int err = 0;
    if (ReadFile(key_path, 64, &key, &err)) {
      if (key.size() != key_.size()) return QUAR_E_IO;
      std::copy(key.begin(), key.end(), key_.begin());
      folder_ = folder;
      return QUAR_OK;
    }
    if (err != ENOENT) return StatusFromErrno(err);
    // First use: make the key in a temporary file and link it into place, so
    // two stores opening the folder at once agree on one key.
    uint8_t fresh[32];
    if (!RandomBytes(fresh, sizeof fresh)) return QUAR_E_NO_RESOURCES;
    std::string tmp = folder + "/.tmp-" + RandomId();
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return StatusFromErrno(errno);
    bool ok = WriteAll(fd.get(), fresh, sizeof fresh) && ::fsync(fd.get()) == 0;
    err = errno;
    fd.Reset();
    if (ok && ::link(tmp.c_str(), key_path.c_str()) != 0 && errno != EEXIST) {
      ok = false;
      err = errno;
    }
    ::unlink(tmp.c_str());
    if (!ok) return StatusFromErrno(err);
  }
  return QUAR_E_IO;
}

QUAR_STATUS Store::SetMaxStorage(const std::string& value) {
  auto n = base::ParseUint(value);
  if (value.empty() || !n) return QUAR_E_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(mu_);
  max_storage_ = *n;
  return QUAR_OK;
}

QUAR_STATUS Store::LoadMeta(const std::string& id, EntryMeta* meta) {
  std::string text;
  int err = 0;
  if (!ReadFile(EntryPath(id, ".meta"), kMaxMetaSize, &text, &err)) {
    return err == EFBIG ? QUAR_E_IO : StatusFromErrno(err);
  }
  auto m = DecodeMeta(text);
  if (!m || m->id != id) return QUAR_E_IO;
  *meta = std::move(*m);
  return QUAR_OK;
}

QUAR_STATUS Store::WriteMeta(const EntryMeta& meta) {
  return StatusFromErrno(WriteFileAtomic(folder_, EntryPath(meta.id, ".meta"), EncodeMeta(meta)));
}

QUAR_STATUS Store::RemoveEntry(const std::string& id) {
  if (::unlink(EntryPath(id, ".meta").c_str()) != 0) {
    return errno == ENOENT ? QUAR_E_PATH_NOT_FOUND : QUAR_E_CANNOT_DELETE;
  }
  if (::unlink(EntryPath(id, ".dat").c_str()) != 0 && errno != ENOENT) return QUAR_E_CANNOT_DELETE;
  return QUAR_OK;
}

QuarData* Store::MakeRecord(const EntryMeta& m) {
  auto* r = new Record;
  r->id = m.id;
  r->path = m.path;
  r->threat = m.threat;
  r->hash = m.sha256;
  r->uid = std::to_string(m.uid);
  r->extra = m.extra;
  QuarData& d = r->data;
  d.size = sizeof(QuarData);
  d.quarId = r->id.c_str();
  d.path = r->path.c_str();
  d.threatName = r->threat.c_str();
  d.scanStatus = m.status;
  d.quarantineTime = m.time;
  d.times[0] = m.mtime;
  d.times[1] = m.ctime;
  d.extraData = r->extra.empty() ? nullptr : r->extra.data();
  d.extraDataSize = static_cast<uint32_t>(r->extra.size());
  d.fileSize = m.size;
  d.fileHash = r->hash.c_str();
  d.st_mode = m.mode;
  d.dirSeparator = '/';
  d.dataExType = QUAR_DATA_EX_NONE;
  d.uScanTypeFlags = m.flags;
  d.userSid = r->uid.c_str();
  // QuarData is the first member, so the record's address is the data's.
  static_assert(offsetof(Record, data) == 0);
  records_.insert(&d);
  return &d;
}

QUAR_STATUS Store::Release(QuarData* data) {
  std::lock_guard<std::mutex> lock(mu_);
  if (records_.erase(data) == 0) return QUAR_E_INVALID_PARAMETER;
  delete reinterpret_cast<Record*>(data);
  return QUAR_OK;
}

QUAR_STATUS Store::Add(const std::string& path, const std::string& threat, int32_t status,
                       uint32_t flags, QuarData** out) {
  std::lock_guard<std::mutex> lock(mu_);
  if (folder_.empty()) return QUAR_E_INVALID_PARAMETER;
  // The file itself is moved, never what a symbolic link points at.
  UniqueFd src(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!src.valid()) return StatusFromErrno(errno);
  struct stat st;
  if (::fstat(src.get(), &st) != 0) return StatusFromErrno(errno);
  if (!S_ISREG(st.st_mode)) return QUAR_E_INVALID_PARAMETER;

  if (max_storage_ > 0) {
    uint64_t used = 0;
    std::vector<std::string> ids;
    if (QUAR_STATUS s = ListLocked(&ids); s != QUAR_OK) return s;
    for (const auto& id : ids) {
      EntryMeta m;
      if (LoadMeta(id, &m) == QUAR_OK) used += m.size;
    }
    if (used + static_cast<uint64_t>(st.st_size) > max_storage_) return QUAR_E_MAX_STORAGE;
  }

  EntryMeta meta;
  meta.id = RandomId();
  if (meta.id.empty()) return QUAR_E_NO_RESOURCES;
  meta.path = path;
  meta.threat = threat;
  meta.status = status;
  meta.flags = flags;
  meta.time = ::time(nullptr);
  meta.mtime = st.st_mtim.tv_sec;
  meta.ctime = st.st_ctim.tv_sec;
  meta.mode = static_cast<uint16_t>(st.st_mode);
  meta.uid = st.st_uid;

  std::string dat = EntryPath(meta.id, ".dat");
  UniqueFd dst(::open(dat.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!dst.valid()) return StatusFromErrno(errno);
  auto fail = [&](QUAR_STATUS s) {
    ::unlink(dat.c_str());
    return s;
  };

  uint8_t nonce[kNonceSize];
  if (!RandomBytes(nonce, sizeof nonce)) return fail(QUAR_E_NO_RESOURCES);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  MdCtx md(EVP_MD_CTX_new());
  int len = 0;
  if (!ctx || !md || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const uint8_t*>(meta.id.data()),
                        static_cast<int>(meta.id.size())) != 1 ||
      EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return fail(QUAR_E_NO_RESOURCES);
  }
  if (!WriteAll(dst.get(), kMagic, sizeof kMagic) || !WriteAll(dst.get(), nonce, sizeof nonce)) {
    return fail(StatusFromErrno(errno));
  }
  std::vector<uint8_t> in(kChunk), enc(kChunk + 32);
  uint64_t total = 0;
  for (;;) {
    ssize_t r = ReadFull(src.get(), in.data(), in.size());
    if (r < 0) return fail(StatusFromErrno(errno));
    if (r == 0) break;
    total += static_cast<uint64_t>(r);
    if (EVP_DigestUpdate(md.get(), in.data(), static_cast<size_t>(r)) != 1 ||
        EVP_EncryptUpdate(ctx.get(), enc.data(), &len, in.data(), static_cast<int>(r)) != 1) {
      return fail(QUAR_E_IO);
    }
    if (!WriteAll(dst.get(), enc.data(), static_cast<size_t>(len))) return fail(StatusFromErrno(errno));
  }
  uint8_t tag[kTagSize];
  uint8_t digest[32];
  unsigned dlen = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), enc.data(), &len) != 1 ||
      !WriteAll(dst.get(), enc.data(), static_cast<size_t>(len)) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) != 1 ||
      !WriteAll(dst.get(), tag, sizeof tag) || EVP_DigestFinal_ex(md.get(), digest, &dlen) != 1) {
    return fail(errno ? StatusFromErrno(errno) : QUAR_E_IO);
  }
  if (::fsync(dst.get()) != 0) return fail(StatusFromErrno(errno));
  dst.Reset();
  meta.size = total;
  meta.sha256 = Hex(digest, dlen);

  if (QUAR_STATUS s = WriteMeta(meta); s != QUAR_OK) return fail(s);
  // Only once the entry is safely stored does the original go away; when it
  // cannot, the entry is dropped again so the file is not in two places.
  if (::unlink(path.c_str()) != 0) {
    int err = errno;
    ::unlink(EntryPath(meta.id, ".meta").c_str());
    ::unlink(dat.c_str());
    return err == ENOENT ? QUAR_E_PATH_NOT_FOUND : QUAR_E_CANNOT_DELETE;
  }
  if (out != nullptr) *out = MakeRecord(meta);
  return QUAR_OK;
}

QUAR_STATUS Store::Get(const std::string& id, QuarData** out) {
  std::lock_guard<std::mutex> lock(mu_);
  if (folder_.empty()) return QUAR_E_INVALID_PARAMETER;
  EntryMeta meta;
  if (QUAR_STATUS s = LoadMeta(id, &meta); s != QUAR_OK) return s;
  *out = MakeRecord(meta);
  return QUAR_OK;
}

QUAR_STATUS Store::SetExtra(const std::string& id, const uint8_t* data, size_t size) {
  std::lock_guard<std::mutex> lock(mu_);
  if (folder_.empty()) return QUAR_E_INVALID_PARAMETER;
  EntryMeta meta;
  if (QUAR_STATUS s = LoadMeta(id, &meta); s != QUAR_OK) return s;
  meta.extra.assign(data, data + size);
  return WriteMeta(meta);
}

QUAR_STATUS Store::List(std::vector<std::string>* ids) {
  std::lock_guard<std::mutex> lock(mu_);
  return ListLocked(ids);
}

QUAR_STATUS Store::ListLocked(std::vector<std::string>* ids) {
  if (folder_.empty()) return QUAR_E_INVALID_PARAMETER;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder_.c_str()), ::closedir);
  if (!dir) return StatusFromErrno(errno);
  std::vector<std::pair<int64_t, std::string>> found;
  errno = 0;
  while (struct dirent* e = ::readdir(dir.get())) {
    std::string_view name(e->d_name);
    if (name.size() != 37 || !base::HasSuffix(name, ".meta")) continue;
    std::string id(name.substr(0, 32));
    if (!ValidId(id)) continue;
    EntryMeta m;
    // An entry deleted or damaged since the directory was read is skipped.
    if (LoadMeta(id, &m) != QUAR_OK) continue;
    found.emplace_back(m.time, std::move(id));
  }
  std::sort(found.begin(), found.end());
  ids->clear();
  for (auto& f : found) ids->push_back(std::move(f.second));
  return QUAR_OK;
}

QUAR_STATUS Store::CopyOut(const EntryMeta& meta, const std::string& destination) {
  UniqueFd src(::open(EntryPath(meta.id, ".dat").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!src.valid()) return errno == ENOENT ? QUAR_E_IO : StatusFromErrno(errno);
  struct stat st;
  if (::fstat(src.get(), &st) != 0) return StatusFromErrno(errno);
  if (static_cast<uint64_t>(st.st_size) != kHeaderSize + meta.size + kTagSize) return QUAR_E_IO;
  char magic[sizeof kMagic];
  uint8_t nonce[kNonceSize];
  if (ReadFull(src.get(), magic, sizeof magic) != sizeof magic ||
      std::memcmp(magic, kMagic, sizeof magic) != 0 ||
      ReadFull(src.get(), nonce, sizeof nonce) != sizeof nonce) {
    return QUAR_E_IO;
  }
  // Exclusive creation: an existing file, or a symbolic link planted at the
  // destination, is never written through.
  mode_t mode = meta.mode & 0777;
  UniqueFd dst(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      mode));
  if (!dst.valid()) return StatusFromErrno(errno);
  auto fail = [&](QUAR_STATUS s) {
    dst.Reset();
    ::unlink(destination.c_str());
    return s;
  };
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const uint8_t*>(meta.id.data()),
                        static_cast<int>(meta.id.size())) != 1) {
    return fail(QUAR_E_NO_RESOURCES);
  }
  std::vector<uint8_t> in(kChunk), dec(kChunk + 32);
  uint64_t left = meta.size;
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(left, in.size()));
    ssize_t r = ReadFull(src.get(), in.data(), want);
    if (r < 0) return fail(StatusFromErrno(errno));
    if (static_cast<size_t>(r) != want) return fail(QUAR_E_IO);
    if (EVP_DecryptUpdate(ctx.get(), dec.data(), &len, in.data(), static_cast<int>(r)) != 1) {
      return fail(QUAR_E_IO);
    }
    if (!WriteAll(dst.get(), dec.data(), static_cast<size_t>(len))) return fail(StatusFromErrno(errno));
    left -= want;
  }
  uint8_t tag[kTagSize];
  if (ReadFull(src.get(), tag, sizeof tag) != sizeof tag ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), dec.data(), &len) != 1) {
    // Damaged or foreign content is not handed out.
    return fail(QUAR_E_IO);
  }
  if (!WriteAll(dst.get(), dec.data(), static_cast<size_t>(len))) return fail(StatusFromErrno(errno));
  struct timespec times[2] = {{meta.mtime, 0}, {meta.mtime, 0}};
  ::futimens(dst.get(), times);
  if (::fsync(dst.get()) != 0) return fail(StatusFromErrno(errno));
  return QUAR_OK;
}

QUAR_STATUS Store::Restore(const std::string& id, const std::string& destination, int32_t flags) {
  std::lock_guard<std::mutex> lock(mu_);
  if (folder_.empty()) return QUAR_E_INVALID_PARAMETER;
  if (flags == QUAR_RESTORE_DELETE) return RemoveEntry(id);
  if (flags != QUAR_RESTORE_COPY && flags != QUAR_RESTORE_MOVE) return QUAR_E_INVALID_PARAMETER;
  if (destination.empty()) return QUAR_E_INVALID_PARAMETER;
  EntryMeta meta;
  if (QUAR_STATUS s = LoadMeta(id, &meta); s != QUAR_OK) return s;
  if (QUAR_STATUS s = CopyOut(meta, destination); s != QUAR_OK) return s;
  if (flags == QUAR_RESTORE_MOVE) return RemoveEntry(id);
  return QUAR_OK;
}

}  // namespace tavro::qxquar

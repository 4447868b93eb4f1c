#include "engine/qxquar/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "base/error.h"
#include "base/file.h"
#include "base/no_symlinks.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/unique_fd.h"
#include "engine/common/sha256.h"

namespace tavro::qxquar {
namespace {

using base::UniqueFd;

constexpr char kMagic[8] = {'Q', 'X', 'Q', 'D', 'A', 'T', 'A', '1'};
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kHeaderSize = sizeof(kMagic) + kNonceSize;
constexpr size_t kChunk = 64 * 1024;
constexpr const char* kKeyName = ".qxkey";
// How often a copy looks at the free space again.
constexpr uint64_t kSpaceCheckEvery = 64ull << 20;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;


std::string RandomId() {
  uint8_t b[16];
  if (base::RandomBytes(b, sizeof b)) return "";
  return engine::HexEncode(b, sizeof b);
}

// Reads the regular file `name` of folder `dir`, at most `limit` bytes.
// Non-blocking and regular files only: a FIFO or device put in a name's
// place cannot hold the caller (and the store's lock) nor feed it without
// end.
bool ReadFileAt(int dir, const std::string& name, size_t limit, std::string* out, int* err) {
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    *err = errno;
    return false;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    *err = errno;
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *err = EINVAL;
    return false;
  }
  out->clear();
  return base::ReadAll(fd.get(), out, limit, err);
}

bool WriteAll(int fd, const void* data, size_t n, int* err) {
  return base::WriteAll(fd, std::string_view(static_cast<const char*>(data), n), err);
}

// Reads up to `n` bytes; the count, or -1 with the errno value in `*err`.
ssize_t ReadFull(int fd, void* data, size_t n, int* err) {
  size_t got = 0;
  if (!base::ReadFull(fd, data, n, &got, err)) return -1;
  return static_cast<ssize_t>(got);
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
    // A path through a symbolic link is refused, never followed.
    case ELOOP: return QUAR_E_ACCESS_DENIED;
    // No file can have a name that long.
    case ENAMETOOLONG: return QUAR_E_PATH_NOT_FOUND;
    default: return QUAR_E_IO;
  }
}

namespace {

// Why the folder of a path could not be held: a path that ends in "/", "."
// or ".." names no file.
QUAR_STATUS ParentStatus(int err) { return err == EINVAL ? QUAR_E_PATH_NOT_FOUND : StatusFromErrno(err); }

}  // namespace

uint64_t FreeSpaceReserve(uint64_t total) { return std::min<uint64_t>(1ull << 30, total / 20); }

struct Store::Record {
  QuarData data{};
  std::string id, path, threat, hash, uid;
  std::vector<uint8_t> extra;
};

Store::~Store() {
  for (QuarData* d : records_) delete reinterpret_cast<Record*>(d);
}

QUAR_STATUS Store::SetFolder(const std::string& folder) {
  if (folder.empty() || folder.find('\0') != std::string::npos) return QUAR_E_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(mu_);
  // The folder keeps quarantined malware and the key that decodes it: only
  // its owner may enter it.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return StatusFromErrno(errno);
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return StatusFromErrno(errno);
  struct stat st;
  if (::fstat(dir.get(), &st) != 0) return StatusFromErrno(errno);
  // A folder that someone else owns, or that others may enter, is taken
  // back before anything is kept in it.
  if (st.st_uid != ::geteuid() && ::fchown(dir.get(), ::geteuid(), ::getegid()) != 0) {
    return StatusFromErrno(errno);
  }
  if ((st.st_mode & 07777) != 0700 && ::fchmod(dir.get(), 0700) != 0) return StatusFromErrno(errno);

  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string key;
    int err = 0;
    if (ReadFileAt(dir.get(), kKeyName, 64, &key, &err)) {
      if (key.size() != key_.size()) return QUAR_E_IO;
      std::copy(key.begin(), key.end(), key_.begin());
      folder_ = std::move(dir);
      return QUAR_OK;
    }
    if (err == EINVAL || err == EFBIG) return QUAR_E_IO;
    if (err != ENOENT) return StatusFromErrno(err);
    // First use: make the key in a temporary file and link it into place, so
    // two stores opening the folder at once agree on one key.
    uint8_t fresh[32];
    if (base::RandomBytes(fresh, sizeof fresh)) return QUAR_E_NO_RESOURCES;
    std::string tmp = ".tmp-" + RandomId();
    UniqueFd fd(::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         0600));
    if (!fd.valid()) return StatusFromErrno(errno);
    bool ok = WriteAll(fd.get(), fresh, sizeof fresh, &err);
    if (ok && ::fsync(fd.get()) != 0) {
      ok = false;
      err = errno;
    }
    fd.Reset();
    if (ok && ::linkat(dir.get(), tmp.c_str(), dir.get(), kKeyName, 0) != 0 && errno != EEXIST) {
      ok = false;
      err = errno;
    }
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    if (!ok) return StatusFromErrno(err);
  }
  return QUAR_E_IO;
}

QUAR_STATUS Store::SetMaxFileSize(const std::string& value) {
  auto n = base::ParseUint(value);
  if (value.empty() || !n) return QUAR_E_INVALID_PARAMETER;
  std::lock_guard<std::mutex> lock(mu_);
  max_file_size_ = *n;
  return QUAR_OK;
}

QUAR_STATUS Store::CheckFreeSpace(uint64_t bytes) const {
  struct statvfs vfs;
  if (::fstatvfs(folder_.get(), &vfs) != 0) return StatusFromErrno(errno);
  // Space an unprivileged user could still use: what the file system keeps
  // back for root is not the store's to take either.
  const uint64_t avail = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  const uint64_t total = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  if (avail < bytes || avail - bytes < FreeSpaceReserve(total)) return QUAR_E_NOT_ENOUGH_SPACE;
  return QUAR_OK;
}

QUAR_STATUS Store::LoadMeta(const std::string& id, EntryMeta* meta) {
  std::string text;
  int err = 0;
  if (!ReadFileAt(folder_.get(), id + ".meta", kMaxMetaSize, &text, &err)) {
    return err == EFBIG || err == EINVAL ? QUAR_E_IO : StatusFromErrno(err);
  }
  auto m = DecodeMeta(text);
  if (!m || m->id != id) return QUAR_E_IO;
  *meta = std::move(*m);
  return QUAR_OK;
}

QUAR_STATUS Store::WriteMeta(const EntryMeta& meta) {
  // Readers see the old or the new record, never a part of one.
  int err = 0;
  if (base::WriteFileAtomicallyAt(folder_.get(), meta.id + ".meta", EncodeMeta(meta), {}, &err)) return QUAR_OK;
  return StatusFromErrno(err);
}

QUAR_STATUS Store::RemoveEntry(const std::string& id) {
  if (::unlinkat(folder_.get(), (id + ".meta").c_str(), 0) != 0) {
    return errno == ENOENT ? QUAR_E_PATH_NOT_FOUND : QUAR_E_CANNOT_DELETE;
  }
  if (::unlinkat(folder_.get(), (id + ".dat").c_str(), 0) != 0 && errno != ENOENT) {
    return QUAR_E_CANNOT_DELETE;
  }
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
  if (!Open()) return QUAR_E_INVALID_PARAMETER;
  // The file is reached without following a link anywhere on its path, and
  // its folder is held from here on: a folder swapped for a link while the
  // file is copied cannot turn the removal below onto another file. The file
  // itself is moved, never what a link points at.
  base::ParentFolder parent;
  if (int err = 0; !base::OpenParentNoSymlinks(path, &parent, &err)) return ParentStatus(err);
  UniqueFd src(::openat(parent.fd.get(), parent.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!src.valid()) return StatusFromErrno(errno);
  struct stat st;
  if (::fstat(src.get(), &st) != 0) return StatusFromErrno(errno);
  // Only regular files are taken in; a folder or a device is refused.
  if (!S_ISREG(st.st_mode)) return QUAR_E_ACCESS_DENIED;

  // Sizes are checked before a byte is copied: a sparse file's apparent
  // size is what its copy would take.
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (max_file_size_ > 0 && size > max_file_size_) return QUAR_E_MAX_STORAGE;
  if (QUAR_STATUS s = CheckFreeSpace(size + kHeaderSize + kTagSize + kMaxMetaSize); s != QUAR_OK) {
    return s;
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

  const std::string dat = meta.id + ".dat";
  UniqueFd dst(::openat(folder_.get(), dat.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0600));
  if (!dst.valid()) return StatusFromErrno(errno);
  auto fail = [&](QUAR_STATUS s) {
    ::unlinkat(folder_.get(), dat.c_str(), 0);
    return s;
  };

  uint8_t nonce[kNonceSize];
  if (base::RandomBytes(nonce, sizeof nonce)) return fail(QUAR_E_NO_RESOURCES);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  engine::Sha256 md;
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const uint8_t*>(meta.id.data()),
                        static_cast<int>(meta.id.size())) != 1 ||
      !md.ok()) {
    return fail(QUAR_E_NO_RESOURCES);
  }
  int err = 0;
  if (!WriteAll(dst.get(), kMagic, sizeof kMagic, &err) || !WriteAll(dst.get(), nonce, sizeof nonce, &err)) {
    return fail(StatusFromErrno(err));
  }
  std::vector<uint8_t> in(kChunk), enc(kChunk + 32);
  uint64_t total = 0;
  uint64_t next_space_check = kSpaceCheckEvery;
  for (;;) {
    ssize_t r = ReadFull(src.get(), in.data(), in.size(), &err);
    if (r < 0) return fail(StatusFromErrno(err));
    if (r == 0) break;
    total += static_cast<uint64_t>(r);
    // A file that grows while it is copied is held to the same bounds.
    if (max_file_size_ > 0 && total > max_file_size_) return fail(QUAR_E_MAX_STORAGE);
    if (total >= next_space_check) {
      next_space_check += kSpaceCheckEvery;
      if (QUAR_STATUS s = CheckFreeSpace(size > total ? size - total : 0); s != QUAR_OK) return fail(s);
    }
    if (!md.Update(in.data(), static_cast<size_t>(r)) ||
        EVP_EncryptUpdate(ctx.get(), enc.data(), &len, in.data(), static_cast<int>(r)) != 1) {
      return fail(QUAR_E_IO);
    }
    if (!WriteAll(dst.get(), enc.data(), static_cast<size_t>(len), &err)) return fail(StatusFromErrno(err));
  }
  uint8_t tag[kTagSize];
  if (EVP_EncryptFinal_ex(ctx.get(), enc.data(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) != 1) {
    return fail(QUAR_E_IO);
  }
  if (!WriteAll(dst.get(), enc.data(), static_cast<size_t>(len), &err) ||
      !WriteAll(dst.get(), tag, sizeof tag, &err)) {
    return fail(StatusFromErrno(err));
  }
  std::string digest = md.HexDigest();
  if (digest.empty()) return fail(QUAR_E_IO);
  if (::fsync(dst.get()) != 0) return fail(StatusFromErrno(errno));
  dst.Reset();
  meta.size = total;
  meta.sha256 = std::move(digest);

  if (QUAR_STATUS s = WriteMeta(meta); s != QUAR_OK) return fail(s);
  // Only once the entry is safely stored does the original go away, and only
  // while its name in the folder held above still is the file that was
  // copied; otherwise the entry is dropped again so the file is not in two
  // places.
  if (err = base::UnlinkIfSame(parent.fd.get(), parent.name, st); err != 0) {
    ::unlinkat(folder_.get(), (meta.id + ".meta").c_str(), 0);
    ::unlinkat(folder_.get(), dat.c_str(), 0);
    return err == ENOENT ? QUAR_E_PATH_NOT_FOUND : QUAR_E_CANNOT_DELETE;
  }
  if (out != nullptr) *out = MakeRecord(meta);
  return QUAR_OK;
}

QUAR_STATUS Store::Get(const std::string& id, QuarData** out) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!Open()) return QUAR_E_INVALID_PARAMETER;
  EntryMeta meta;
  if (QUAR_STATUS s = LoadMeta(id, &meta); s != QUAR_OK) return s;
  *out = MakeRecord(meta);
  return QUAR_OK;
}

QUAR_STATUS Store::SetExtra(const std::string& id, const uint8_t* data, size_t size) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!Open()) return QUAR_E_INVALID_PARAMETER;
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
  if (!Open()) return QUAR_E_INVALID_PARAMETER;
  int fd = ::openat(folder_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return StatusFromErrno(errno);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), ::closedir);
  if (!dir) {
    int err = errno;
    ::close(fd);
    return StatusFromErrno(err);
  }
  std::vector<std::pair<int64_t, std::string>> found;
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

namespace {

// Gives `from` in folder `dir` the name `to` unless `to` exists (EEXIST).
int RenameNoReplace(int dir, const char* from, const char* to) {
#if defined(RENAME_NOREPLACE)
  if (::renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: a new link never replaces either.
#endif
  if (::linkat(dir, from, dir, to, 0) != 0) return errno;
  ::unlinkat(dir, from, 0);
  return 0;
}

}  // namespace

QUAR_STATUS Store::CopyOut(const EntryMeta& meta, const std::string& destination) {
  // The destination's folder is resolved without following links and held:
  // the file is written into that folder or nowhere.
  base::ParentFolder parent;
  if (int err = 0; !base::OpenParentNoSymlinks(destination, &parent, &err)) return ParentStatus(err);
  const int dir = parent.fd.get();
  const std::string& name = parent.name;
  struct stat existing;
  if (::fstatat(dir, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) return QUAR_E_ALREADY_EXISTS;
  if (errno != ENOENT) return StatusFromErrno(errno);

  UniqueFd src(::openat(folder_.get(), (meta.id + ".dat").c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!src.valid()) return errno == ENOENT ? QUAR_E_IO : StatusFromErrno(errno);
  struct stat st;
  if (::fstat(src.get(), &st) != 0) return StatusFromErrno(errno);
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != kHeaderSize + meta.size + kTagSize) {
    return QUAR_E_IO;
  }
  char magic[sizeof kMagic];
  uint8_t nonce[kNonceSize];
  int err = 0;
  if (ReadFull(src.get(), magic, sizeof magic, &err) != sizeof magic ||
      std::memcmp(magic, kMagic, sizeof magic) != 0 ||
      ReadFull(src.get(), nonce, sizeof nonce, &err) != sizeof nonce) {
    return QUAR_E_IO;
  }
  // The content goes to a private temporary file first and gets its name
  // only once it is whole and its tag verified.
  const std::string tmp = ".qxrestore-" + RandomId();
  UniqueFd dst(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!dst.valid()) return StatusFromErrno(errno);
  struct stat mine;
  if (::fstat(dst.get(), &mine) != 0) {
    int err = errno;
    ::unlinkat(dir, tmp.c_str(), 0);
    return StatusFromErrno(err);
  }
  auto fail = [&](QUAR_STATUS s) {
    dst.Reset();
    base::UnlinkIfSame(dir, tmp, mine);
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
    ssize_t r = ReadFull(src.get(), in.data(), want, &err);
    if (r < 0) return fail(StatusFromErrno(err));
    if (static_cast<size_t>(r) != want) return fail(QUAR_E_IO);
    if (EVP_DecryptUpdate(ctx.get(), dec.data(), &len, in.data(), static_cast<int>(r)) != 1) {
      return fail(QUAR_E_IO);
    }
    if (!WriteAll(dst.get(), dec.data(), static_cast<size_t>(len), &err)) return fail(StatusFromErrno(err));
    left -= want;
  }
  uint8_t tag[kTagSize];
  if (ReadFull(src.get(), tag, sizeof tag, &err) != sizeof tag ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), dec.data(), &len) != 1) {
    // Damaged or foreign content is not handed out.
    return fail(QUAR_E_IO);
  }
  if (!WriteAll(dst.get(), dec.data(), static_cast<size_t>(len), &err)) return fail(StatusFromErrno(err));
  struct timespec times[2] = {{meta.mtime, 0}, {meta.mtime, 0}};
  ::futimens(dst.get(), times);
  // The file gets back its owner and permission bits; set-id and sticky
  // bits are not given back to a file that was found infected.
  if (::fchmod(dst.get(), meta.mode & 0777) != 0) return fail(StatusFromErrno(errno));
  if (::fchown(dst.get(), static_cast<uid_t>(meta.uid), static_cast<gid_t>(-1)) != 0 &&
      (errno != EPERM || ::geteuid() == 0)) {
    // Only a process that may not give files away restores them as its own.
    return fail(StatusFromErrno(errno));
  }
  if (::fsync(dst.get()) != 0) return fail(StatusFromErrno(errno));
  if (err = RenameNoReplace(dir, tmp.c_str(), name.c_str()); err != 0) return fail(StatusFromErrno(err));
  // The temporary name was the folder owner's to change: the name given out
  // must be the file written here.
  struct stat placed;
  if (::fstatat(dir, name.c_str(), &placed, AT_SYMLINK_NOFOLLOW) != 0 || placed.st_dev != mine.st_dev ||
      placed.st_ino != mine.st_ino) {
    return fail(QUAR_E_IO);
  }
  return QUAR_OK;
}

QUAR_STATUS Store::Restore(const std::string& id, const std::string& destination, int32_t flags) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!Open()) return QUAR_E_INVALID_PARAMETER;
  if (flags == QUAR_RESTORE_DELETE) return RemoveEntry(id);
  if (flags != QUAR_RESTORE_COPY && flags != QUAR_RESTORE_MOVE) return QUAR_E_INVALID_PARAMETER;
  if (destination.empty()) return QUAR_E_PATH_NOT_FOUND;
  EntryMeta meta;
  if (QUAR_STATUS s = LoadMeta(id, &meta); s != QUAR_OK) return s;
  if (QUAR_STATUS s = CopyOut(meta, destination); s != QUAR_OK) return s;
  if (flags == QUAR_RESTORE_MOVE) return RemoveEntry(id);
  return QUAR_OK;
}

}  // namespace tavro::qxquar

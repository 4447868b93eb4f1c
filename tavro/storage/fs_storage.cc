/*
 * Keeps each record as one file in a folder per area, named by its key plus ".json" or ".bin", and
 * turns store calls into file operations. NewFsStorage prepares the folders before it hands out a
 * store. Calls that take a key go through RecordPath, which refuses bad keys before the disk is
 * touched. Reads then open the file with OpenRead and report a missing one as absent, not as an
 * error, while both kinds of save end in WriteAtomically. List has no key and walks the area's
 * folder instead.
 */
#include "tavro/storage/fs_storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "tavro/storage/internal.h"

namespace tavro::storage {
namespace internal {

// Leaves `fd` untouched on failure. The error is built from errno, which lets callers tell a
// missing file (ErrNotExist) from a real failure.
base::Error OpenRead(const std::string& path, base::UniqueFd* fd) {
  const int f = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f < 0) return base::FsError("open", path, errno);
  fd->Reset(f);
  return {};
}

// A parse error returns before `decode` runs, so malformed text never reaches the caller's
// decoder.
base::Error DecodeInto(std::string_view data, const JsonDecoder& decode) {
  auto json = ParseFirstJsonValue(data);
  if (!json.ok()) return json.error();
  return decode(*json);
}

}  // namespace internal

namespace {

// Temporary files of saves in progress; never records.
constexpr std::string_view kTempPrefix = ".tavro-tmp-";
constexpr mode_t kAreaMode = 0700;
constexpr mode_t kRecordMode = 0600;

// The key becomes a single file name: a "/" or ".." could lead out of the area's folder, and a NUL
// would cut the path short at c_str(). "a..b" passes, "../x" does not.
base::Error CheckKey(std::string_view key) {
  const bool bad = key.empty() || key == "." || key == ".." || key.find('/') != std::string_view::npos ||
                   key.find('\0') != std::string_view::npos;
  if (!bad) return {};
  return base::Error::Wrap(base::Sprintf("invalid record key %s", base::Quote(key).c_str()), ErrInvalidKey());
}

// Depth-first. The first callback error is put in `result` and sets `stop`, which makes every
// level of the recursion return without visiting further entries.
void Walk(const std::string& path, const ListCallback& callback, base::Error* result, bool* stop) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;  // vanished or unreadable: skipped
  // lstat does not follow links, so a link to a folder is reported as an entry and never entered,
  // which keeps the walk from looping.
  if (!S_ISDIR(st.st_mode)) {
    const std::string name = base::path::Base(path);
    // "settings.json" gives the key "settings", "x.bin" the key "x" read as raw. A file with
    // another ending is still reported, with an empty key.
    std::string key;
    bool raw = false;
    if (base::HasSuffix(name, ".json")) {
      key = name.substr(0, name.size() - 5);
    } else if (base::HasSuffix(name, ".bin")) {
      key = name.substr(0, name.size() - 4);
      raw = true;
    }
    if (base::Error err = callback(key, ReadValue(path, raw))) {
      *result = err;
      *stop = true;
    }
    return;
  }
  // Names are collected and the folder closed before any callback runs, so a callback that saves
  // or deletes records cannot disturb readdir, and sorting makes the order repeatable.
  std::vector<std::string> names;
  if (DIR* d = ::opendir(path.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      const std::string_view n = e->d_name;
      if (n == "." || n == ".." || base::HasPrefix(n, kTempPrefix)) continue;
      names.emplace_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    Walk(base::path::Join(path, n), callback, result, stop);
    if (*stop) return;
  }
}

}  // namespace

FsStorage::FsStorage(std::string location, log::Logger logger)
    : location_(std::move(location)), logger_(std::move(logger)) {}

// The extension is part of the name, so one key can hold a JSON and a raw record side by side.
base::Result<std::string> FsStorage::RecordPath(StoreType area, std::string_view key, const char* ext) const {
  TAVRO_RETURN_IF_ERROR(CheckKey(key));
  auto name = StoreTypeName(area);
  if (!name.ok()) return name.error();
  return base::path::Join({location_, *name, std::string(key) + ext});
}

void FsStorage::Close() {}

// Removes both forms of the record. A missing file counts as removed, so deleting an unknown key
// succeeds; if the ".bin" file cannot be removed, the ".json" file is left alone.
base::Error FsStorage::Delete(StoreType area, std::string_view key) {
  auto bin = RecordPath(area, key, ".bin");
  if (!bin.ok()) return bin.error();
  auto json = RecordPath(area, key, ".json");
  if (!json.ok()) return json.error();
  for (const std::string& p : {*bin, *json}) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return base::FsError("remove", p, errno);
  }
  return {};
}

// False without an error means there is no such record; an empty file is a record and gives true.
base::Result<bool> FsStorage::GetRaw(StoreType area, std::string_view key, ByteSink sink) {
  auto path = RecordPath(area, key, ".bin");
  if (!path.ok()) return path.error();
  if (sink.out == nullptr) return base::Error::New("storage: nil byte sink");
  base::UniqueFd fd;
  if (base::Error err = internal::OpenRead(*path, &fd)) {
    if (err.Is(base::ErrNotExist())) return false;
    return err;
  }
  TAVRO_RETURN_IF_ERROR(base::ReadAll(fd.get(), *path, sink.out));
  return true;
}

namespace {

// Owns the mapping and unmaps it on destruction. Size 0 stands for "nothing mapped", so the null
// pointer of an empty record never reaches munmap or madvise.
class MappedView final : public RawView {
 public:
  MappedView(void* data, size_t size) : data_(data), size_(size) {}
  ~MappedView() override {
    if (size_ != 0) ::munmap(data_, size_);
  }
  std::string_view bytes() const override { return {static_cast<const char*>(data_), size_}; }
  void Evict() const override {
    // Clean file pages: dropped from this process, still in the file.
    if (size_ != 0) ::madvise(data_, size_, MADV_DONTNEED);
  }

 private:
  void* data_;
  size_t size_;
};

}  // namespace

// A null pointer means no record, a view of size 0 an empty one. The mapping outlives the
// descriptor closed on return, and as saves rename a new file into place, a view taken earlier
// keeps the old bytes.
base::Result<std::shared_ptr<const RawView>> FsStorage::ViewRaw(StoreType area, std::string_view key) {
  auto path = RecordPath(area, key, ".bin");
  if (!path.ok()) return path.error();
  base::UniqueFd fd;
  if (base::Error err = internal::OpenRead(*path, &fd)) {
    if (err.Is(base::ErrNotExist())) return std::shared_ptr<const RawView>();
    return err;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::FsError("stat", *path, errno);
  if (!S_ISREG(st.st_mode)) return base::Error::New("storage: not a regular file: " + *path);
  const size_t size = static_cast<size_t>(st.st_size);
  // mmap refuses a length of 0, so an empty file gets a view without a mapping.
  if (size == 0) return std::shared_ptr<const RawView>(std::make_shared<MappedView>(nullptr, 0));
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (p == MAP_FAILED) return base::FsError("mmap", *path, errno);
  return std::shared_ptr<const RawView>(std::make_shared<MappedView>(p, size));
}

base::Result<bool> FsStorage::GetJson(StoreType area, std::string_view key, const JsonDecoder& decode) {
  auto path = RecordPath(area, key, ".json");
  if (!path.ok()) return path.error();
  base::UniqueFd fd;
  if (base::Error err = internal::OpenRead(*path, &fd)) {
    if (err.Is(base::ErrNotExist())) return false;
    return err;
  }
  struct stat st {};
  // An empty file counts as no record, unlike in GetRaw, and `decode` is not called.
  if (::fstat(fd.get(), &st) == 0 && st.st_size == 0) return false;
  std::string data;
  TAVRO_RETURN_IF_ERROR(base::ReadAll(fd.get(), *path, &data));
  TAVRO_RETURN_IF_ERROR(internal::DecodeInto(data, decode));
  return true;
}

base::Error FsStorage::List(StoreType area, const ListCallback& callback) {
  auto name = StoreTypeName(area);
  if (!name.ok()) return name.error();
  base::Error result;
  bool stop = false;
  Walk(base::path::Join(location_, *name), callback, &result, &stop);
  return result;
}

base::Error FsStorage::SaveRaw(StoreType area, std::string_view key, std::string_view bytes) {
  auto path = RecordPath(area, key, ".bin");
  if (!path.ok()) return path.error();
  return WriteAtomically(area, *path, bytes);
}

// Without an encoder the record becomes JSON null, which GetJson later finds and passes to its
// decoder, unlike an empty file.
base::Error FsStorage::SaveJson(StoreType area, std::string_view key, const JsonEncoder& encode) {
  auto path = RecordPath(area, key, ".json");
  if (!path.ok()) return path.error();
  base::JsonWriter w;
  if (encode) {
    encode(w);
  } else {
    w.Null();
  }
  const std::string doc = w.Finish();
  // An encoding failure must not touch the stored record.
  if (w.error()) return w.error();
  return WriteAtomically(area, *path, doc);
}

base::Error FsStorage::WriteAtomically(StoreType area, const std::string& path, std::string_view data) {
  // A reader or a crash sees the old record or the new one, never a part;
  // temporary files carry the prefix the lister skips.
  base::AtomicWriteOptions options;
  options.mode = kRecordMode;
  options.temp_prefix = std::string(kTempPrefix);
  options.before_rename = before_rename_;
  return base::WriteFileAtomically(path, data, options);
}

// Creates only the last folder of `location`; its parent must exist. An existing folder is reused
// once a test file could be created in it.
base::Result<std::unique_ptr<FsStorage>> NewFsStorage(const std::string& location, log::Logger logger) {
  struct stat st {};
  if (::stat(location.c_str(), &st) != 0) {
    // Saved at once, since later calls may overwrite errno.
    const int e = errno;
    if (e != ENOENT) return base::FsError("stat", location, e);
    if (::mkdir(location.c_str(), 0777) != 0) return base::FsError("mkdir", location, errno);
  } else if (!S_ISDIR(st.st_mode)) {
    return base::Error::New("location must be a directory");
  } else {
    const std::string probe = base::path::Join(location, std::to_string(::time(nullptr)));
    const int f = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (f < 0) {
      return base::Errorf("invalid permissions (%s)", base::FsError("open", probe, errno).Text().c_str());
    }
    ::close(f);
    ::unlink(probe.c_str());
  }
  for (StoreType t : kStoreTypes) {
    const std::string dir = base::path::Join(location, *StoreTypeName(t));
    if (::mkdir(dir.c_str(), kAreaMode) != 0) {
      const int e = errno;
      struct stat ast {};
      // Area folders from an earlier start are kept. stat follows links, so a link to a folder is
      // accepted too; anything else under that name is reported as ENOTDIR.
      if (e == EEXIST && ::stat(dir.c_str(), &ast) == 0 && S_ISDIR(ast.st_mode)) continue;
      return base::FsError("mkdir", dir, e == EEXIST ? ENOTDIR : e);
    }
  }
  return std::unique_ptr<FsStorage>(new FsStorage(location, std::move(logger)));
}

}  // namespace tavro::storage

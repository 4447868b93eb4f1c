/*
 * Turns paths into exclusion entries, publishes lists of them as immutable views, and builds the
 * predicate that a scan asks about each path. MakeExcludedPathEntry reads the file system once,
 * when an entry is made; the filter afterwards works on text alone. Publish joins the two sides:
 * it completes the lower-case forms, compiles the index and swaps the view in, and the filter
 * takes a new snapshot for each path, so it follows later changes without being rebuilt.
 */
#include "tavro/services/settings/exclusions.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/path.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "base/unique_fd.h"
#include "tavro/services/settings/wildcard/wildcard.h"
#include "tavro/services/settings_manager.h"
#include "tavro/storage/record.h"

namespace tavro::services {
namespace {

// The MD5 of the whole content of the open regular file `fd`, or "" when it
// cannot be read to the end, holds more than `limit` bytes or `stop` is
// cancelled first. The size the file reports is not trusted: files of
// /proc report 0 and hold gigabytes.
std::string Md5Hex(int fd, int64_t limit, const base::Context* stop) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return "";
  std::vector<char> buf(1 << 16);
  int64_t total = 0;
  while (true) {
    // Checked before each read of at most 64 KiB, so cancelling a large file takes effect within
    // one block. An interrupted read comes back through here as well.
    if (stop != nullptr && stop->Cancelled()) return "";
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "";
    if (n == 0) break;
    total += n;
    // A file of exactly `limit` bytes still gets its digest; one byte more gives "".
    if (total > limit) return "";
    if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n)) != 1) return "";
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

}  // namespace

void ExcludedPathInfo::ToJson(base::JsonWriter& w) const {
  w.BeginObject();
  w.Key("IsWildcard");
  w.Bool(is_wildcard);
  w.Key("IsFolder");
  w.Bool(is_folder);
  w.Key("Md5");
  w.String(md5);
  w.EndObject();
}

// Null changes nothing, and an absent key keeps the member's current value. Decoding goes into a
// copy, so an error in a later member leaves the whole object as it was.
base::Error ExcludedPathInfo::FromJson(const nlohmann::json& j) {
  if (j.is_null()) return {};
  if (!j.is_object()) return storage::TypeMismatch(j, "excluded path");
  ExcludedPathInfo e = *this;
  if (auto it = j.find("IsWildcard"); it != j.end()) TAVRO_RETURN_IF_ERROR(storage::DecodeJson(*it, e.is_wildcard));
  if (auto it = j.find("IsFolder"); it != j.end()) TAVRO_RETURN_IF_ERROR(storage::DecodeJson(*it, e.is_folder));
  if (auto it = j.find("Md5"); it != j.end()) TAVRO_RETURN_IF_ERROR(storage::DecodeJson(*it, e.md5));
  *this = std::move(e);
  return {};
}

const std::vector<std::string>& BuiltInExcludedExt() {
  static const auto* list = new std::vector<std::string>{
      ".olk14Folder", ".olk14MsgAttach", ".olk14DBHeader", ".olk14Category", ".olk14Task",
      ".olk14Schedule", ".olk14Recent", ".olk14Message", ".olk14Event", ".olk14MsgSource",
      ".olk14ExSyncMap", ".olk14CalAttach", ".olk14Search", ".olk14ExMoves", ".olk14Note",
      ".olk14Contact", ".olk14Directory", ".olk14MailAccount", ".olk14ExAccount", ".olk14Signature",
      ".olk14Pref", ".plist", ".DS_Store", ".lock", ".cache",
      ".ini", ".time_machine", ".conf", ".plist", ".diag",
      ".csstore", ".key", ".nib", ".strings", ".stringsdict",
      ".helpindex", ".c", ".h", ".hpp", ".cpp",
      ".java", ".xclangspec", ".svn-base", ".cmake", ".json",
      ".log", ".data", ".maps", ".timestamp"};
  return *list;
}

bool CoversEveryPath(std::string_view clean) {
  bool any = false;
  for (std::string_view rest = clean; !rest.empty();) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty()) continue;
    if (part.find_first_not_of("*?") != std::string_view::npos) return false;
    any = true;
  }
  return any;
}

base::Result<ExcludedPathInfo> MakeExcludedPathEntry(const std::string& path, int64_t hash_limit,
                                                     const base::Context* stop) {
  ExcludedPathInfo e;
  e.ipath = base::Utf8Lower(path);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // A path without wildcard characters is kept as a plain entry even though stat failed, so it
    // can exclude something created there later.
    if (path.find_first_of("*?") == std::string::npos) return e;
    if (CoversEveryPath(base::path::Clean(path))) return ErrWildcardNotAllowed();
    e.is_wildcard = true;
    return e;
  }
  if (S_ISDIR(st.st_mode)) {
    // The root folder would leave nothing to scan.
    if (base::path::Clean(path) == "/") return ErrWildcardNotAllowed();
    e.is_folder = true;
    return e;
  }
  // Only regular files are read: a FIFO or a device would block or never
  // end, and a link could be swapped between the look-up and the open.
  struct stat lst;
  // stat followed links but lstat does not: a link to a regular file ends here, with an entry that
  // has no digest.
  if (::lstat(path.c_str(), &lst) != 0 || !S_ISREG(lst.st_mode)) return e;
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return base::FsError("open", path, errno);
  // The path may have come to name something else since lstat, so the type is tested again on the
  // open descriptor. The reported size only saves a useless read; Md5Hex counts the bytes itself.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > hash_limit) return e;
  e.md5 = Md5Hex(fd.get(), hash_limit, stop);
  // Md5Hex returns "" both for cancellation and for a failed or oversized read. Only cancellation
  // becomes an error; the others leave a valid entry without a digest.
  if (stop != nullptr && stop->Cancelled()) return stop->Err();
  return e;
}

// Callers hold mu_, so views are published one at a time. The costly work is done on a private
// view before publish_mu_ is taken, and readers wait only for the pointer swap.
template <typename Value>
void ExclusionList<Value>::Publish(const Map& map) {
  auto view = std::make_shared<View>();
  view->entries = map;
  for (auto& [key, value] : view->entries) {
    if constexpr (std::is_same_v<Value, ExcludedPathInfo>) {
      // Entries read from storage come without their lower-case form.
      if (value.ipath.empty()) value.ipath = base::Utf8Lower(key);
      view->lower.insert(value.ipath);
    } else {
      view->lower.insert(base::Utf8Lower(key));
    }
  }
  // Must follow the loop above, because the index is built from ipath and would take an entry
  // without one for the empty path.
  if constexpr (std::is_same_v<Value, ExcludedPathInfo>) {
    view->index = std::make_shared<const ExclusionIndex>(view->entries);
  }
  std::shared_ptr<const View> next(std::move(view));
  // Declared after `next`, the lock is released first. The old view, which the swap leaves in
  // `next`, is therefore freed outside the mutex if no reader still holds it.
  std::lock_guard<std::mutex> lock(publish_mu_);
  current_.swap(next);
}

// Publish is defined only in this source file, so a list with another Value type needs its own
// instantiation here.
template class ExclusionList<ExcludedPathInfo>;
template class ExclusionList<bool>;

platform::FilterPath MakeExclusionFilter(std::shared_ptr<PathExclusions> local,
                                         std::shared_ptr<PathExclusions> cloud,
                                         std::shared_ptr<FnameExclusions> fnames,
                                         const std::vector<std::string>& extensions) {
  auto exts = std::make_shared<std::unordered_set<std::string>>();
  // Lowered once here because the filter compares against a lowered path: ".DS_Store" is held as
  // ".ds_store". Unlike the lists, the extensions stay fixed for the life of the filter.
  for (const std::string& ext : extensions) exts->insert(base::Utf8Lower(ext));
  return [local = std::move(local), cloud = std::move(cloud), fnames = std::move(fnames),
          exts = std::move(exts)](std::string_view path, bool is_dir) {
    const std::string p = base::Utf8Lower(path);
    for (const PathExclusions* list : {local.get(), cloud.get()}) {
      const auto view = list->Snapshot();
      // The index is null until the list is first published, and such a list covers nothing.
      if (view->index != nullptr && view->index->Covers(p)) return true;
    }
    // Names and extensions apply to files only: with ".cache" among the extensions, a folder
    // "x.cache" is still entered.
    if (is_dir) return false;
    const std::string name = base::path::Base(p);
    if (name != "." && name != "/" && fnames->Snapshot()->lower.count(name) > 0) return true;
    return exts->count(base::path::Ext(p)) > 0;
  };
}

}  // namespace tavro::services

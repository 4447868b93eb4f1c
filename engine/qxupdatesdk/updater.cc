/*
 * Brings a definitions folder up to date in two steps: PerformUpdate fetches and checks the
 * manifest and downloads each listed file into a staging folder, and PerformInstall moves those
 * files into the target. The parsed manifest, kept in prepared_, links the steps; it is set once
 * every file has been verified and used up by one install. Options, updates and installs share one
 * mutex, held for the whole call, and the application's callback runs while it is held. A callback
 * must therefore not call SetOption, PerformUpdate or PerformInstall on the same object.
 */
#include "engine/qxupdatesdk/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/error.h"
#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/unique_fd.h"
#include "engine/qxupdatesdk/crypto.h"

namespace tavro::qxupdatesdk {
namespace {

constexpr const char* kManifestName = "manifest";
constexpr const char* kSignatureName = "manifest.sig";
// Lies inside the target so that the renames at install time normally stay on one file system;
// rename cannot cross to another.
constexpr const char* kStaging = ".staging";

bool AbsolutePath(const char* p) { return p != nullptr && p[0] == '/'; }

// Makes every folder of `rel` below `root` (not its last element), refusing
// anything on the way that is not a real folder, so nothing is written
// through a symbolic link.
bool MakeParents(const std::string& root, const std::string& rel) {
  // For rel "Plugins/a/b.dat" this makes root/Plugins and root/Plugins/a. The root itself must
  // exist already and is not checked here.
  std::string at = root;
  auto parts = base::Split(rel, '/');
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    at += "/" + parts[i];
    if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) return false;
    // lstat, not stat, because mkdir reports EEXIST for a symbolic link or a plain file too, and
    // stat would follow the link.
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

// A folder we own: made when missing, refused when it is anything else.
bool EnsureDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return false;
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Errors are dropped: this is clean-up, and a missing path is not an error. A link inside the
// folder is removed itself, not what it points to.
void RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace

// The prefix must start the line, and the last matching line wins: "Version: 7\nVersion: 8" gives
// "8". Without such a line the result is empty.
std::optional<std::string> VersionOfUpdateTxt(std::string_view text) {
  std::optional<std::string> version;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (base::HasPrefix(line, "Version: ")) {
      version = std::string(base::TrimSpace(line.substr(9)));
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return version;
}

int32_t Updater::SetOption(int32_t option, intptr_t value) {
  std::lock_guard<std::mutex> lock(mu_);
  // The value is a pointer for some options and a number for others, so text may be read only in
  // the cases that take a string.
  const char* text = reinterpret_cast<const char*>(value);
  switch (option) {
    case QXUPD_OPT_CALLBACK:
      callback_ = reinterpret_cast<QXUpdSdkCallback>(value);
      return QXUPD_OK;
    case QXUPD_OPT_CALLBACK_CTX:
      ctx_ = reinterpret_cast<void*>(value);
      return QXUPD_OK;
    case QXUPD_OPT_SERVER: {
      if (text == nullptr || text[0] == '\0') return QXUPD_E_INVALID_OPTION_VALUE;
      int32_t code = CheckSourceUrl(text);
      if (code != QXUPD_OK) return code;
      server_ = text;
      return QXUPD_OK;
    }
    case QXUPD_OPT_TARGET_FOLDER:
    case QXUPD_OPT_CURRENT_FOLDER:
      if (!AbsolutePath(text)) return QXUPD_E_BAD_LOCAL_PATH;
      (option == QXUPD_OPT_TARGET_FOLDER ? target_ : current_) = base::path::Clean(text);
      return QXUPD_OK;
    case QXUPD_OPT_TRUSTED_KEY:
      if (!AbsolutePath(text)) return QXUPD_E_BAD_LOCAL_PATH;
      trusted_key_ = text;
      // The key file and the inline key replace each other, so the one set last is used.
      trusted_key_pem_.clear();
      return QXUPD_OK;
    case QXUPD_OPT_TRUSTED_KEY_PEM:
      if (text == nullptr || !base::HasPrefix(text, "-----BEGIN ")) return QXUPD_E_INVALID_OPTION_VALUE;
      trusted_key_pem_ = text;
      trusted_key_.clear();
      return QXUPD_OK;
    case QXUPD_OPT_PROXY: {
      // Parsed into a local first, so a malformed value leaves the earlier proxy in place.
      // Credentials are kept apart in proxy_auth_ and joined in PerformUpdate, so the two options
      // can be set in either order.
      Proxy p;
      if (text == nullptr || !ParseProxy(text, &p)) return QXUPD_E_BAD_PROXY_NAME;
      proxy_ = p;
      return QXUPD_OK;
    }
    case QXUPD_OPT_DOWNLOAD_TIMEOUT:
    case QXUPD_OPT_SYNC_TIMEOUT:
    case QXUPD_OPT_LOW_SPEED_LIMIT:
    case QXUPD_OPT_LOW_SPEED_TIME:
    case QXUPD_OPT_MAX_HEADER_BYTES: {
      // Plain numbers; past 2^30 (decades of seconds, a GiB of headers) is no use.
      constexpr intptr_t kMax = intptr_t{1} << 30;
      // 0 is allowed and switches the bound off, for the two timeouts as for the header size.
      if (value < 0 || value > kMax) return QXUPD_E_INVALID_OPTION_VALUE;
      switch (option) {
        case QXUPD_OPT_DOWNLOAD_TIMEOUT: download_timeout_ = std::chrono::seconds(value); break;
        case QXUPD_OPT_SYNC_TIMEOUT: sync_timeout_ = std::chrono::seconds(value); break;
        case QXUPD_OPT_LOW_SPEED_LIMIT: low_speed_bytes_ = value; break;
        case QXUPD_OPT_LOW_SPEED_TIME: low_speed_time_ = std::chrono::seconds(value); break;
        default: max_header_bytes_ = static_cast<size_t>(value); break;
      }
      return QXUPD_OK;
    }
    case QXUPD_OPT_PROXY_AUTH:
      if (text == nullptr) return QXUPD_E_INVALID_OPTION_VALUE;
      proxy_auth_ = text;
      return QXUPD_OK;
    default:
      return QXUPD_E_INVALID_PARAMETER;
  }
}

// Without a callback the answer is 0. Retries need an answer of 1, so an application that sets no
// callback gets a single attempt for each file.
int32_t Updater::Call(int32_t code, void* data) {
  return callback_ != nullptr ? callback_(code, data, ctx_) : 0;
}

// The callback receives the address of this parameter, so it must copy the number before it
// returns.
int32_t Updater::CallInt(int32_t code, int32_t value) { return Call(code, &value); }

// Called anew for every attempt, so the download timeout restarts while the sync deadline stays
// fixed. With a 30 s timeout and 50 s of sync time left the attempt gets 30 s; with 20 s left it
// gets 20 s.
FetchLimits Updater::Limits(std::chrono::steady_clock::time_point sync_deadline, uint64_t max_body) const {
  FetchLimits l;
  l.deadline = sync_deadline;
  if (download_timeout_.count() > 0) {
    l.deadline = std::min(l.deadline, std::chrono::steady_clock::now() + download_timeout_);
  }
  l.low_speed_bytes = low_speed_bytes_;
  l.low_speed_time = low_speed_time_;
  l.max_header_bytes = max_header_bytes_;
  l.max_body_bytes = max_body;
  l.cancelled = &cancelled_;
  return l;
}

bool Updater::TimeLeft(std::chrono::steady_clock::time_point sync_deadline) const {
  return !cancelled_.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < sync_deadline;
}

int32_t Updater::FetchSmall(Source& src, const std::string& path, size_t limit,
                            std::chrono::steady_clock::time_point sync_deadline, std::string* out) {
  for (int attempt = 1;; ++attempt) {
    // A failed attempt may have delivered part of the body, which must not be joined to the next
    // one.
    out->clear();
    int32_t code = src.Fetch(path, Limits(sync_deadline, limit), [&](const char* d, size_t n) {
      if (out->size() + n > limit) return false;
      out->append(d, n);
      return true;
    });
    // The callback is asked last, when a retry is otherwise possible. Unlike in Download, a bad
    // response is final here.
    if (code == QXUPD_OK || !Transient(code) || attempt >= kMaxAttempts || !TimeLeft(sync_deadline) ||
        Call(QXUPD_CB_RETRY_CONNECT, nullptr) != 1) {
      return code;
    }
  }
}

int32_t Updater::Download(Source& src, const ManifestFile& file, const std::string& dest,
                          std::chrono::steady_clock::time_point sync_deadline) {
  for (int attempt = 1;; ++attempt) {
    // Opened again with O_TRUNC for each attempt, so bytes from a failed try cannot remain behind
    // a shorter one. The hash and the count restart with it.
    base::UniqueFd fd(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.valid()) return QXUPD_E_WRITE;
    Sha256 sha;
    uint64_t got = 0;
    bool write_failed = false;
    int32_t code = src.Fetch(file.path, Limits(sync_deadline, file.size), [&](const char* d, size_t n) {
      // Also needed for an announced size of 0, which Limits passes on as "no bound": there this
      // line alone refuses the first byte.
      if (got + n > file.size) return false;  // more than announced: stop at once
      got += n;
      sha.Update(d, n);
      if (!base::WriteAll(fd.get(), std::string_view(d, n), dest).ok()) {
        write_failed = true;
        return false;
      }
      return true;
    });
    // A sink that returns false comes back as QXUPD_E_INVALID_RESPONSE, so without the flag a full
    // disk would look like bad data and be fetched again.
    if (write_failed) return QXUPD_E_WRITE;
    // Fetch can succeed with a body that is too short or altered, for example 90 bytes of an
    // announced 100, so size and SHA-256 are compared before the file counts as downloaded.
    if (code == QXUPD_OK && (got != file.size || sha.HexDigest() != file.sha256)) {
      code = QXUPD_E_INVALID_RESPONSE;
    }
    if (code == QXUPD_OK) return ::fsync(fd.get()) == 0 ? QXUPD_OK : QXUPD_E_WRITE;
    if (attempt >= kMaxAttempts || !TimeLeft(sync_deadline)) return code;
    if (code == QXUPD_E_INVALID_RESPONSE) {
      // The cast just satisfies Call's void*; the callback must treat the path as read-only, since
      // it is the manifest's own string.
      if (Call(QXUPD_CB_RETRY_VERIFY, const_cast<char*>(file.path.c_str())) != 1) return code;
    } else if (!Transient(code) || Call(QXUPD_CB_RETRY_CONNECT, nullptr) != 1) {
      return code;
    }
  }
}

// Reads at most the first 4096 bytes, so the version line must lie within them. No folder or no
// readable file gives an empty result, which equals no version and so leads to a download.
std::optional<std::string> Updater::CurrentVersion() const {
  if (current_.empty()) return std::nullopt;
  std::ifstream in(current_ + "/Plugins/update.txt", std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(4096, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  return VersionOfUpdateTxt(text);
}

int32_t Updater::PerformUpdate() {
  std::lock_guard<std::mutex> lock(mu_);
  // Dropped before anything can fail, so a failed update cannot be followed by an install of an
  // earlier one.
  prepared_.reset();
  if (cancelled_.load(std::memory_order_relaxed)) return QXUPD_E_SERVICE_STOPPED;
  const auto sync_deadline = sync_timeout_.count() > 0 ? std::chrono::steady_clock::now() + sync_timeout_
                                                       : std::chrono::steady_clock::time_point::max();
  if (server_.empty()) return QXUPD_E_BAD_REMOTE_LOCATION;
  if (target_.empty()) return QXUPD_E_BAD_LOCAL_PATH;
  std::optional<Proxy> proxy = proxy_;
  if (proxy && !proxy_auth_.empty()) {
    // Split at the first colon, so a password may contain colons: "user:pa:ss" gives "user" and
    // "pa:ss". Without a colon the whole text is the user name.
    size_t colon = proxy_auth_.find(':');
    proxy->user = proxy_auth_.substr(0, colon);
    proxy->password = colon == std::string::npos ? "" : proxy_auth_.substr(colon + 1);
  }
  auto src = NewSource(server_, proxy ? &*proxy : nullptr);
  if (!src) return QXUPD_E_INVALID_URL;

  std::string text;
  if (int32_t code = FetchSmall(*src, kManifestName, kMaxManifestSize, sync_deadline, &text); code != QXUPD_OK) {
    return code;
  }
  // With a trusted key, nothing of an unsigned or wrongly signed source is used.
  if (!trusted_key_.empty() || !trusted_key_pem_.empty()) {
    std::string sig;
    if (int32_t code = FetchSmall(*src, kSignatureName, 1024, sync_deadline, &sig); code != QXUPD_OK) {
      // Transient codes are passed on so that network trouble can be told from a source without a
      // usable signature.
      return Transient(code) ? code : QXUPD_E_INVALID_OBJECT;
    }
    std::optional<std::string> pem = trusted_key_pem_;
    if (!trusted_key_.empty()) pem = ReadKeyFile(trusted_key_);
    // The signature covers the exact bytes received and is checked before they are parsed. The
    // files need no signatures of their own, since their hashes are in the signed manifest.
    if (!pem || !VerifyEd25519(*pem, text, sig)) return QXUPD_E_INVALID_OBJECT;
  }
  std::string why;
  auto manifest = ParseManifest(text, &why);
  if (!manifest) return QXUPD_E_INVALID_RESPONSE;

  // Versions are compared for equality, not order, so any different version is downloaded.
  if (CurrentVersion() == manifest->version) {
    // Nothing new: no total worth reporting progress against, no install.
    CallInt(QXUPD_CB_TOTAL, 0);
    return QXUPD_OK;
  }

  struct stat st;
  if (::lstat(target_.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return QXUPD_E_BAD_LOCAL_PATH;
  if (!EnsureDir(target_)) return QXUPD_E_BAD_LOCAL_PATH;
  std::string staging = target_ + "/" + kStaging;
  // Clears what an interrupted run left behind, so that staging holds files of this manifest
  // alone.
  RemoveAll(staging);
  if (!EnsureDir(staging)) return QXUPD_E_WRITE;

  int32_t total = static_cast<int32_t>(manifest->files.size());
  CallInt(QXUPD_CB_TOTAL, total);
  int32_t done = 0;
  for (const auto& f : manifest->files) {
    Call(QXUPD_CB_DOWNLOADING, const_cast<char*>(f.path.c_str()));
    if (!MakeParents(staging, f.path)) {
      RemoveAll(staging);
      return QXUPD_E_WRITE;
    }
    if (int32_t code = Download(*src, f, staging + "/" + f.path, sync_deadline); code != QXUPD_OK) {
      RemoveAll(staging);
      return code;
    }
    ++done;
    CallInt(QXUPD_CB_CURRENT, done);
    if (total > 0) CallInt(QXUPD_CB_PROGRESS, done);
  }
  // Set after the last file has been verified; each earlier return leaves it empty, and
  // PerformInstall then refuses.
  prepared_ = std::move(*manifest);
  CallInt(QXUPD_CB_INSTALL_REQUIRED, total);
  return QXUPD_OK;
}

int32_t Updater::PerformInstall() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!prepared_ || target_.empty()) return QXUPD_E_INSTALL_FAILED;
  // Taken out at once, so whether this install succeeds or fails, another needs a new
  // PerformUpdate.
  Manifest m = std::move(*prepared_);
  prepared_.reset();
  // Found through the current target_, so the target folder must not be changed between
  // PerformUpdate and PerformInstall.
  std::string staging = target_ + "/" + kStaging;
  // Removes staging alone. Files already moved stay in the target, but this run has not yet
  // written the update.txt that marks it complete.
  auto fail = [&] {
    RemoveAll(staging);
    return QXUPD_E_INSTALL_FAILED;
  };
  int32_t installed = 0;
  for (const auto& f : m.files) {
    std::string to = target_ + "/" + f.path;
    struct stat st;
    // The order matters: the parent folders must exist before the rename. An existing entry of any
    // kind, even a dangling link, fails the install, because rename would silently replace a file.
    if (!MakeParents(target_, f.path) || ::lstat(to.c_str(), &st) == 0 ||
        ::rename((staging + "/" + f.path).c_str(), to.c_str()) != 0) {
      return fail();
    }
    ++installed;
  }
  // update.txt goes last, through a temporary file: a folder that holds it
  // is complete.
  int64_t when = m.time ? *m.time : static_cast<int64_t>(::time(nullptr));
  // The first line must keep the prefix that VersionOfUpdateTxt looks for; through it a later
  // update recognises this folder's version when it is set as the current folder.
  std::string info = "Version: " + m.version + "\n" +
                     base::Sprintf("Update time GMT: %lld\n", static_cast<long long>(when));
  if (!MakeParents(target_, "Plugins/update.txt")) return fail();
  base::AtomicWriteOptions options;
  options.mode = 0644;
  options.temp_name = ".update.txt.tmp";
  if (!base::WriteFileAtomically(target_ + "/Plugins/update.txt", info, options).ok()) return fail();
  RemoveAll(staging);
  // Counts the moved files, not update.txt.
  CallInt(QXUPD_CB_INSTALLED, installed);
  return QXUPD_OK;
}

}  // namespace tavro::qxupdatesdk

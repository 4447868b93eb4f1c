/*
 * Appends log lines to one file and replaces it with a fresh one before a write would pass the
 * byte limit, so rotation falls between lines. Write opens the file lazily and rotates through
 * RotateLocked and OpenNew, which renames the current file to a time-stamped backup. Surplus
 * backups are deleted on a separate thread, started on demand by RequestCleanUp. mu_ guards the
 * file state and the thread handle, clean_mu_ the request and stop flags; where both are held, mu_
 * is taken first.
 */
#include "core/log/rolling_file_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"

namespace tavro::log {
namespace {

constexpr int64_t kMegabyte = 1024 * 1024;
constexpr int64_t kDefaultMaxSizeMb = 100;

// Creates `dir` and its missing parents.
base::Error MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::FsError("mkdir", dir, ENOTDIR);
  }
  const std::string parent = base::path::Dir(dir);
  // The recursion ends at the first folder that exists. For /a/b/c with just /a present, it makes
  // /a/b and then /a/b/c.
  if (parent != dir && parent != "." && parent != "/") {
    TAVRO_RETURN_IF_ERROR(MkdirAll(parent, mode));
  }
  // EEXIST counts as success because another process may create the folder between the stat above
  // and this call.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return base::FsError("mkdir", dir, errno);
  return {};
}

// Name without its extension and the extension, split at the last dot.
std::pair<std::string, std::string> SplitExt(const std::string& filename) {
  const std::string base = base::path::Base(filename);
  const std::string ext = base::path::Ext(base);
  // The extension keeps its dot: a.b.log gives "a.b" and ".log", and a name without a dot gives an
  // empty extension.
  return {base.substr(0, base.size() - ext.size()), ext};
}

// Parses "2020-03-01T10-20-30.123" as a UTC time.
bool ParseBackupTime(std::string_view s, base::Time* t) {
  // The length is tested first, which keeps the fixed indexes here and the substr offsets below in
  // range.
  if (s.size() != 23 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != '-' || s[16] != '-' ||
      s[19] != '.') {
    return false;
  }
  auto num = [&](size_t pos, size_t len, int* out) {
    auto v = base::ParseUint(s.substr(pos, len));
    if (!v) return false;
    *out = static_cast<int>(*v);
    return true;
  };
  int y, mo, d, h, mi, se, ms;
  if (!num(0, 4, &y) || !num(5, 2, &mo) || !num(8, 2, &d) || !num(11, 2, &h) || !num(14, 2, &mi) ||
      !num(17, 2, &se) || !num(20, 3, &ms)) {
    return false;
  }
  // A second of 60 is let through, as a leap second can have that value.
  if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return false;
  *t = base::Time::FromCivil(y, mo, d, h, mi, se, ms * 1'000'000);
  return true;
}

}  // namespace

// An explicit byte limit wins over megabytes, and megabytes over the default; 3 MB gives 3145728.
// The limit is read from options_ because the parameter has been moved from, so options_ must stay
// declared before max_bytes_.
RollingFileWriter::RollingFileWriter(RollingFileOptions options)
    : options_(std::move(options)),
      max_bytes_(options_.max_size_bytes > 0 ? options_.max_size_bytes
                 : options_.max_size_mb > 0  ? options_.max_size_mb * kMegabyte
                                             : kDefaultMaxSizeMb * kMegabyte) {}

// The clean-up thread uses this object, and destroying a joinable std::thread ends the process, so
// it has to be joined here.
RollingFileWriter::~RollingFileWriter() { Close(); }

std::string RollingFileWriter::BackupName(const std::string& filename, base::Time t) {
  const auto [prefix, ext] = SplitExt(filename);
  // Offset 0 gives UTC. The zero-padded fields below always fill the 23 characters that
  // ParseBackupTime expects, and 123456789 ns is cut to .123.
  const base::Time::Civil c = t.ToCivil(0);
  const std::string stamp = base::Sprintf("%04d-%02d-%02dT%02d-%02d-%02d.%03d", c.year, c.month, c.day, c.hour,
                                          c.minute, c.second, t.Nanos() / 1'000'000);
  return base::path::Join(base::path::Dir(filename), prefix + "-" + stamp + ext);
}

base::Error RollingFileWriter::Write(std::string_view line) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto len = static_cast<int64_t>(line.size());
  // Such a line would not fit even in an empty file, so it is refused before anything is opened or
  // rotated.
  if (len > max_bytes_) {
    return base::Errorf("write length %lld exceeds maximum file size %lld", static_cast<long long>(len),
                        static_cast<long long>(max_bytes_));
  }
  if (!fd_.valid()) {
    TAVRO_RETURN_IF_ERROR(OpenExistingOrNew(line.size()));
  } else if (size_ + len > max_bytes_) {
    // With a limit of 10 and 6 bytes in the file, 5 more make 11 and rotate first, while 4 more
    // make exactly 10 and stay.
    TAVRO_RETURN_IF_ERROR(RotateLocked());
  }
  TAVRO_RETURN_IF_ERROR(base::WriteAll(fd_.get(), line, options_.filename));
  size_ += static_cast<int64_t>(line.size());
  return {};
}

base::Error RollingFileWriter::OpenExistingOrNew(size_t write_len) {
  // Asking here lets backups left by an earlier run be cleaned up even if this run never rotates.
  RequestCleanUp();
  struct stat st {};
  if (::stat(options_.filename.c_str(), &st) != 0) {
    // A missing file is the normal first start. Other failures, such as a path that runs through a
    // regular file, fail the write.
    if (errno == ENOENT) return OpenNew();
    return base::Error::Wrap("error getting log file info: " + base::FsError("stat", options_.filename, errno).Text(),
                             base::Error::FromErrno(errno));
  }
  // Unlike the test in Write, reaching the limit exactly is enough here: with a limit of 10, a
  // 6-byte file and a 4-byte line rotate at open.
  if (st.st_size + static_cast<int64_t>(write_len) >= max_bytes_) return RotateLocked();
  const int fd = ::open(options_.filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    // Cannot continue the old file: start a new one.
    return OpenNew();
  }
  fd_.Reset(fd);
  size_ = st.st_size;
  return {};
}

base::Error RollingFileWriter::OpenNew() {
  const std::string dir = base::path::Dir(options_.filename);
  if (base::Error err = MkdirAll(dir, 0744)) {
    return base::Error::Wrap("can't make directories for new logfile: " + err.Text(), err);
  }
  mode_t mode = 0644;
  struct stat st {};
  if (::stat(options_.filename.c_str(), &st) == 0) {
    // The mask drops the file type and keeps the permission, set-id and sticky bits, so the new
    // file can take over the old one's mode.
    mode = st.st_mode & 07777;
    const std::string backup = BackupName(options_.filename, clock().Now());
    if (::rename(options_.filename.c_str(), backup.c_str()) != 0) {
      // errno is copied at once because building the message may change it, and both uses need the
      // same value.
      const int e = errno;
      return base::Error::Wrap("can't rename log file: " + base::FsError("rename", options_.filename, e).Text(),
                               base::Error::FromErrno(e));
    }
  }
  const int fd = ::open(options_.filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    const int e = errno;
    return base::Error::Wrap("can't open new logfile: " + base::FsError("open", options_.filename, e).Text(),
                             base::Error::FromErrno(e));
  }
  // The creation mask must not narrow the mode chosen above.
  ::fchmod(fd, mode);
  fd_.Reset(fd);
  size_ = 0;
  return {};
}

// The old descriptor is closed first. If OpenNew then fails, fd_ stays invalid and the next Write
// tries again through OpenExistingOrNew. Clean-up is requested after the rename, so the pass can
// count the new backup.
base::Error RollingFileWriter::RotateLocked() {
  fd_.Reset();
  TAVRO_RETURN_IF_ERROR(OpenNew());
  RequestCleanUp();
  return {};
}

base::Error RollingFileWriter::Rotate() {
  std::lock_guard<std::mutex> lock(mu_);
  return RotateLocked();
}

void RollingFileWriter::Close() {
  std::thread cleaner;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fd_.Reset();
    // The handle is taken out under mu_ but joined without it, so a deletion pass in progress does
    // not hold up other callers of Write.
    cleaner = std::move(cleaner_);
  }
  if (cleaner.joinable()) {
    {
      std::lock_guard<std::mutex> lock(clean_mu_);
      clean_stop_ = true;
    }
    clean_cv_.notify_all();
    cleaner.join();
    std::lock_guard<std::mutex> lock(clean_mu_);
    // The flag is cleared so that a thread started by a later Write does not stop straight away.
    clean_stop_ = false;
  }
}

void RollingFileWriter::RequestCleanUp() {
  if (options_.max_backups <= 0 && options_.max_age_days <= 0) return;
  {
    std::lock_guard<std::mutex> lock(clean_mu_);
    // The request is recorded before the thread is started or woken, so it cannot be missed. Being
    // a flag and not a count, it merges requests made during one pass into a single further pass.
    clean_requested_ = true;
  }
  if (!cleaner_.joinable()) {
    cleaner_ = std::thread([this] { CleanUpLoop(); });
  } else {
    clean_cv_.notify_all();
  }
}

void RollingFileWriter::CleanUpLoop() {
  std::unique_lock<std::mutex> lock(clean_mu_);
  while (true) {
    clean_cv_.wait(lock, [this] { return clean_requested_ || clean_stop_; });
    // A request is looked at before the stop flag, so Close lets a pending pass finish.
    if (clean_requested_) {
      clean_requested_ = false;
      // The lock is released for the disk work because RequestCleanUp takes it while a writer
      // holds mu_; keeping it would stall logging.
      lock.unlock();
      CleanUpOnce();
      lock.lock();
      continue;
    }
    if (clean_stop_) return;
  }
}

// Runs without either lock, which works because it reads only the constant options and the folder
// itself.
void RollingFileWriter::CleanUpOnce() {
  const std::string dir = base::path::Dir(options_.filename);
  const auto [prefix, ext] = SplitExt(options_.filename);
  const std::string head = prefix + "-";
  struct Backup {
    std::string path;
    base::Time t;
  };
  std::vector<Backup> backups;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    // The length test keeps prefix and extension from overlapping and leaves something between
    // them: "ap-.log" has 3 + 4 characters and is skipped.
    if (name.size() <= head.size() + ext.size() || !base::HasPrefix(name, head) || !base::HasSuffix(name, ext)) {
      continue;
    }
    base::Time t;
    // For "ap-2020-03-01T10-20-30.123.log" the middle part is 30 - 3 - 4 = 23 characters. A name
    // whose middle is not a time belongs to something else and is left alone.
    if (!ParseBackupTime(std::string_view(name).substr(head.size(), name.size() - head.size() - ext.size()), &t)) {
      continue;
    }
    backups.push_back({base::path::Join(dir, name), t});
  }
  ::closedir(d);
  // Newest first, so everything from index max_backups onwards is surplus.
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) { return a.t > b.t; });
  std::vector<std::string> remove;
  if (options_.max_backups > 0 && static_cast<int64_t>(backups.size()) > options_.max_backups) {
    for (size_t i = static_cast<size_t>(options_.max_backups); i < backups.size(); ++i) {
      remove.push_back(backups[i].path);
    }
    // Cutting the list keeps the age check below from adding the same paths again.
    backups.resize(static_cast<size_t>(options_.max_backups));
  }
  if (options_.max_age_days > 0) {
    // Age comes from the time in the name, not from the file's own times. A backup exactly at the
    // cutoff is kept.
    const base::Time cutoff = clock().Now().Add(-std::chrono::hours(24) * options_.max_age_days);
    for (const auto& b : backups) {
      if (b.t < cutoff) remove.push_back(b.path);
    }
  }
  for (const auto& p : remove) ::unlink(p.c_str());  // best effort
}

}  // namespace tavro::log

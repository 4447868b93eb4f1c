// A log file rotated by size, with a bounded number and age of old files.
//
// The file is opened at the first write. When a write would take it past
// the size limit it is renamed, in its folder, to
// <name>-<UTC yyyy-mm-ddThh-mm-ss.mmm><ext> and a new file is started.
// Each open or new file asks the clean-up thread to delete rotated files
// beyond the newest `max_backups` and older than `max_age` days.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/unique_fd.h"
#include "core/log/writer.h"

namespace tavro::log {

struct RollingFileOptions {
  std::string filename;
  int64_t max_size_mb = 0;  // 0 means 100
  int64_t max_backups = 0;  // 0 keeps all
  int64_t max_age_days = 0; // 0 means no age limit
  base::Clock* clock = nullptr;  // nullptr: the system clock
  // Size limit in bytes overriding max_size_mb when > 0 (tests).
  int64_t max_size_bytes = 0;
};

class RollingFileWriter : public Writer {
 public:
  explicit RollingFileWriter(RollingFileOptions options);
  ~RollingFileWriter() override;
  RollingFileWriter(const RollingFileWriter&) = delete;
  RollingFileWriter& operator=(const RollingFileWriter&) = delete;

  base::Error Write(std::string_view line) override;
  // Closes the file and stops the clean-up thread after its pending pass. A
  // later Write opens the file again.
  void Close();
  // Rotates now, whether or not the limit is reached.
  base::Error Rotate();

  int64_t max_bytes() const { return max_bytes_; }
  // "ap-2020-03-01T10-20-30.123.log" for "ap.log" at that UTC time.
  static std::string BackupName(const std::string& filename, base::Time t);

 private:
  base::Error OpenExistingOrNew(size_t write_len);  // mu_ held
  base::Error OpenNew();                            // mu_ held
  base::Error RotateLocked();                       // mu_ held
  void RequestCleanUp();                            // mu_ held
  void CleanUpLoop();
  void CleanUpOnce();
  base::Clock& clock() const { return options_.clock ? *options_.clock : base::Clock::System(); }

  const RollingFileOptions options_;
  const int64_t max_bytes_;

  std::mutex mu_;  // the file, its size and the clean-up thread's handle
  base::UniqueFd fd_;
  int64_t size_ = 0;
  std::thread cleaner_;

  std::mutex clean_mu_;
  std::condition_variable clean_cv_;
  bool clean_requested_ = false;
  bool clean_stop_ = false;
};

}  // namespace tavro::log

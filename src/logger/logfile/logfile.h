#pragma once

// The log file writer: appends to one file, moves it aside under a
// time-stamped backup name when the next write would pass the size limit, and
// keeps the backups within a count and an age in the background.

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/file.h"
#include "logger/logfile/backup_name.h"
#include "logger/output.h"

namespace tovo_mg::logfile {

// Owned by whoever created it (the application logger holds the process's
// one). Write, Close and Rotate are safe to call from several threads at
// once; the settings must be set before the first of them and not changed
// afterwards. Destroying it stops the clean-up thread; nothing may write
// meanwhile.
class LogFile final : public logger::Output {
 public:
  using Clock = std::function<TimePoint()>;

  LogFile() = default;
  ~LogFile() override;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Settings.
  std::string filename;     // path of the log file
  int max_size = 0;         // megabytes per file; 0 means 100
  int max_age = 0;          // days a backup is kept; 0 means no age limit
  int max_backups = 0;      // backups kept at most; 0 means no count limit
  bool local_time = false;  // backup names in local time instead of UTC
  bool compress = false;    // gzip backups in the background

  // Writes all of `bytes` to the current file, opening, creating or rotating
  // it first as needed. An entry longer than the limit is refused whole.
  WriteResult Write(std::string_view bytes) override;
  // Closes the current file; the next Write opens it again.
  common::Status Close() override;
  // Moves the current file aside and starts a new one.
  common::Status Rotate();

  // Replaces the clock used for backup names and backup ages. Set before the
  // first Write; it is read from the clean-up thread too.
  void SetClock(Clock clock) { clock_ = std::move(clock); }

 private:
  friend class LogFilePeer;

  // One backup found on disk.
  struct LogInfo {
    TimePoint time;  // from its name, as UTC
    std::string name;
    struct stat info;
  };

  TimePoint Now() const;
  int64_t MaxBytes() const;
  std::string Dir() const;
  NameParts PrefixAndExt() const;

  // These run with mu_ held.
  common::Status OpenExistingOrNew(size_t write_len);
  common::Status OpenNew();
  common::Status CloseLocked();
  common::Status RotateLocked();
  common::Result<std::string> BackupName(const std::string& name, bool local) const;

  // Creates `path` empty with the permissions of `info` and gives it the
  // owner and group of `info`.
  static common::Status Chown(const std::string& path, const struct stat& info);

  // Background clean-up; none of these takes mu_.
  void Mill();
  void MillRun();
  common::Status MillRunOnce();
  common::Result<std::vector<LogInfo>> OldLogFiles() const;
  static common::Result<TimePoint> TimeFromName(std::string_view filename,
                                                std::string_view prefix,
                                                std::string_view ext);
  static common::Status CompressLogFile(const std::string& src, const std::string& dst);

  Clock clock_;
  // A test turns megabytes into smaller units to rotate often.
  int64_t megabyte_ = 1024 * 1024;

  std::mutex mu_;
  int64_t size_ = 0;       // guarded by mu_
  common::UniqueFd file_;  // guarded by mu_

  // The one-slot request queue of the clean-up thread: a pending flag that a
  // request sets without waiting for the thread.
  std::once_flag start_mill_;
  std::mutex mill_mu_;
  std::condition_variable mill_cv_;
  bool mill_pending_ = false;  // guarded by mill_mu_
  bool mill_stop_ = false;     // guarded by mill_mu_
  std::thread mill_thread_;
};

}  // namespace tovo_mg::logfile

#pragma once

// Test-only helpers of the log file writer's tests: a peer that reaches the
// writer's internals, a temporary directory and small file utilities.

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logger/logfile/logfile.h"
#include "testing/temp_dir.h"

namespace tovo_mg::logfile {

class LogFilePeer {
 public:
  // Makes max_size count in units of `bytes` so that a test rotates often.
  static void SetMegabyte(LogFile& l, int64_t bytes) { l.megabyte_ = bytes; }
  static int64_t Max(const LogFile& l) { return l.MaxBytes(); }
  static common::Status MillRunOnce(LogFile& l) { return l.MillRunOnce(); }
  static common::Result<std::string> BackupName(const LogFile& l, const std::string& name,
                                                bool local) {
    return l.BackupName(name, local);
  }
  static common::Result<TimePoint> TimeFromName(std::string_view name,
                                                std::string_view prefix,
                                                std::string_view ext) {
    return LogFile::TimeFromName(name, prefix, ext);
  }
  static common::Status CompressLogFile(const std::string& src, const std::string& dst) {
    return LogFile::CompressLogFile(src, dst);
  }
  // Names of the backups found, newest first.
  static common::Result<std::vector<std::string>> OldLogFiles(const LogFile& l) {
    auto found = l.OldLogFiles();
    if (!found.ok()) return found.error();
    std::vector<std::string> names;
    for (const auto& f : *found) names.push_back(f.name);
    return names;
  }
};

namespace testutil {

using common::testing::TempDir;

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void WriteFile(const std::string& path, std::string_view content,
                      mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(content.data(), static_cast<std::streamsize>(content.size()));
  ::chmod(path.c_str(), mode);
}

// A file of `size` bytes without writing them (a hole reads as zeros).
inline void MakeSizedFile(const std::string& path, int64_t size) {
  WriteFile(path, "");
  ::truncate(path.c_str(), size);
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

inline std::optional<struct stat> Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// Entry names of a directory in byte order, without "." and "..".
inline std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Polls `done` until it holds or `limit` passes; the background clean-up
// gives no other sign of having run.
inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Sets the process's time zone for one test and puts the old one back.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTz() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  std::optional<std::string> old_;
};

// 2025-03-09 14:05:31.042 UTC, the moment most tests pretend it is.
inline TimePoint FixedNow() {
  using namespace std::chrono;
  return sys_days(year(2025) / March / 9) + hours(14) + minutes(5) + seconds(31) +
         milliseconds(42);
}

}  // namespace testutil
}  // namespace tovo_mg::logfile

#include "logger/logfile/logfile.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

namespace tovo_mg::logfile {
namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFirstFileMode = 0600;
constexpr int64_t kDefaultMaxSize = 100;

// Moves `from` to `to` unless `to` exists; errno EEXIST when it does. Falls
// back to a plain rename on file systems without the no-replace flag, where
// the existence check before the call is all the protection there is.
int RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) return errno;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

LogFile::~LogFile() {
  {
    std::lock_guard<std::mutex> lock(mill_mu_);
    mill_stop_ = true;
  }
  mill_cv_.notify_all();
  if (mill_thread_.joinable()) mill_thread_.join();
}

TimePoint LogFile::Now() const {
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

int64_t LogFile::MaxBytes() const {
  return (max_size == 0 ? kDefaultMaxSize : static_cast<int64_t>(max_size)) * megabyte_;
}

std::string LogFile::Dir() const { return DirOf(filename); }

NameParts LogFile::PrefixAndExt() const { return SplitName(filename); }

LogFile::WriteResult LogFile::Write(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto write_len = static_cast<int64_t>(bytes.size());
  if (write_len > MaxBytes()) {
    return {0, common::Error(fmt::format("write length {} exceeds maximum file size {}",
                                         write_len, MaxBytes()))};
  }
  if (!file_) {
    if (common::Status status = OpenExistingOrNew(bytes.size()); !status.ok()) {
      return {0, std::move(status)};
    }
  }
  if (size_ + write_len > MaxBytes()) {
    if (common::Status status = RotateLocked(); !status.ok())
      return {0, std::move(status)};
  }
  const auto [written, err] = common::WriteAll(file_.get(), bytes);
  size_ += static_cast<int64_t>(written);
  if (err != 0) return {written, common::SysError("write", filename, err)};
  return {written, {}};
}

common::Status LogFile::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  return CloseLocked();
}

common::Status LogFile::Rotate() {
  std::lock_guard<std::mutex> lock(mu_);
  return RotateLocked();
}

common::Status LogFile::CloseLocked() {
  if (!file_) return {};
  if (const int err = file_.Close(); err != 0) {
    return common::SysError("close", filename, err);
  }
  return {};
}

common::Status LogFile::RotateLocked() {
  if (common::Status status = CloseLocked(); !status.ok()) return status;
  if (common::Status status = OpenNew(); !status.ok()) return status;
  Mill();
  return {};
}

common::Status LogFile::OpenExistingOrNew(size_t write_len) {
  Mill();

  const std::string& name = filename;
  struct stat info;
  if (::stat(name.c_str(), &info) != 0) {
    const int err = errno;
    if (err == ENOENT) return OpenNew();
    return common::Error("error getting log file info: " +
                         common::SysError("stat", name, err).text());
  }

  // At opening, reaching the limit exactly already rotates: the file would
  // otherwise sit at the limit and rotate with the next entry anyway.
  if (info.st_size + static_cast<int64_t>(write_len) >= MaxBytes()) {
    return RotateLocked();
  }

  const int fd = common::OpenFile(name, O_WRONLY | O_APPEND);
  if (fd < 0) {
    // An existing file we cannot append to is moved aside rather than lost.
    return OpenNew();
  }
  file_.Reset(fd);
  size_ = info.st_size;
  return {};
}

common::Status LogFile::OpenNew() {
  if (common::Status status = common::MkdirAll(Dir(), kDirMode); !status.ok()) {
    return common::Error("can't make directories for new logfile: " +
                         status.error().text());
  }

  const std::string& name = filename;
  mode_t mode = kFirstFileMode;
  struct stat info;
  if (::stat(name.c_str(), &info) == 0) {
    mode = info.st_mode & 0777;
    // Another process rotating the same file may take the name between our
    // check and our rename; then look for a free name again, a few times.
    constexpr int kRenameTries = 8;
    for (int attempt = 1;; ++attempt) {
      auto backup = BackupName(name, local_time);
      if (!backup.ok()) return backup.error();
      const int err = RenameNoReplace(name, *backup);
      if (err == 0) break;
      if (err != EEXIST || attempt == kRenameTries) {
        return common::Error(
            "can't rename log file: " +
            fmt::format("rename {} {}: {}", name, *backup, common::ErrnoText(err)));
      }
    }
    if (common::Status status = Chown(name, info); !status.ok()) return status;
  }

  const int fd = common::OpenFile(name, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) {
    return common::Error("can't open new logfile: " +
                         common::SysError("open", name, errno).text());
  }
  file_.Reset(fd);
  size_ = 0;
  return {};
}

common::Result<std::string> LogFile::BackupName(const std::string& name,
                                                bool local) const {
  const NameParts parts = SplitName(name);
  // Two rotations within one millisecond would give the same name; rather
  // than replace the earlier backup, take the next free millisecond. A
  // compressed twin holds the name as well: its plain backup would otherwise
  // be compressed over it.
  const auto start = std::chrono::floor<std::chrono::milliseconds>(Now());
  // A directory this full of backups from the future means something else is
  // wrong; stop rather than walk on for ever.
  constexpr int kMaxTries = 100000;
  for (int i = 0; i < kMaxTries; ++i) {
    const TimePoint t = start + std::chrono::milliseconds(i);
    std::string path =
        JoinPath(parts.dir, parts.prefix + FormatBackupTime(t, local) + parts.ext);
    if (!Exists(path) && !Exists(path + ".gz")) return path;
  }
  return common::Error("can't rename log file: no free backup name for " + name);
}

common::Status LogFile::Chown(const std::string& path, const struct stat& info) {
  common::UniqueFd fd(
      common::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, info.st_mode & 0777));
  if (!fd) return common::SysError("open", path, errno);
  if (::fchown(fd.get(), info.st_uid, info.st_gid) != 0) {
    return common::SysError("chown", path, errno);
  }
  if (const int err = fd.Close(); err != 0) return common::SysError("close", path, err);
  return {};
}

}  // namespace tovo_mg::logfile

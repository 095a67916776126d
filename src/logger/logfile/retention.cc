// The background clean-up of the log file writer: removal of backups beyond
// the count and age limits, and their compression.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <system_error>

#include "common/gzip.h"
#include "logger/logfile/logfile.h"

namespace tovo_mg::logfile {
namespace {

// The twin rule, the name matching and the naming of compressed output all share this suffix, so a
// file compressed by one run counts as a backup in the next.
constexpr std::string_view kCompressSuffix = ".gz";
constexpr int64_t kDayMillis = 24 * 60 * 60 * 1000;

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Feeds everything readable from `in` through a gzip stream into `out`.
common::Status GzipCopy(int in, const std::string& src, int out, const std::string& dst) {
  // A failed write becomes a status that names dst and comes back to the caller through Write or
  // Finish.
  auto gz = common::GzipWriter::New([&](std::string_view compressed) -> common::Status {
    const auto [written, err] = common::WriteAll(out, compressed);
    if (err != 0) return common::SysError("write", dst, err);
    return {};
  });
  if (!gz.ok()) return gz.error();

  std::vector<char> in_buf(64 * 1024);
  for (;;) {
    ssize_t n;
    do {
      n = ::read(in, in_buf.data(), in_buf.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return common::SysError("read", src, errno);
    // End of input. Finish completes the gzip stream, and its status is the result because the
    // last output can still fail to be written.
    if (n == 0) return (*gz)->Finish();
    if (common::Status status =
            (*gz)->Write(std::string_view(in_buf.data(), static_cast<size_t>(n)));
        !status.ok()) {
      return status;
    }
  }
}

}  // namespace

void LogFile::Mill() {
  // The exception is caught inside the callable, so call_once counts a failed start as done and
  // never tries to start the thread again.
  std::call_once(start_mill_, [this] {
    try {
      mill_thread_ = std::thread([this] { MillRun(); });
    } catch (const std::system_error&) {
      // Without a thread there is no clean-up; logging itself goes on, and
      // the requests below just stay pending.
    }
  });
  {
    // Setting the flag under the mutex keeps it from falling between the predicate check and the
    // sleep in MillRun, where the notification would be lost.
    std::lock_guard<std::mutex> lock(mill_mu_);
    // A request already waiting covers this one as well.
    mill_pending_ = true;
  }
  mill_cv_.notify_one();
}

void LogFile::MillRun() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mill_mu_);
      mill_cv_.wait(lock, [this] { return mill_pending_ || mill_stop_; });
      // Stopping wins over a waiting request, which is then dropped.
      if (mill_stop_) return;
      // Cleared before the run and with the lock released afterwards, so a request that arrives
      // during the run sets it again and leads to one more run, however many arrive.
      mill_pending_ = false;
    }
    // Nobody is there to hear about a failed run; the next run tries again.
    (void)MillRunOnce();
  }
}

common::Status LogFile::MillRunOnce() {
  if (max_backups == 0 && max_age == 0 && !compress) return {};

  auto found = OldLogFiles();
  if (!found.ok()) return found.error();
  // The lists below hold pointers into this vector, so it must not grow, shrink or be reordered
  // until the function returns.
  std::vector<LogInfo> files = std::move(found).value();

  std::vector<const LogInfo*> kept;
  std::vector<const LogInfo*> remove;
  std::vector<const LogInfo*> to_compress;
  for (const auto& f : files) kept.push_back(&f);

  // The size counts twins separately and only serves as a shortcut: with no more files than the
  // limit there cannot be too many distinct backups.
  if (max_backups > 0 && static_cast<size_t>(max_backups) < files.size()) {
    // A backup and its compressed twin are one backup: both stay or both go.
    std::set<std::string_view> preserved;
    std::vector<const LogInfo*> remaining;
    for (const LogInfo* f : kept) {
      std::string_view name = f->name;
      if (name.ends_with(kCompressSuffix)) {
        name.remove_suffix(kCompressSuffix.size());
      }
      // Depends on the newest-first order. With max_backups 2 and files A, B, B.gz, C the set
      // grows 1, 2, 2, 3, so only C is removed.
      preserved.insert(name);
      if (preserved.size() > static_cast<size_t>(max_backups)) {
        remove.push_back(f);
      } else {
        remaining.push_back(f);
      }
    }
    kept = std::move(remaining);
  }

  if (max_age > 0) {
    // Counted in milliseconds so that a huge max_age cannot overflow.
    const int64_t now_ms =
        std::chrono::floor<std::chrono::milliseconds>(Now().time_since_epoch()).count();
    // The cast must come before the multiplication. The largest int gives about 1.9e17
    // milliseconds, which fits int64_t, while the same span in nanoseconds would not.
    const TimePoint cutoff =
        ClampedFromMillis(now_ms - static_cast<int64_t>(max_age) * kDayMillis);
    std::vector<const LogInfo*> remaining;
    for (const LogInfo* f : kept) {
      // The age comes from the time in the name, not from the file's modification time, and a
      // backup exactly at the cutoff stays.
      if (f->time < cutoff) {
        remove.push_back(f);
      } else {
        remaining.push_back(f);
      }
    }
    kept = std::move(remaining);
  }

  if (compress) {
    for (const LogInfo* f : kept) {
      // Only survivors of both limits get here, so nothing is compressed just to be removed. A
      // plain backup whose twin exists is compressed again over that twin.
      if (!f->name.ends_with(kCompressSuffix)) to_compress.push_back(f);
    }
  }

  const std::string directory = Dir();
  // Only the first failure is reported, but both loops carry on, so one stubborn file does not
  // hold up the rest.
  common::Status first_error;
  for (const LogInfo* f : remove) {
    const std::string path = JoinPath(directory, f->name);
    if (::unlink(path.c_str()) != 0 && first_error.ok()) {
      first_error = common::SysError("remove", path, errno);
    }
  }
  for (const LogInfo* f : to_compress) {
    const std::string path = JoinPath(directory, f->name);
    common::Status status = CompressLogFile(path, path + std::string(kCompressSuffix));
    if (!status.ok() && first_error.ok()) first_error = std::move(status);
  }
  return first_error;
}

common::Result<std::vector<LogFile::LogInfo>> LogFile::OldLogFiles() const {
  const std::string directory = Dir();
  DirPtr d(::opendir(directory.c_str()));
  if (!d) {
    return common::Error("can't read log file directory: " +
                         common::SysError("open", directory, errno).text());
  }

  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) {
        return common::Error("can't read log file directory: " +
                             common::SysError("readdirent", directory, errno).text());
      }
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  // Together with the stable sort by time below, this gives a fixed order: a backup and its twin
  // share a time, and the plain name comes first.
  std::sort(names.begin(), names.end());

  const NameParts parts = PrefixAndExt();
  const std::string gz_ext = parts.ext + std::string(kCompressSuffix);
  std::vector<LogInfo> backups;
  for (auto& name : names) {
    struct stat info;
    // An entry removed since the listing is simply no longer there.
    if (::fstatat(::dirfd(d.get()), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    // Links are not followed above, so a link to a directory is not a directory here and still
    // counts if its name fits.
    if (S_ISDIR(info.st_mode)) continue;
    auto t = TimeFromName(name, parts.prefix, parts.ext);
    if (!t.ok()) t = TimeFromName(name, parts.prefix, gz_ext);
    if (!t.ok()) continue;
    backups.push_back(LogInfo{*t, std::move(name), info});
  }
  std::stable_sort(backups.begin(), backups.end(),
                   [](const LogInfo& a, const LogInfo& b) { return a.time > b.time; });
  return backups;
}

common::Result<TimePoint> LogFile::TimeFromName(std::string_view filename,
                                                std::string_view prefix,
                                                std::string_view ext) {
  if (!filename.starts_with(prefix)) {
    return common::Error("mismatched prefix");
  }
  // The size test catches a short name in which prefix and extension overlap; without it the
  // unsigned length below would wrap around.
  if (!filename.ends_with(ext) || filename.size() < prefix.size() + ext.size()) {
    return common::Error("mismatched extension");
  }
  const std::string_view stamp =
      filename.substr(prefix.size(), filename.size() - prefix.size() - ext.size());
  const auto t = ParseBackupTime(stamp);
  if (!t) {
    return common::Error("can't read backup time \"" + std::string(stamp) + "\"");
  }
  return *t;
}

common::Status LogFile::CompressLogFile(const std::string& src, const std::string& dst) {
  common::UniqueFd in(common::OpenFile(src, O_RDONLY));
  if (!in) {
    return common::Error("failed to open log file: " +
                         common::SysError("open", src, errno).text());
  }
  struct stat info;
  if (::fstat(in.get(), &info) != 0) {
    return common::Error("failed to stat log file: " +
                         common::SysError("stat", src, errno).text());
  }

  // From here on a failure must not leave a compressed file behind: the
  // count rule would take an empty or partial one for the backup's twin.
  if (common::Status status = Chown(dst, info); !status.ok()) {
    ::unlink(dst.c_str());
    return common::Error("failed to chown compressed log file: " + status.error().text());
  }
  // The mode argument matters only if open creates the file, and the mask passes on just the
  // permission bits.
  common::UniqueFd out(
      common::OpenFile(dst, O_WRONLY | O_CREAT | O_TRUNC, info.st_mode & 0777));
  if (!out) {
    // The unlink below may change errno, so the cause is saved first.
    const int err = errno;
    ::unlink(dst.c_str());
    return common::Error("failed to open compressed log file: " +
                         common::SysError("open", dst, err).text());
  }

  common::Status failure = GzipCopy(in.get(), src, out.get(), dst);
  if (failure.ok()) {
    // Close can report a write error that surfaced late, so its result must be known before the
    // source is removed.
    if (const int err = out.Close(); err != 0) {
      failure = common::SysError("close", dst, err);
    }
  }
  if (failure.ok()) {
    if (const int err = in.Close(); err != 0) {
      failure = common::SysError("close", src, err);
    }
  }
  // The source goes last, so a failure up to here still leaves the full plain backup for the next
  // run to find.
  if (failure.ok() && ::unlink(src.c_str()) != 0) {
    failure = common::SysError("remove", src, errno);
  }
  if (!failure.ok()) {
    out.Reset();
    ::unlink(dst.c_str());
    return common::Error("failed to compress log file: " + failure.error().text(),
                         failure.error());
  }
  return {};
}

}  // namespace tovo_mg::logfile

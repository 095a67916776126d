#pragma once

// Files as the exporter uses them: whole reads, an owning descriptor, writes
// that finish, and system errors as values.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace tovo_mg::common {

// The whole content of a file. Errors read "open <path>: <system reason>" or
// "read <path>: <system reason>".
Result<std::string> ReadFile(const std::string& path);

// The system's own text for an errno value ("No such file or directory").
std::string ErrnoText(int err);

// Owns one open file descriptor and closes it when dropped. Movable, not
// copyable; not safe to share between threads without a lock.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor, ignoring close's error, and takes `fd`.
  void Reset(int fd = -1);
  // Closes the held descriptor and returns close's errno (0 on success). The
  // descriptor is gone afterwards even when close fails: retrying a failed
  // close on Linux could close a descriptor another thread just opened.
  int Close();

 private:
  int fd_ = -1;
};

// "<op> <path>: <reason>", the reason being the system's text for `err`.
Error SysError(std::string_view op, std::string_view path, int err);

// Creates `path` and every missing parent with `mode`; an existing directory
// is success.
Status MkdirAll(const std::string& path, mode_t mode);

// Opens with EINTR retried and close-on-exec set; returns -1 and errno set on
// failure.
int OpenFile(const std::string& path, int flags, mode_t mode = 0);

// Writes all of `data` with as many write(2) calls as the kernel needs,
// retrying EINTR. Returns the bytes written and 0, or the bytes written before
// the failure and its errno.
std::pair<size_t, int> WriteAll(int fd, std::string_view data);

}  // namespace tovo_mg::common

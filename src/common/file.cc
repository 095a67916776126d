/*
 * Wraps POSIX file calls so that failures come back as values, either an Error built by SysError
 * or a bare errno. ReadFile opens through OpenFile and leaves the descriptor to a UniqueFd, which
 * closes it on each return path. MkdirAll works from the deepest missing directory upwards by
 * calling itself on the parent first.
 */
#include "common/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tovo_mg::common {

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU strerror_r returns the text, not always in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return text;
}

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(OpenFile(path, O_RDONLY));
  if (!fd) return SysError("open", path, errno);
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", path, errno);
    }
    // Zero bytes mean end of file, so an empty file yields an empty string, not an error.
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::Close() {
  if (fd_ < 0) return 0;
  // Released before closing, so the destructor cannot close the same number again.
  const int rc = ::close(release());
  return rc == 0 ? 0 : errno;
}

Error SysError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += ErrnoText(err);
  return Error(std::move(text));
}

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return SysError("mkdir", path, ENOTDIR);
  }

  // Trailing slashes are skipped to find the real last component: "/a/b//" ends at 4, its slash is
  // at 2, and the parent is "/a".
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  const size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    size_t parent_end = slash;
    while (parent_end > 1 && path[parent_end - 1] == '/') --parent_end;
    if (Status status = MkdirAll(path.substr(0, parent_end), mode); !status.ok()) {
      return status;
    }
  }

  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved first, because the lstat below may overwrite errno.
    const int err = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return SysError("mkdir", path, err);
  }
  return {};
}

int OpenFile(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

std::pair<size_t, int> WriteAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, errno};
    }
    // Without this, a write that makes no progress would loop forever.
    if (n == 0) return {done, EIO};
    done += static_cast<size_t>(n);
  }
  return {done, 0};
}

}  // namespace tovo_mg::common

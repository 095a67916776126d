#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace testing_util {

// The lines the process-wide logger writes from now on, read back from its
// file ("../logs/<executable>.log" beside the working directory). Owned by
// one test; not thread-safe.
class LogCapture {
 public:
  LogCapture() : path_(Path()), start_(Size()) {}

  std::vector<std::string> Lines() const {
    std::ifstream in(path_);
    in.seekg(static_cast<std::streamoff>(start_));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  static std::string Path() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string exe = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    return "../logs/" + exe.substr(exe.rfind('/') + 1) + ".log";
  }

 private:
  size_t Size() const {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path_, ec);
    return ec ? 0 : size;
  }
  std::string path_;
  size_t start_;
};

}  // namespace testing_util

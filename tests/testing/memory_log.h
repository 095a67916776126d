#pragma once

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "logger/output.h"

namespace tovo_mg::common::testing {

// An application logger whose lines stay in memory, so that each test reads
// its own and tests run side by side. Owned by one test; the logger is safe
// to use from the threads the test starts.
class MemoryLog {
 public:
  MemoryLog() : out_(std::make_shared<Sink>()), log_(out_, /*color=*/false) {}

  const logger::Logger& log() const { return log_; }
  // Forgets the lines so far; Lines() then shows only later ones.
  void Clear() {
    std::lock_guard lock(out_->mu);
    out_->text.clear();
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(out_->mu);
    std::vector<std::string> lines;
    std::istringstream in(out_->text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  struct Sink : logger::Output {
    std::mutex mu;
    std::string text;  // guarded by mu
    WriteResult Write(std::string_view bytes) override {
      std::lock_guard lock(mu);
      text.append(bytes);
      return {bytes.size(), {}};
    }
  };
  std::shared_ptr<Sink> out_;
  logger::Logger log_;
};

}  // namespace tovo_mg::common::testing

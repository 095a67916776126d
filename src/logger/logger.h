#pragma once

#include <fmt/printf.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace logger {

enum class Level { kTrace, kDebug, kInfo, kWarn, kError, kFatal, kPanic };

// The byte sink under the logger; each entry arrives in exactly one Write.
// Implementations must be safe to call from several threads.
class Output {
 public:
  struct WriteResult {
    size_t written = 0;
    common::Status error;
  };
  virtual ~Output() = default;
  virtual WriteResult Write(std::string_view bytes) = 0;
  // Outputs that hold a file close it; the default has nothing to close.
  virtual common::Status Close() { return {}; }
};

class Logger;

// One log entry under construction. Built and sent by a single thread; a
// started entry that is never sent writes nothing.
class Entry {
 public:
  // Attaches the field "error" with the error's text.
  Entry& Err(const common::Error& error);
  // Attaches the error if there is one; an empty status adds nothing.
  Entry& Err(const common::Status& error);
  // Attaches a text field; a name given twice keeps the value given last.
  Entry& Str(std::string_view name, std::string_view value);

  // Lays the entry out as one line and writes it with one Write.
  void Msg(std::string_view message);
  template <class... Args>
  void Msgf(std::string_view format, const Args&... args) {
    Msg(fmt::sprintf(format, args...));
  }
  void Send() { Msg(""); }

 private:
  friend class Logger;
  Entry(const Logger* logger, Level level) : logger_(logger), level_(level) {}

  const Logger* logger_;
  Level level_;
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The application logger: leveled entries laid out as human-readable lines.
// Created once at start and shared read-only by every thread afterwards; safe
// for concurrent use (each entry is laid out in its own buffer).
class Logger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `clock` is read when a line is laid out; tests pass a fixed one.
  Logger(std::shared_ptr<Output> output, bool color, Clock clock = nullptr);

  Entry Trace() const { return Entry(this, Level::kTrace); }
  Entry Debug() const { return Entry(this, Level::kDebug); }
  Entry Info() const { return Entry(this, Level::kInfo); }
  Entry Warn() const { return Entry(this, Level::kWarn); }
  Entry Error() const { return Entry(this, Level::kError); }
  // After its line is written, a fatal entry closes the output and ends the
  // process with status 1.
  Entry Fatal() const { return Entry(this, Level::kFatal); }
  // After its line is written, a panic entry throws its message.
  Entry Panic() const { return Entry(this, Level::kPanic); }

  // Error-log adapter: one error entry with an empty message per value, the
  // value's text in the field kPrintlnField.
  template <class... Values>
  void Println(const Values&... values) const {
    (PrintlnOne(TextOf(values)), ...);
  }

  static constexpr std::string_view kPrintlnField = "metricsHandler";

 private:
  friend class Entry;
  static std::string TextOf(std::string_view s) { return std::string(s); }
  static std::string TextOf(const common::Error& e) { return e.text(); }
  void PrintlnOne(const std::string& text) const;
  void Send(const Entry& entry, std::string_view message) const;

  std::shared_ptr<Output> output_;
  bool color_;
  Clock clock_;
};

// The process-wide logger over the log file "../logs/<executable>.log",
// created on first use; main calls it before reading the command line.
const Logger& Log();

}  // namespace logger

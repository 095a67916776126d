#pragma once

#include <fmt/printf.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "logger/level.h"
#include "logger/output.h"

namespace tovo_mg::logger {

class Logger;

// One log entry under construction. Built and sent by a single thread; a
// started entry that is never sent writes nothing.
class Entry {
 public:
  // Attaches the field "error" with the error's text.
  Entry& Err(const common::Error& error);
  // Attaches the error if there is one; a status of success adds nothing.
  Entry& Err(const common::Status& error);
  // Attaches a text field; a name given twice keeps the value given last.
  Entry& Str(std::string_view name, std::string_view value);

  // Lays the entry out as one line and writes it with one Write.
  void Msg(std::string_view message);
  // A format that does not fit its arguments still sends the entry, with the
  // format and the formatter's complaint as its message.
  template <class... Args>
  void Msgf(std::string_view format, const Args&... args) {
    std::string message;
    try {
      message = fmt::sprintf(format, args...);
    } catch (const std::exception& e) {
      message = BadFormat(format, e.what());
    }
    Msg(message);
  }
  void Send() { Msg(""); }

 private:
  friend class Logger;
  static std::string BadFormat(std::string_view format, const char* what);
  Entry(const Logger* logger, Level level) : logger_(logger), level_(level) {}

  const Logger* logger_;
  Level level_;
  std::vector<std::pair<std::string, std::string>> fields_;
};

// What a panic entry throws after its line is written: its message.
class PanicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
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
  // After its line is written, a panic entry throws its message as
  // PanicError.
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

// The process-wide log's file and rotation: kept beside the working
// directory, rotated at kLogMaxSizeMiB, with at most kLogMaxBackups backups
// none older than kLogMaxAgeDays, so the directory stays near 210 MiB.
inline constexpr const char* kLogDir = "../logs/";
inline constexpr int kLogMaxSizeMiB = 10;
inline constexpr int kLogMaxBackups = 20;
inline constexpr int kLogMaxAgeDays = 30;
// Descriptors the log may hold at once: the log file; at rotation the
// clean-up lists the directory, and compression reads one backup while it
// writes another.
inline constexpr size_t kLogDescriptors = 4;

// The process-wide logger over the log file kLogDir + "<executable>.log",
// created on first use; main calls it before reading the command line. No
// file or directory is touched before the first entry is sent.
const Logger& Log();

// The running executable's path with symbolic links resolved, or "" when the
// system does not tell.
std::string ExecutablePath();

// "../logs/<base name>.log" for an executable path; a trailing " (deleted)"
// (an executable replaced while running) is dropped.
std::string LogFilePath(std::string_view executable_path);

}  // namespace tovo_mg::logger

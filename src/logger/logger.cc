#include "logger/logger.h"

#include <unistd.h>

#include <cstdlib>

#include "common/file.h"
#include "common/utf8.h"
#include "logger/layout.h"
#include "logger/logfile/logfile.h"
#include "logger/messages.h"

namespace tovo_mg::logger {
namespace {

// One write(2) so that the notice is a single line even while other threads
// print to standard error.
void NoticeNotWritten(const std::string& reason) {
  common::WriteAll(STDERR_FILENO, "log entry not written: " + reason + "\n");
}

}  // namespace

Entry& Entry::Err(const common::Error& error) { return Str("error", error.text()); }

Entry& Entry::Err(const common::Status& error) {
  if (!error.ok()) Err(error.error());
  return *this;
}

Entry& Entry::Str(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
  return *this;
}

void Entry::Msg(std::string_view message) { logger_->Send(*this, message); }

std::string Entry::BadFormat(std::string_view format, const char* what) {
  std::string text(format);
  text += " (format error: ";
  text += what;
  text += ')';
  return text;
}

Logger::Logger(std::shared_ptr<Output> output, bool color, Clock clock)
    : output_(std::move(output)), color_(color), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

void Logger::PrintlnOne(const std::string& text) const {
  Error().Str(kPrintlnField, text).Msg(kHandlerError.text);
}

void Logger::Send(const Entry& entry, std::string_view message) const {
  const std::string line =
      FormatLine(clock_(), LevelName(entry.level_), message, entry.fields_, color_);
  const Output::WriteResult result = output_->Write(line);
  if (!result.error.ok()) {
    NoticeNotWritten(result.error.error().text());
  } else if (result.written != line.size()) {
    NoticeNotWritten("short write");
  }

  if (entry.level_ == Level::kFatal) {
    // Whatever the write or the close did, the process ends here: no exit
    // handlers, no destructors of other threads' objects.
    (void)output_->Close();
    std::_Exit(1);
  }
  if (entry.level_ == Level::kPanic) {
    throw PanicError(common::RepairUtf8(message));
  }
}

std::string ExecutablePath() {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return "";
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    // readlink truncates silently; a full buffer may mean a longer path.
    buf.resize(buf.size() * 2);
  }
}

std::string LogFilePath(std::string_view executable_path) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (executable_path.ends_with(kDeleted)) {
    executable_path.remove_suffix(kDeleted.size());
  }
  const size_t slash = executable_path.rfind('/');
  if (slash != std::string_view::npos) {
    executable_path.remove_prefix(slash + 1);
  }
  std::string path = kLogDir;
  path += executable_path;
  path += ".log";
  return path;
}

const Logger& Log() {
  // Never destroyed: threads may still log while the process exits.
  static const Logger* const kLog = [] {
    auto file = std::make_shared<logfile::LogFile>();
    file->filename = LogFilePath(ExecutablePath());
    file->max_size = kLogMaxSizeMiB;
    file->max_backups = kLogMaxBackups;
    file->max_age = kLogMaxAgeDays;
    file->local_time = false;
    file->compress = false;
    return new Logger(std::move(file), /*color=*/false);
  }();
  return *kLog;
}

}  // namespace tovo_mg::logger

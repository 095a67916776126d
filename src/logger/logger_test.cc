/*
 * Tests the logger from laid-out line to finished process. In-process cases send entries through a
 * Logger into an Output double with a fixed clock and zone, so whole lines can be compared. Others
 * put the real LogFile behind the Logger to cover unwritable paths, a fatal end and concurrent
 * writers. Death tests and helper runs happen in child processes, so their results come back
 * through files, standard error and exit status. The process-wide logger is reached by executing
 * this same binary again with LOGGER_TEST_HELPER set, which a static initializer notices before
 * main.
 */
#include "logger/logger.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "logger/logfile/logfile.h"
#include "logger/logfile/logfile_testing.h"

// Started again as a helper of ProcessLoggerTest, the test binary uses the
// process-wide logger as a program would and ends before main runs.
[[maybe_unused]] static const bool kIsHelper = [] {
  // An ordinary test run has no such variable, so the initializer returns false and main goes on
  // to run the tests. With it set, the lambda never returns.
  const char* mode = ::getenv("LOGGER_TEST_HELPER");
  if (mode == nullptr) return false;
  struct stat st;
  // Taken before Log() is called, because a second helper run in the same place finds the
  // directory the first one left. Status 3 therefore means the directory appeared between the two
  // stat calls, that is, before any entry was sent.
  const bool had_logs = ::stat("../logs", &st) == 0;
  const tovo_mg::logger::Logger& log = tovo_mg::logger::Log();
  if (!had_logs && ::stat("../logs", &st) == 0) std::_Exit(3);  // too early
  if (std::string_view(mode) == "log") {
    log.Error().Str("k", "v").Msg("through a link");
  }
  // Modes other than "log" arrive here without having sent an entry. _Exit skips static
  // destructors and exit handlers, so the helper ends without running any test.
  std::_Exit(0);
}();

namespace tovo_mg::logger {
namespace {

using namespace std::chrono;
using logfile::testutil::Exists;
using logfile::testutil::ReadFile;
using logfile::testutil::ScopedTz;
using logfile::testutil::Stat;
using logfile::testutil::TempDir;

// 2025-03-09 14:05:31.0429 in the zone TST-3.
system_clock::time_point When() {
  // The value is 11:05:31.0429 UTC. POSIX zone strings count westward, so TST-3 lies three hours
  // ahead of UTC and the line shows 14:05:31. The 42900 microseconds are 42.9 ms, which tells
  // cutting (.042) from rounding (.043).
  return sys_days(year(2025) / March / 9) + hours(11) + minutes(5) + seconds(31) +
         microseconds(42900);
}
// Exactly 24 characters with the trailing blank; the tests that run on the real clock rely on that
// width to skip the stamp.
constexpr std::string_view kStamp = "2025-03-09 14:05:31.042 ";

// Keeps what the logger writes; can be told to fail. Safe for several
// threads.
class CaptureOutput : public Output {
 public:
  WriteResult Write(std::string_view bytes) override {
    std::lock_guard<std::mutex> lock(mu_);
    // A set failure text wins over short_. Neither path stores the bytes, so writes() holds only
    // the lines that were accepted whole.
    if (fail_) return {0, common::Error(*fail_)};
    // Reports fewer bytes than were given but no error, so the logger can detect the loss only by
    // comparing the count.
    if (short_) return {bytes.size() / 2, {}};
    writes_.emplace_back(bytes);
    return {bytes.size(), {}};
  }
  common::Status Close() override {
    ++closes_;
    return {};
  }

  void Fail(std::optional<std::string> text) {
    std::lock_guard<std::mutex> lock(mu_);
    fail_ = std::move(text);
  }
  void WriteShort(bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    short_ = on;
  }
  std::vector<std::string> writes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return writes_;
  }
  int closes() const { return closes_; }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> writes_;  // guarded by mu_
  std::optional<std::string> fail_;  // guarded by mu_
  bool short_ = false;               // guarded by mu_
  // Atomic because Close and closes() touch it without taking mu_.
  std::atomic<int> closes_{0};
};

// Sends standard error to a file for as long as it lives.
class StderrCapture {
 public:
  StderrCapture() : path_(dir_ / "stderr") {
    // Text still buffered belongs to the old destination, so it is flushed before the descriptor
    // is redirected. The duplicate in saved_ keeps the original open for Restore.
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() { Restore(); }
  std::string Text() const { return ReadFile(path_); }
  void Restore() {
    // Makes a second call harmless: tests restore early to read the text, and the destructor calls
    // this again.
    if (saved_ < 0) return;
    // Pushes buffered text into the capture file while descriptor 2 still points there; after the
    // dup2 it would go to the real standard error.
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  // Declared before path_ because members are initialized in this order and path_ is built from
  // dir_.
  TempDir dir_;
  std::string path_;
  int saved_ = -1;
};

class LoggerTest : public ::testing::Test {
 protected:
  // Set up before the tests send anything, since the expected stamp is local time in this zone. It
  // lasts as long as the fixture, so the tests that build their own Logger depend on it too.
  ScopedTz tz_{"TST-3"};
  std::shared_ptr<CaptureOutput> out_ = std::make_shared<CaptureOutput>();
  Logger log_{out_, false, When};
};

TEST_F(LoggerTest, Entries) {
  struct Case {
    std::string name;
    std::function<void(const Logger&)> send;
    std::vector<std::string> want;  // each after the time stamp
  };
  const std::vector<Case> cases = {
      {"plain message",
       [](const Logger& l) { l.Error().Msg("Forbidden"); },
       {"[ERR] (Forbidden)\n"}},
      {"error and field",
       [](const Logger& l) {
         // The field is attached before the error, yet the expected line shows error first. The
         // error's text is quoted because it contains blanks; the address is not, although it
         // contains a colon.
         l.Error()
             .Str("remoteAddress", "192.0.2.7:53124")
             .Err(common::Error("unexpected end of JSON input"))
             .Msg("Failed to get all zones");
       },
       {"[ERR] (Failed to get all zones) error=\"unexpected end of JSON "
        "input\" remoteAddress=192.0.2.7:53124\n"}},
      {"status with an error",
       [](const Logger& l) {
         l.Error().Err(common::Status(common::Error("x y"))).Msg("m");
       },
       {"[ERR] (m) error=\"x y\"\n"}},
      {"status of success",
       [](const Logger& l) { l.Error().Err(common::Status()).Msg("m"); },
       {"[ERR] (m)\n"}},
      {"printf-style",
       [](const Logger& l) {
         l.Error().Msgf("Error parsing template \"%s\"", "root.html");
       },
       {"[ERR] (Error parsing template \"root.html\")\n"}},
      {"printf-style numbers",
       [](const Logger& l) {
         // Covers a number, a std::string passed to %s, rounding (42.26 becomes 42.3) and %% as a
         // literal percent sign.
         l.Warn().Msgf("%d of %s at %.1f%%", 3, std::string("7"), 42.26);
       },
       {"[WRN] (3 of 7 at 42.3%)\n"}},
      {"format that does not fit its arguments still logs",
       [](const Logger& l) { l.Error().Msgf("%d", "text"); },
       {"[ERR] (%d (format error: invalid type specifier))\n"}},
      {"send without a message",
       [](const Logger& l) { l.Info().Send(); },
       {"[INF] ()\n"}},
      {"every level",
       [](const Logger& l) {
         l.Trace().Msg("t");
         l.Debug().Msg("d");
         l.Info().Msg("i");
         l.Warn().Msg("w");
         l.Error().Msg("e");
       },
       {"[TRC] (t)\n", "[DBG] (d)\n", "[INF] (i)\n", "[WRN] (w)\n", "[ERR] (e)\n"}},
      {"an entry never sent writes nothing",
       [](const Logger& l) { l.Error().Str("k", "v"); },
       {}},
      {"error-log adapter, one line per value in order",
       [](const Logger& l) {
         // The literal and the Error take different TextOf overloads. Println folds over the comma
         // operator, which fixes the order of the lines; the second value also shows that inner
         // quotes are escaped.
         l.Println("error gathering metrics:",
                   common::Error("collected metric \"x\" was invalid"));
       },
       {"[ERR] () metricsHandler=\"error gathering metrics:\"\n",
        "[ERR] () metricsHandler=\"collected metric \\\"x\\\" was "
        "invalid\"\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh output and logger for each case keep lines from one case out of the next.
    auto out = std::make_shared<CaptureOutput>();
    const Logger log(out, false, When);
    c.send(log);
    std::vector<std::string> want;
    for (const auto& w : c.want) want.push_back(std::string(kStamp) + w);
    // Comparing the whole vector checks the number of Write calls as well as the text: a line
    // split over two writes would give two elements and fail.
    EXPECT_EQ(out->writes(), want) << "one write per entry, nothing else";
    EXPECT_EQ(out->closes(), 0);
  }
}

TEST_F(LoggerTest, UnwritableEntryLeavesOneLineOnStandardError) {
  StderrCapture err;
  // The three entries meet a failing, a working and a short output in turn. Only "kept" may be
  // stored, and the other two must each leave one complaint, which also shows that a failure does
  // not silence later entries.
  out_->Fail("write ../logs/x.log: no space left on device");
  log_.Error().Msg("lost");
  out_->Fail(std::nullopt);
  log_.Error().Msg("kept");
  out_->WriteShort(true);
  log_.Error().Msg("half");
  err.Restore();

  EXPECT_EQ(out_->writes(),
            std::vector<std::string>{std::string(kStamp) + "[ERR] (kept)\n"});
  EXPECT_EQ(err.Text(),
            "log entry not written: write ../logs/x.log: no space left on "
            "device\n"
            "log entry not written: short write\n");
}

TEST_F(LoggerTest, UnwritableLogFileDoesNotStopTheCaller) {
  TempDir dir;
  logfile::testutil::WriteFile(dir / "plain", "");
  auto file = std::make_shared<logfile::LogFile>();
  // The path runs through "plain", a regular file, so looking up the log file fails with "Not a
  // directory" whatever the user's permissions.
  file->filename = dir / "plain/logs/x.log";
  const Logger log(file, false);

  StderrCapture err;
  log.Error().Msg("one");
  log.Error().Msg("two");
  err.Restore();

  const std::string reason =
      "error getting log file info: stat " + file->filename + ": Not a directory";
  EXPECT_EQ(err.Text(), "log entry not written: " + reason + "\n" +
                            "log entry not written: " + reason + "\n");
}

TEST_F(LoggerTest, PanicWritesThenThrowsItsMessage) {
  try {
    // Msgf calls Msg after its try block, so the PanicError, itself a std::exception, is not
    // caught there as a formatting failure. The exception carries the formatted message without
    // the field k.
    log_.Panic().Str("k", "v").Msgf("oh %s", "no");
    FAIL() << "no exception";
  } catch (const PanicError& e) {
    EXPECT_STREQ(e.what(), "oh no");
  }
  EXPECT_EQ(out_->writes(),
            std::vector<std::string>{std::string(kStamp) + "[PNC] (oh no) k=v\n"});
  EXPECT_EQ(out_->closes(), 0);
}

// Appends to a file and marks its closing there too, so that the parent of
// a dead child can tell both happened and in which order.
class MarkingOutput : public Output {
 public:
  MarkingOutput(std::string path, bool fail) : path_(std::move(path)), fail_(fail) {}
  WriteResult Write(std::string_view bytes) override {
    // A failed write leaves no trace in the file, while Close still appends its mark. A file
    // holding just "closed" thus proves that the output was closed despite the failure.
    if (fail_) return {0, common::Error("no space left on device")};
    Append(bytes);
    return {bytes.size(), {}};
  }
  common::Status Close() override {
    Append("closed\n");
    return {};
  }

 private:
  void Append(std::string_view bytes) {
    // Opened and closed on each call, with no buffer in the process, so the bytes are in the file
    // even if the process ends right afterwards.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    (void)!::write(fd, bytes.data(), bytes.size());
    ::close(fd);
  }
  std::string path_;
  bool fail_;
};

TEST_F(LoggerTest, FatalWritesClosesAndExitsWithStatusOne) {
  struct Case {
    std::string name;
    bool write_fails;
    std::string want_file;
    std::string want_stderr;  // a regular expression
  };
  const std::vector<Case> cases = {
      {"written", false,
       std::string(kStamp) +
           "[FTL] (unexpected server shutdown) error=\"listen tcp :9100: "
           "bind: address already in use\"\nclosed\n",
       "^$"},
      {"write fails", true, "closed\n", "log entry not written: no space left on device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "log";
    // The statement runs in a child process, whose memory the parent cannot see; hence the file as
    // witness. Status 7 would show that Fatal had returned to its caller.
    EXPECT_EXIT(
        {
          const Logger log(std::make_shared<MarkingOutput>(path, c.write_fails), false,
                           When);
          log.Fatal()
              .Err(common::Error("listen tcp :9100: bind: address already in use"))
              .Msg("unexpected server shutdown");
          std::_Exit(7);  // not reached
        },
        ::testing::ExitedWithCode(1), c.want_stderr);
    EXPECT_EQ(ReadFile(path), c.want_file);
  }
}

TEST_F(LoggerTest, FatalThroughTheLogFileWriter) {
  TempDir dir;
  const std::string path = dir / "logs/x.log";
  EXPECT_EXIT(
      {
        auto file = std::make_shared<logfile::LogFile>();
        file->filename = path;
        const Logger log(file, false, When);
        log.Error().Msg("before");
        log.Fatal().Msg("the end");
      },
      ::testing::ExitedWithCode(1), "");
  // Both lines must be in the file after the process has ended, the earlier entry ahead of the
  // fatal one.
  EXPECT_EQ(ReadFile(path), std::string(kStamp) + "[ERR] (before)\n" +
                                std::string(kStamp) + "[FTL] (the end)\n");
}

// Every thread's lines land whole through the real writer; none is lost.
TEST(LoggerConcurrencyTest, ManyThreadsLeaveOnlyWholeLines) {
  constexpr int kThreads = 8;
  constexpr int kEntries = 500;
  TempDir dir;
  auto file = std::make_shared<logfile::LogFile>();
  file->filename = dir / "logs/x.log";
  const Logger log(file, false);

  // Builds the expected line without its stamp, fields in printed order. The thread field is 0 to
  // 49 characters long, so line lengths vary; at n = 50 it is empty and the line ends in
  // "thread=".
  auto tail = [](int t, int n) {
    return fmt::format("[ERR] (entry {} {}) error=\"failed {} {}\" thread={}\n", t, n, t,
                       n, std::string(static_cast<size_t>(n % 50), 't'));
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it while the thread runs; the rest is shared
    // by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int n = 0; n < kEntries; ++n) {
        log.Error()
            .Str("thread", std::string(static_cast<size_t>(n % 50), 't'))
            .Err(common::Error(fmt::format("failed {} {}", t, n)))
            .Msgf("entry %d %d", t, n);
      }
    });
  }
  for (auto& th : threads) th.join();

  const std::string content = ReadFile(file->filename);
  std::map<std::string, int> seen;
  size_t pos = 0;
  while (pos < content.size()) {
    const size_t end = content.find('\n', pos);
    ASSERT_NE(end, std::string::npos) << "last line cut short";
    const std::string line = content.substr(pos, end + 1 - pos);
    pos = end + 1;
    // Guards the fixed positions read next and the substr(24). The stamps come from the real clock
    // here, so only their shape is checked.
    ASSERT_GT(line.size(), 24u) << line;
    EXPECT_EQ(line[4], '-');
    EXPECT_EQ(line[19], '.');
    EXPECT_EQ(line[23], ' ');
    ++seen[line.substr(24)];
  }
  for (int t = 0; t < kThreads; ++t) {
    for (int n = 0; n < kEntries; ++n) {
      // Indexing the map creates a zero for a line that is absent, so a lost line fails here just
      // as a doubled one does.
      ASSERT_EQ(seen[tail(t, n)], 1) << tail(t, n);
    }
  }
  // With each expected line found once, a total of 8 * 500 = 4000 distinct lines leaves no room
  // for a mangled extra one.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEntries));
}

TEST(LogFilePathTest, Table) {
  struct Case {
    std::string exe, want;
  };
  // The suffix is dropped only with its leading blank: "/opt/(deleted)" keeps its name. Dots in
  // the base name stay, and an empty path still gives a usable string.
  const std::vector<Case> cases = {
      {"/usr/local/bin/tovo-mg-exporter", "../logs/tovo-mg-exporter.log"},
      {"/opt/app/tovo-mg-exporter (deleted)", "../logs/tovo-mg-exporter.log"},
      {"/opt/a.b/exporter.bin", "../logs/exporter.bin.log"},
      {"no-slash", "../logs/no-slash.log"},
      {"/opt/(deleted)", "../logs/(deleted).log"},
      {"", "../logs/.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    EXPECT_EQ(LogFilePath(c.exe), c.want);
  }
}

TEST(ExecutablePathTest, IsTheResolvedRunningBinary) {
  EXPECT_EQ(ExecutablePath(), std::filesystem::read_symlink("/proc/self/exe"));
}

// Runs this binary through a symbolic link from a working directory whose
// parent gets the logs, as the program is started.
class ProcessLoggerTest : public ::testing::Test {
 protected:
  // Returns the helper's exit status, or -1 if the link cannot be made or the helper did not exit
  // normally. It may be called repeatedly in one test: an existing work directory is left alone
  // and the old link is removed first.
  int RunHelper(const char* mode) {
    const std::string work = dir_ / "work";
    const std::string link = dir_ / "alias";
    ::mkdir(work.c_str(), 0755);
    ::unlink(link.c_str());
    if (::symlink(ExecutablePath().c_str(), link.c_str()) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Makes "../logs" resolve to the logs directory inside dir_. On failure the child leaves
      // through _Exit, so it never runs the parent's remaining tests or deletes the shared
      // temporary directory.
      if (::chdir(work.c_str()) != 0) std::_Exit(126);
      ::setenv("LOGGER_TEST_HELPER", mode, 1);
      ::execl(link.c_str(), "alias", static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  TempDir dir_;
};

TEST_F(ProcessLoggerTest, FirstEntryCreatesTheLogNamedAfterTheLinkTarget) {
  // The child inherits the mask across fork and exec, so it is fixed for the 0755 check below; a
  // stricter one, such as 077, would leave the directory at 0700.
  const mode_t old_umask = ::umask(022);
  ASSERT_EQ(RunHelper("log"), 0);
  ::umask(old_umask);

  const std::string base = std::filesystem::path(ExecutablePath()).filename().string();
  const std::string log = dir_ / ("logs/" + base + ".log");
  ASSERT_TRUE(Exists(log));
  EXPECT_FALSE(Exists(dir_ / "logs/alias.log"));
  EXPECT_EQ(Stat(dir_ / "logs")->st_mode & 0777, 0755u);
  EXPECT_EQ(Stat(log)->st_mode & 0777, 0600u);
  const std::string content = ReadFile(log);
  EXPECT_TRUE(content.ends_with(" [ERR] (through a link) k=v\n")) << content;
  // Stamp plus one line and nothing more, so the file holds a single entry.
  EXPECT_EQ(content.size(), 24 + std::string("[ERR] (through a link) k=v\n").size());

  // A second run appends.
  ASSERT_EQ(RunHelper("log"), 0);
  EXPECT_EQ(ReadFile(log).size(), 2 * content.size());
}

TEST_F(ProcessLoggerTest, ARunThatLogsNothingCreatesNothing) {
  // The helper still calls Log() in this mode, so obtaining the logger alone must leave the disk
  // untouched.
  ASSERT_EQ(RunHelper("quiet"), 0);
  EXPECT_FALSE(Exists(dir_ / "logs"));
}

}  // namespace
}  // namespace tovo_mg::logger

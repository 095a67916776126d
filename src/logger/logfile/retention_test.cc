/*
 * These tests check which backups a clean-up run removes, compresses or leaves alone, and how the
 * background thread behaves around it. Most place files with chosen timestamps in a temporary
 * directory, fix the writer's clock at FixedNow() and call MillRunOnce through LogFilePeer, so the
 * run happens on the test's own thread and its result can be checked at once. The last two go
 * through Write and Rotate instead, where the clean-up runs in its own thread and the outcome has
 * to be polled for with WaitFor.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "logger/logfile/logfile.h"
#include "logger/logfile/logfile_testing.h"

namespace tovo_mg::logfile {
namespace {

using namespace std::chrono;
using testutil::Exists;
using testutil::FixedNow;
using testutil::ListDir;
using testutil::ReadFile;
using testutil::Stat;
using testutil::TempDir;
using testutil::WaitFor;
using testutil::WriteFile;

// The backup name of "x.log" for a moment `ago` before FixedNow().
std::string BackupAgo(milliseconds ago, std::string_view suffix = "") {
  // The suffix follows the extension, so ".gz" gives the name of the compressed twin of the backup
  // with the same `ago`.
  return "x-" + FormatBackupTime(FixedNow() - ago, false) + ".log" + std::string(suffix);
}

// zlib also reads a file that is not gzip and returns it unchanged, so a match here does not prove
// compression by itself. A read error ends the loop like the end of the file does and shows up as
// missing content.
std::string Gunzip(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (f == nullptr) return "<unreadable>";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, n);
  gzclose(f);
  return out;
}

class RetentionTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running without a directory.
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

  std::string Path(std::string_view name) const { return dir_ / name; }

  // A writer over dir_/x.log whose clock stands at FixedNow().
  std::unique_ptr<LogFile> NewLogger(int max_backups, int max_age, bool compress) {
    auto l = std::make_unique<LogFile>();
    l->filename = Path("x.log");
    l->max_backups = max_backups;
    l->max_age = max_age;
    l->compress = compress;
    l->SetClock(FixedNow);
    return l;
  }

  // Locals of a test body are destroyed before the fixture's members, so the directory outlives
  // the writers made there.
  TempDir dir_;
};

TEST_F(RetentionTest, RemovesByCountAndAge) {
  struct Case {
    std::string name;
    int max_backups;
    int max_age;
    std::vector<std::string> files;
    // Files not listed here must survive; the loop below checks both directions.
    std::set<std::string> want_removed;
  };
  std::vector<std::string> twenty_one;
  // Index 0 is the newest and index 20, twenty minutes old, the oldest.
  for (int i = 0; i < 21; ++i) twenty_one.push_back(BackupAgo(minutes(i)));
  const auto day = hours(24);

  // In the last row the count limit of 2 removes the backups of 26 and 27 hours, and the age limit
  // of one day then takes the one of 25 hours from the two that were kept, which leaves a single
  // backup.
  const std::vector<Case> cases = {
      {"21 backups keep the newest 20", 20, 0, twenty_one, {twenty_one[20]}},
      {"no count limit keeps all", 0, 30, twenty_one, {}},
      {"a compressed twin counts as one with its backup",
       2,
       0,
       {BackupAgo(minutes(1)), BackupAgo(minutes(2)), BackupAgo(minutes(2), ".gz"),
        BackupAgo(minutes(3))},
       {BackupAgo(minutes(3))}},
      {"a backup and its twin go together",
       1,
       0,
       {BackupAgo(minutes(1), ".gz"), BackupAgo(minutes(2)),
        BackupAgo(minutes(2), ".gz")},
       {BackupAgo(minutes(2)), BackupAgo(minutes(2), ".gz")}},
      {"an old backup goes even among the newest",
       20,
       30,
       {BackupAgo(minutes(1)), BackupAgo(31 * day), BackupAgo(31 * day, ".gz")},
       {BackupAgo(31 * day), BackupAgo(31 * day, ".gz")}},
      {"the age limit is strict",
       0,
       30,
       {BackupAgo(30 * day), BackupAgo(30 * day + milliseconds(1))},
       {BackupAgo(30 * day + milliseconds(1))}},
      {"a huge age limit overflows nothing",
       0,
       std::numeric_limits<int>::max(),
       {BackupAgo(31 * day), "x-1900-01-01T00-00-00.000.log"},
       {}},
      {"a name far in the past is old",
       0,
       30,
       {BackupAgo(minutes(1)), "x-0001-01-01T00-00-00.000.log"},
       {"x-0001-01-01T00-00-00.000.log"}},
      {"count and age together",
       2,
       1,
       {BackupAgo(hours(1)), BackupAgo(hours(25)), BackupAgo(hours(26)),
        BackupAgo(hours(27))},
       {BackupAgo(hours(25)), BackupAgo(hours(26)), BackupAgo(hours(27))}},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a directory of its own, since leftovers of one row would count as backups in
    // the next.
    const std::string sub = Path(std::to_string(row++));
    ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
    for (const auto& f : c.files) WriteFile(sub + "/" + f, f);
    WriteFile(sub + "/x.log", "current\n");
    LogFile l;
    l.filename = sub + "/x.log";
    l.max_backups = c.max_backups;
    l.max_age = c.max_age;
    l.SetClock(FixedNow);

    EXPECT_TRUE(LogFilePeer::MillRunOnce(l).ok());
    for (const auto& f : c.files) {
      EXPECT_EQ(Exists(sub + "/" + f), !c.want_removed.contains(f)) << f;
    }
    // The current file lacks the "x-" prefix, so no limit applies to it.
    EXPECT_EQ(ReadFile(sub + "/x.log"), "current\n");
  }
}

TEST_F(RetentionTest, LookAlikesAndDirectoriesAreNeverTouched) {
  const std::vector<std::string> look_alikes = {
      "x.log",                                // the current file
      "y-2025-03-09T14-05-31.042.log",        // another prefix
      "xx-2025-03-09T14-05-31.042.log",       // a longer prefix
      "x-2025-03-09T14-05-31.042.txt",        // another extension
      "x-2025-03-09T14-05-31.042.log.bak",    // something after it
      "x-2025-03-09T14:05:31.042.log",        // another time layout
      "x-2025-03-09T14-05-31.log",            // no milliseconds
      "x-2025-03-09T14-05-31.0420.log",       // four digits
      "x-2025-13-09T14-05-31.042.log",        // no such month
      "x-2025-03-09T14-05-31.042.log.gz.gz",  // compressed twice
      "x-.log",
  };
  // Each file holds its own name, so one comparison shows below that it is still there and was not
  // rewritten.
  for (const auto& f : look_alikes) WriteFile(Path(f), f);
  // A directory named like a very old backup is not one.
  const std::string dir_name = "x-2000-01-01T00-00-00.000.log";
  // Taken for a backup, it would be past the age limit, and unlink would fail on a directory and
  // turn the run's status into an error.
  ASSERT_EQ(::mkdir(Path(dir_name).c_str(), 0755), 0);
  WriteFile(Path(dir_name + "/inside"), "inside");
  // Two real backups prove the run did its work.
  const std::string kept = BackupAgo(minutes(1));
  const std::string too_old = BackupAgo(hours(48));
  WriteFile(Path(kept), kept);
  WriteFile(Path(too_old), too_old);

  // All three rules are on. Look-alikes stamped at FixedNow() are newer than `kept`, so counting
  // even one of them would push `kept` out of the limit of one backup.
  auto l = NewLogger(1, 1, /*compress=*/true);
  EXPECT_TRUE(LogFilePeer::MillRunOnce(*l).ok());

  for (const auto& f : look_alikes) EXPECT_EQ(ReadFile(Path(f)), f) << f;
  EXPECT_EQ(ReadFile(Path(dir_name + "/inside")), "inside");
  EXPECT_FALSE(Exists(Path(too_old)));
  EXPECT_FALSE(Exists(Path(kept)));
  EXPECT_EQ(Gunzip(Path(kept + ".gz")), kept);
}

// Creation order differs from age order, and one backup is compressed, so the result must come
// from the times in the names: 1 millisecond, 5 minutes, 2 hours, 3 days.
TEST_F(RetentionTest, FindsBackupsNewestFirst) {
  const std::vector<std::string> files = {BackupAgo(hours(2)),
                                          BackupAgo(milliseconds(1), ".gz"),
                                          BackupAgo(days(3)), BackupAgo(minutes(5))};
  for (const auto& f : files) WriteFile(Path(f), "");
  WriteFile(Path("x.log"), "");
  // The limit of one plays no part, because the listing returns every backup and leaves the limits
  // to MillRunOnce.
  auto l = NewLogger(1, 0, false);
  const auto found = LogFilePeer::OldLogFiles(*l);
  ASSERT_TRUE(found.ok()) << found.error().text();
  EXPECT_EQ(found.value(),
            (std::vector<std::string>{files[1], files[3], files[0], files[2]}));
}

// The name "x-.log" is exactly as long as prefix plus extension, 2 + 4, so it passes the size test
// and fails only when its empty stamp is parsed.
TEST_F(RetentionTest, TimeFromName) {
  struct Case {
    std::string name;
    std::string ext;
    std::string want;  // a time as laid out, or the error text
  };
  const std::vector<Case> cases = {
      {"x-2025-03-09T14-05-31.042.log", ".log", "2025-03-09T14-05-31.042"},
      {"x-2025-03-09T14-05-31.042.log.gz", ".log.gz", "2025-03-09T14-05-31.042"},
      {"y-2025-03-09T14-05-31.042.log", ".log", "mismatched prefix"},
      {"x-2025-03-09T14-05-31.042.log.gz", ".log", "mismatched extension"},
      {"x-.log", ".log", "can't read backup time \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = LogFilePeer::TimeFromName(c.name, "x-", c.ext);
    // Formatting the parsed time again shows that it survives the round trip to the millisecond.
    EXPECT_EQ(got.ok() ? FormatBackupTime(got.value(), false) : got.error().text(),
              c.want);
  }
}

TEST_F(RetentionTest, AllLimitsOffReadsNothing) {
  struct Case {
    std::string name;
    int max_backups;
    int max_age;
    bool compress;
    bool want_error;
  };
  const std::vector<Case> cases = {
      {"all off", 0, 0, false, false},
      {"count", 1, 0, false, true},
      {"age", 0, 1, false, true},
      {"compress", 0, 0, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogFile l;
    // The directory does not exist, so an error shows that the run tried to open it; success with
    // all limits off shows that it returned before that.
    l.filename = Path("missing/x.log");
    l.max_backups = c.max_backups;
    l.max_age = c.max_age;
    l.compress = c.compress;
    const common::Status status = LogFilePeer::MillRunOnce(l);
    ASSERT_EQ(!status.ok(), c.want_error);
    if (!status.ok()) {
      EXPECT_EQ(status.error().text(), "can't read log file directory: open " +
                                           Path("missing") +
                                           ": No such file or directory");
    }
  }

  // With a directory full of backups, all limits off leaves them all.
  for (int i = 0; i < 25; ++i) WriteFile(Path(BackupAgo(days(100 + i))), "");
  auto l = NewLogger(0, 0, false);
  EXPECT_TRUE(LogFilePeer::MillRunOnce(*l).ok());
  // The writer never wrote, so there is no x.log and the 25 backups, 100 to 124 days old, are the
  // only entries.
  EXPECT_EQ(ListDir(dir_.path()).size(), 25u);
}

TEST_F(RetentionTest, CompressionReplacesThePlainBackupKeepingModeAndOwner) {
  // Random bytes do not shrink, text does: together they cover both the
  // stored and the compressed paths of the output.
  std::string content;
  // The fixed seed gives the same content in each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 200000; ++i) content += static_cast<char>(rng() & 0xFF);
  for (int i = 0; i < 5000; ++i) content += fmt::format("line {}\n", i);
  const std::string plain = BackupAgo(minutes(1));
  const std::string zipped = BackupAgo(minutes(2), ".gz");
  WriteFile(Path(plain), content, 0640);
  // Giving a file to another user needs root or the matching capability; without it the test stops
  // here.
  ASSERT_EQ(::chown(Path(plain).c_str(), 1234, 5678), 0);
  // This is no valid gzip data, so finding it unchanged later shows that the run goes by the name
  // alone.
  WriteFile(Path(zipped), "already compressed");

  auto l = NewLogger(0, 0, /*compress=*/true);
  EXPECT_TRUE(LogFilePeer::MillRunOnce(*l).ok());

  EXPECT_FALSE(Exists(Path(plain)));
  const auto st = Stat(Path(plain + ".gz"));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->st_mode & 0777, 0640u);
  EXPECT_EQ(st->st_uid, 1234u);
  EXPECT_EQ(st->st_gid, 5678u);
  const std::string gz = ReadFile(Path(plain + ".gz"));
  // A gzip member has a header of at least 10 bytes and a trailer of 8.
  ASSERT_GE(gz.size(), 18u);
  EXPECT_EQ(gz.substr(0, 3), std::string("\x1f\x8b\x08")) << "gzip, deflate";
  EXPECT_EQ(Gunzip(Path(plain + ".gz")), content);
  EXPECT_EQ(ReadFile(Path(zipped)), "already compressed") << "not redone";
}

// In the second row the message speaks of chown because that step comes before the output is
// opened and already fails on the missing directory.
TEST_F(RetentionTest, CompressionErrors) {
  struct Case {
    std::string name;
    std::string src, dst;
    std::string want_prefix;
  };
  WriteFile(Path("src.log"), "data\n");
  const std::vector<Case> cases = {
      {"missing source", Path("none.log"), Path("none.log.gz"),
       "failed to open log file: open " + Path("none.log") +
           ": No such file or directory"},
      {"destination cannot be made", Path("src.log"), Path("missing/src.log.gz"),
       "failed to chown compressed log file: open " + Path("missing/src.log.gz") +
           ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const common::Status status = LogFilePeer::CompressLogFile(c.src, c.dst);
    ASSERT_FALSE(status.ok());
    // Despite the field's name, the whole text has to match.
    EXPECT_EQ(status.error().text(), c.want_prefix);
    EXPECT_FALSE(Exists(c.dst));
  }
  EXPECT_EQ(ReadFile(Path("src.log")), "data\n") << "the source stays";
}

// The compressed output is cut off by a file size limit, in a child process
// so that the limit binds nothing else.
TEST_F(RetentionTest, FailedCompressionLeavesTheSourceAndNoCompressedFile) {
  std::string content;
  std::mt19937 rng(11);
  // Random bytes hardly shrink, so the output is sure to exceed the 4096 bytes allowed below.
  for (int i = 0; i < 100000; ++i) content += static_cast<char>(rng() & 0xFF);
  const std::string plain = BackupAgo(minutes(1));
  WriteFile(Path(plain), content, 0640);

  auto compress_with_little_room = [&] {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim;
    // With SIGXFSZ ignored, a write beyond this size fails with EFBIG instead of killing the
    // process, so the error path gets to run.
    lim.rlim_cur = lim.rlim_max = 4096;
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto l = NewLogger(0, 0, /*compress=*/true);
    const common::Status status = LogFilePeer::MillRunOnce(*l);
    // The parent sees nothing of the status but this text, which EXPECT_EXIT matches against its
    // pattern.
    std::fprintf(stderr, "%s\n",
                 status.ok() ? "no error" : status.error().text().c_str());
    std::fflush(stderr);
    // The exit code is turned round: 0 means that the run failed as expected. _Exit also skips
    // destructors and exit handlers in the child.
    std::_Exit(status.ok() ? 1 : 0);
  };
  EXPECT_EXIT(compress_with_little_room(), ::testing::ExitedWithCode(0),
              "failed to compress log file: write .*: File too large");

  // The child worked on the same directory, so the parent can check what it left behind, free of
  // the size limit itself.
  EXPECT_EQ(ReadFile(Path(plain)), content);
  EXPECT_FALSE(Exists(Path(plain + ".gz")));
}

// The first write starts the clean-up, in one thread, even when it rotates
// nothing; later rotations reuse that thread.
TEST_F(RetentionTest, FirstWriteStartsOneCleanupThread) {
  // Linux lists one entry per thread of the process in this directory.
  auto tasks = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                         std::filesystem::directory_iterator{});
  };
  for (int i = 1; i <= 3; ++i) WriteFile(Path(BackupAgo(minutes(i))), "");
  const auto before = tasks();
  auto with_cleanup = before;
  {
    auto l = NewLogger(1, 0, false);
    ASSERT_TRUE(l->Write("first\n").error.ok());
    // A sanitizer may start a helper thread of its own along with the first
    // one; count from here on.
    with_cleanup = tasks();
    EXPECT_GE(with_cleanup, before + 1);
    // One backup is allowed and three exist, so the newest and x.log make two entries.
    EXPECT_TRUE(WaitFor([&] { return ListDir(dir_.path()).size() == 2; }))
        << "one backup and the current file should remain";
    EXPECT_TRUE(Exists(Path(BackupAgo(minutes(1)))));

    for (int i = 0; i < 10; ++i) ASSERT_TRUE(l->Rotate().ok());
    EXPECT_EQ(tasks(), with_cleanup) << "rotations start no more threads";
  }
  // The thread is joined, but the kernel may list its task for a moment
  // after the join returns.
  EXPECT_TRUE(WaitFor([&] { return tasks() == with_cleanup - 1; }))
      << "the writer's end stops its thread";
}

// A clean-up run that hangs must not hold up logging: rotations go on, and
// their requests are served once the run comes back.
TEST_F(RetentionTest, WritersNeverWaitForTheCleanup) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Set on the clean-up thread and polled by the test thread, hence atomic.
  std::atomic<bool> blocked{false};
  const auto writer_thread = std::this_thread::get_id();

  auto open_gate = [&] {
    {
      // Changing the flag under the mutex keeps a waiter that has just checked it from missing the
      // notification.
      std::lock_guard<std::mutex> lock(mu);
      release = true;
    }
    cv.notify_all();
  };

  LogFile l;
  // Opens the gate on every way out, before the writer's end joins its
  // clean-up thread.
  struct Gate {
    std::function<void()> open;
    ~Gate() { open(); }
  } gate{open_gate};
  l.filename = Path("x.log");
  // The age rule must be on, since it alone makes MillRunOnce read the clock, and that is where
  // the run is held.
  l.max_age = 1;
  l.max_backups = 2;
  l.max_size = 1;
  // A max_size of 1 now means 64 bytes.
  LogFilePeer::SetMegabyte(l, 64);
  std::atomic<int64_t> tick{0};
  // Only the clean-up thread reads the clock for the age rule; it parks
  // there until released. The writer's reads (backup names) move on.
  l.SetClock([&] {
    if (std::this_thread::get_id() != writer_thread) {
      blocked = true;
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return release; });
    }
    // Each reading is a millisecond later than the one before, so backups made in quick succession
    // get different names.
    return FixedNow() + milliseconds(tick++);
  });

  ASSERT_TRUE(l.Write("first\n").error.ok());
  // Writing starts only once the run is known to hang; otherwise the rotations could slip past
  // before it does.
  ASSERT_TRUE(WaitFor([&] { return blocked.load(); }));
  for (int i = 0; i < 50; ++i) {
    // A line is 39 digits and a newline, 40 bytes. Two of them make 80, over the limit of 64, so
    // the file has to rotate again and again.
    const auto r = l.Write(fmt::format("{:039}\n", i));
    ASSERT_TRUE(r.error.ok()) << r.error.error().text();
  }
  EXPECT_GE(ListDir(dir_.path()).size(), 20u) << "rotated while blocked";

  open_gate();
  // The held run listed the directory before it stopped at the clock, so it knows nothing of the
  // later backups. The one pending request that stands for all rotations starts another run, which
  // leaves two backups and x.log.
  EXPECT_TRUE(WaitFor([&] { return ListDir(dir_.path()).size() == 3; }))
      << ListDir(dir_.path()).size();
}

}  // namespace
}  // namespace tovo_mg::logfile

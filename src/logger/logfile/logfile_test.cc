/*
 * Runs LogFile against real files in a temporary directory and judges it by what is left on disk:
 * contents, sizes, modes, owners and backup names. Tests that depend on time replace the clock,
 * and those that need frequent rotations shrink the megabyte through LogFilePeer, so that a limit
 * can be as small as 16 bytes. Tables that rotate give each row its own subdirectory, which keeps
 * one row's backups out of the next row's count. The last two tests write from several threads at
 * once, first to prove that no line is lost or torn, then to check the limit on the number of
 * backups.
 */
#include "logger/logfile/logfile.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "logger/logfile/logfile_testing.h"

namespace tovo_mg::logfile {
namespace {

using namespace std::chrono;
using testutil::Exists;
using testutil::FixedNow;
using testutil::ListDir;
using testutil::MakeSizedFile;
using testutil::ReadFile;
using testutil::ScopedTz;
using testutil::Stat;
using testutil::TempDir;
using testutil::WriteFile;

constexpr int64_t kMiB = 1024 * 1024;

// A LogFile is a local of the test body, so it is destroyed, and its clean-up thread joined,
// before the fixture's dir_ goes away.
class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    // The umask cuts bits from the mode of each file and directory created, so it is pinned for
    // the exact mode checks below. It belongs to the whole process, which is why TearDown puts the
    // old one back.
    old_umask_ = ::umask(022);
  }
  void TearDown() override { ::umask(old_umask_); }

  std::string Path(std::string_view name) const { return dir_ / name; }

  // Names in `dir` that start with `prefix` and are not `current`.
  static std::vector<std::string> Backups(const std::string& dir,
                                          const std::string& prefix = "x-") {
    std::vector<std::string> out;
    for (auto& name : ListDir(dir)) {
      // The current file "x.log" has no dash after the "x", so the default prefix leaves it out.
      if (name.starts_with(prefix)) out.push_back(name);
    }
    return out;
  }

  TempDir dir_;
  // TearDown runs even when SetUp stops at its assertion; this value is then what it sets.
  mode_t old_umask_ = 022;
};

// A failed ASSERT leaves only this helper. The calling test is marked as failed but carries on
// with its next statement.
void MustWrite(LogFile& l, std::string_view bytes) {
  const auto r = l.Write(bytes);
  ASSERT_TRUE(r.error.ok()) << r.error.error().text();
  ASSERT_EQ(r.written, bytes.size());
}

TEST_F(LogFileTest, FirstWriteCreatesDirectoriesAndFile) {
  LogFile l;
  l.filename = Path("a/b/logs/x.log");
  MustWrite(l, "hello\n");

  for (const char* d : {"a", "a/b", "a/b/logs"}) {
    SCOPED_TRACE(d);
    const auto st = Stat(Path(d));
    ASSERT_TRUE(st);
    EXPECT_TRUE(S_ISDIR(st->st_mode));
    EXPECT_EQ(st->st_mode & 0777, 0755u);
  }
  const auto st = Stat(l.filename);
  ASSERT_TRUE(st);
  // There is no earlier file to take a mode from, so the new one gets 0600, from which a umask of
  // 022 removes nothing.
  EXPECT_EQ(st->st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(l.filename), "hello\n");
}

TEST_F(LogFileTest, NothingIsTouchedBeforeTheFirstWrite) {
  {
    LogFile l;
    l.filename = Path("logs/x.log");
    l.max_backups = 1;
    EXPECT_TRUE(l.Close().ok());
  }
  // The inner block has ended by now, so the check covers the destructor as well as Close.
  EXPECT_FALSE(Exists(Path("logs")));
}

TEST_F(LogFileTest, AppendsToAnExistingFileAndReopensAfterClose) {
  WriteFile(Path("x.log"), "old\n", 0644);
  LogFile l;
  l.filename = Path("x.log");
  MustWrite(l, "new\n");
  EXPECT_TRUE(l.Close().ok());
  EXPECT_TRUE(l.Close().ok()) << "a second close has nothing to close";
  MustWrite(l, "again\n");

  EXPECT_EQ(ReadFile(l.filename), "old\nnew\nagain\n");
  EXPECT_EQ(Stat(l.filename)->st_mode & 0777, 0644u) << "never recreated";
  // The few bytes here are far below the default limit, so both openings take the append path and
  // nothing is renamed.
  EXPECT_TRUE(Backups(dir_.path()).empty());
}

// A failed opening leaves no descriptor behind, so the next Write goes through the whole look-up
// again. That is why repairing the cause is enough and the LogFile need not be recreated.
TEST_F(LogFileTest, OpeningFailuresLoseTheEntryAndTheNextWriteTriesAgain) {
  struct Case {
    std::string name;
    std::function<std::string()> setup;  // returns the filename
    std::function<std::string(const std::string&)> want;
    std::function<void()> repair;  // null: the failure stays
  };
  // The rows fail at three different steps: making the directory, a stat error other than ENOENT,
  // and the final open. In the last row the directory of the link itself exists, so making
  // directories succeeds and only the open fails.
  const std::vector<Case> cases = {
      {"directory cannot be made",
       [] { return std::string("/proc/tovo-logfile-test/logs/x.log"); },
       [](const std::string&) {
         return std::string(
             "can't make directories for new logfile: mkdir "
             "/proc/tovo-logfile-test: ");
       },
       nullptr},
      {"look-up fails",
       [&] {
         WriteFile(Path("plain"), "");
         return Path("plain/x.log");
       },
       [](const std::string& f) {
         return "error getting log file info: stat " + f + ": Not a directory";
       },
       [&] {
         ::unlink(Path("plain").c_str());
         ::mkdir(Path("plain").c_str(), 0755);
       }},
      {"new file cannot be opened",
       [&] {
         // A dangling link: the look-up says "does not exist", but the
         // create through the link has no directory to create in.
         ::symlink(Path("missing/target.log").c_str(), Path("link.log").c_str());
         return Path("link.log");
       },
       [](const std::string& f) {
         return "can't open new logfile: open " + f + ": No such file or directory";
       },
       [&] { ::mkdir(Path("missing").c_str(), 0755); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogFile l;
    l.filename = c.setup();
    const auto r = l.Write("lost\n");
    EXPECT_EQ(r.written, 0u);
    ASSERT_FALSE(r.error.ok());
    // Only the start is compared, because the first row's expected text stops before the system's
    // reason.
    EXPECT_TRUE(r.error.error().text().starts_with(c.want(l.filename)))
        << r.error.error().text();
    if (!c.repair) continue;
    c.repair();
    MustWrite(l, "kept\n");
    // The refused entry is not kept for later: the file holds the second entry alone.
    EXPECT_EQ(ReadFile(l.filename), "kept\n");
  }
}

// Two comparisons are at work: Write rotates when the sum is greater than the limit, while opening
// an existing file rotates when the sum is equal to it as well.
TEST_F(LogFileTest, RotatesOnlyPastTheLimitExceptAtOpening) {
  struct Case {
    std::string name;
    std::optional<int64_t> existing;  // size of a file there before
    std::vector<int64_t> writes;
    std::vector<int64_t> want_backup_sizes;
    int64_t want_size;
    bool last_write_starts_file;
  };
  // In the first row opening sees kMiB - 70 + 10, which is below the limit, and appends; 60 more
  // bytes then reach it exactly and stay. With 61 the sum is one over, so the file is moved aside
  // at kMiB - 60 bytes. In the last row 0 + kMiB equals the limit at opening, so even an empty
  // file becomes a backup.
  const std::vector<Case> cases = {
      {"exactly at the limit stays", kMiB - 70, {10, 60}, {}, kMiB, false},
      {"one byte over rotates", kMiB - 70, {10, 61}, {kMiB - 60}, 61, true},
      {"opening at the limit rotates first", kMiB - 60, {60}, {kMiB - 60}, 60, true},
      {"opening below the limit appends", kMiB - 61, {60}, {}, kMiB - 1, false},
      {"new file filled to the limit", std::nullopt, {kMiB, 1}, {kMiB}, 1, true},
      {"empty file and a full-size first entry", 0, {kMiB}, {0}, kMiB, true},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sub = Path(std::to_string(row++));
    ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
    LogFile l;
    l.filename = sub + "/x.log";
    l.max_size = 1;
    if (c.existing) MakeSizedFile(l.filename, *c.existing);

    std::string last;
    char fill = 'a';
    for (int64_t n : c.writes) {
      // The newline counts towards n, so n must be at least 1. Each write has its own letter,
      // which lets the checks below tell the last entry from earlier ones.
      last = std::string(static_cast<size_t>(n - 1), fill++) + "\n";
      MustWrite(l, last);
    }

    // No row rotates more than once, so the order of the directory listing does not matter.
    std::vector<int64_t> backup_sizes;
    for (const auto& b : Backups(sub)) {
      backup_sizes.push_back(Stat(sub + "/" + b)->st_size);
    }
    EXPECT_EQ(backup_sizes, c.want_backup_sizes);
    const std::string content = ReadFile(l.filename);
    EXPECT_EQ(static_cast<int64_t>(content.size()), c.want_size);
    EXPECT_TRUE(content.ends_with(last));
    // When the last write caused the rotation, the current file must hold that entry and nothing
    // from before it.
    if (c.last_write_starts_file) {
      EXPECT_EQ(content, last);
    }
  }
}

TEST_F(LogFileTest, OversizedWriteIsRefusedWholeAndLaterWritesGoOn) {
  LogFile l;
  l.filename = Path("logs/x.log");
  l.max_size = 1;
  // One byte over the limit of 1 * 1024 * 1024 = 1048576.
  const auto r = l.Write(std::string(kMiB + 1, 'x'));
  EXPECT_EQ(r.written, 0u);
  ASSERT_FALSE(r.error.ok());
  EXPECT_EQ(r.error.error().text(),
            "write length 1048577 exceeds maximum file size 1048576");
  EXPECT_FALSE(Exists(Path("logs"))) << "refused before anything is opened";

  MustWrite(l, "next\n");
  EXPECT_EQ(ReadFile(l.filename), "next\n");
}

TEST_F(LogFileTest, LimitInBytes) {
  struct Case {
    int max_size;
    int64_t want;
  };
  // A setting of 0 selects the default of 100, hence 100 * 1048576 = 104857600.
  for (const Case& c : std::vector<Case>{{0, 104857600}, {1, 1048576}, {10, 10485760}}) {
    SCOPED_TRACE(c.max_size);
    LogFile l;
    l.max_size = c.max_size;
    EXPECT_EQ(LogFilePeer::Max(l), c.want);
  }
}

TEST_F(LogFileTest, BackupNameCarriesTheRotationTime) {
  ScopedTz tz("TST-3");
  struct Case {
    bool local;
    std::string want;
  };
  const std::vector<Case> cases = {
      {false, "x-2025-03-09T14-05-31.042.log"},
      {true, "x-2025-03-09T17-05-31.042.log"},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local ? "local" : "utc");
    const std::string sub = Path(std::to_string(row++));
    // Declared before the LogFile, which captures it by reference through the clock, so it
    // outlives the clean-up thread that the destructor joins. It is atomic because that thread may
    // read the clock too.
    std::atomic<int64_t> offset_ms{-3600 * 1000};
    LogFile l;
    l.filename = sub + "/x.log";
    l.local_time = c.local;
    l.SetClock([&] { return FixedNow() + milliseconds(offset_ms.load()); });
    MustWrite(l, "created an hour earlier\n");
    // The file was created at 13:05 by this clock and is rotated at 14:05. A name with 14-05
    // therefore shows that the time of rotation counts, not that of creation.
    offset_ms = 0;
    ASSERT_TRUE(l.Rotate().ok());

    EXPECT_EQ(Backups(sub), std::vector<std::string>{c.want});
    EXPECT_EQ(ReadFile(sub + "/" + c.want), "created an hour earlier\n");
    // Rotate starts the new file at once and does not leave that to the next Write.
    EXPECT_EQ(ReadFile(l.filename), "");
    MustWrite(l, "after\n");
    EXPECT_EQ(ReadFile(l.filename), "after\n");
  }
}

// Giving files to other owners needs root privileges, so the chown below fails the test when it
// runs without them.
TEST_F(LogFileTest, NewFileTakesOverModeOwnerAndGroup) {
  struct Case {
    mode_t mode;
    uid_t uid;
    gid_t gid;
  };
  // No mode here has a write bit for group or others, so the umask of 022 leaves each one
  // unchanged when the new file is created.
  const std::vector<Case> cases = {
      {0640, 1234, 5678},
      {0604, 0, 4321},
      {0600, 4242, 0},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{:o} {}:{}", c.mode, c.uid, c.gid));
    const std::string sub = Path(std::to_string(row++));
    LogFile l;
    l.filename = sub + "/x.log";
    l.max_size = 1;
    LogFilePeer::SetMegabyte(l, 16);
    l.SetClock(FixedNow);
    MustWrite(l, "0123456789\n");
    ASSERT_EQ(::chmod(l.filename.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(l.filename.c_str(), c.uid, c.gid), 0);
    MustWrite(l, "rotated\n");  // 11 + 8 bytes pass the limit of 16

    const auto now = Stat(l.filename);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->st_mode & 0777, c.mode);
    EXPECT_EQ(now->st_uid, c.uid);
    EXPECT_EQ(now->st_gid, c.gid);
    EXPECT_EQ(ReadFile(l.filename), "rotated\n");

    const std::string backup = sub + "/x-2025-03-09T14-05-31.042.log";
    const auto old = Stat(backup);
    ASSERT_TRUE(old);
    // A rename moves the file itself, so the backup keeps the mode and owner set above without any
    // further call.
    EXPECT_EQ(old->st_mode & 0777, c.mode);
    EXPECT_EQ(old->st_uid, c.uid);
    EXPECT_EQ(old->st_gid, c.gid);
    EXPECT_EQ(ReadFile(backup), "0123456789\n");
  }
}

TEST_F(LogFileTest, RenameFailureLosesOnlyThePendingEntry) {
  // The backup name is 28 bytes longer than the file's own, so a base name
  // near the limit of one path element can be opened but not rotated.
  const std::string base(230, 'a');
  LogFile l;
  // This name is 234 bytes long and a backup's would be 258, while common Linux file systems allow
  // 255 for one path element.
  l.filename = Path(base + ".log");
  l.max_size = 1;
  LogFilePeer::SetMegabyte(l, 100);
  const std::string first(59, '1');
  MustWrite(l, first + "\n");

  // 60 + 50 bytes pass the limit of 100, so the file is closed and then renamed. The look-up of
  // the overlong backup name fails as well, which counts as the name being free, so the error
  // reported is the one from the rename.
  const auto r = l.Write(std::string(49, '2') + "\n");
  EXPECT_EQ(r.written, 0u);
  ASSERT_FALSE(r.error.ok());
  EXPECT_TRUE(r.error.error().text().starts_with("can't rename log file: rename " +
                                                 l.filename + " "))
      << r.error.error().text();
  EXPECT_TRUE(r.error.error().text().ends_with(": File name too long"))
      << r.error.error().text();
  EXPECT_EQ(ReadFile(l.filename), first + "\n") << "the old file stays";

  // 60 + 30 bytes fit, so the next entry reopens the file and lands.
  const std::string third(29, '3');
  MustWrite(l, third + "\n");
  EXPECT_EQ(ReadFile(l.filename), first + "\n" + third + "\n");
  // The failed rotation must leave neither a backup nor any other file behind.
  EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{base + ".log"});
}

TEST_F(LogFileTest, NoBackupIsOverwritten) {
  struct Case {
    std::string name;
    std::vector<std::string> present;  // backups there before
    int rotations;
    std::vector<std::string> want_new;  // in rotation order
  };
  // BackupName walks on one millisecond at a time until neither the plain name nor its .gz twin
  // exists. With .042 and .043 taken, for example, the third row ends at .044.
  const std::vector<Case> cases = {
      {"rotations within one millisecond",
       {},
       3,
       {"x-2025-03-09T14-05-31.042.log", "x-2025-03-09T14-05-31.043.log",
        "x-2025-03-09T14-05-31.044.log"}},
      {"a compressed backup holds its name",
       {"x-2025-03-09T14-05-31.042.log.gz"},
       1,
       {"x-2025-03-09T14-05-31.043.log"}},
      {"plain backups hold their names",
       {"x-2025-03-09T14-05-31.042.log", "x-2025-03-09T14-05-31.043.log"},
       1,
       {"x-2025-03-09T14-05-31.044.log"}},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sub = Path(std::to_string(row++));
    ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
    for (const auto& p : c.present) WriteFile(sub + "/" + p, "before\n");
    LogFile l;
    l.filename = sub + "/x.log";
    l.SetClock(FixedNow);  // the clock never moves on
    for (int i = 0; i < c.rotations; ++i) {
      // Each round puts one entry into the current file and Rotate moves it aside, so the backup
      // at want_new[i] must hold entry i.
      MustWrite(l, fmt::format("entry {}\n", i));
      ASSERT_TRUE(l.Rotate().ok());
    }
    for (const auto& p : c.present) {
      EXPECT_EQ(ReadFile(sub + "/" + p), "before\n") << p;
    }
    for (size_t i = 0; i < c.want_new.size(); ++i) {
      EXPECT_EQ(ReadFile(sub + "/" + c.want_new[i]), fmt::format("entry {}\n", i))
          << c.want_new[i];
    }
    // The count rules out backups under names that the table does not list.
    EXPECT_EQ(Backups(sub).size(), c.present.size() + c.want_new.size());
  }
}

// Several threads write through many rotations at a small limit; every line
// must be found whole, exactly once, across the current file and the backups.
TEST_F(LogFileTest, ConcurrentWritersThroughRotationsLoseAndTearNoLine) {
  constexpr int kThreads = 4;
  constexpr int kLines = 3000;
  constexpr int64_t kLimit = 4096;
  LogFile l;
  l.filename = Path("x.log");
  // No count or age limit is set, so all backups stay on disk and can be searched for the lines.
  l.max_size = 1;
  LogFilePeer::SetMegabyte(l, kLimit);

  // The thread and line numbers make each line unique, and the length of the tail follows from n,
  // so a cut or merged line matches no expected one. The changing length also shifts the point at
  // which files rotate.
  auto line_of = [](int t, int n) {
    return fmt::format("t{} n{:05} {}\n", t, n, std::string(n % 37, 'x'));
  };
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < kLines; ++n) {
        const std::string line = line_of(t, n);
        const auto r = l.Write(line);
        if (!r.error.ok() || r.written != line.size()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  // A refused or short write would explain a missing line by itself, so it is ruled out before the
  // files are read.
  ASSERT_EQ(failures.load(), 0);

  std::map<std::string, int> seen;
  const auto names = ListDir(dir_.path());
  // The 12,000 lines come to 347,796 bytes, which need at least 85 files of 4096 bytes, so 20
  // leaves ample room.
  EXPECT_GT(names.size(), 20u) << "expected many rotations";
  for (const auto& name : names) {
    const std::string content = ReadFile(Path(name));
    // Rotation comes before the write that would pass the limit, so no file may ever exceed it.
    EXPECT_LE(static_cast<int64_t>(content.size()), kLimit) << name;
    ASSERT_TRUE(content.empty() || content.ends_with('\n')) << name;
    size_t pos = 0;
    while (pos < content.size()) {
      // The content is known to end in a newline, so the search finds one for each pos and never
      // returns npos.
      const size_t end = content.find('\n', pos);
      ++seen[content.substr(pos, end + 1 - pos)];
      pos = end + 1;
    }
  }
  size_t total = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int n = 0; n < kLines; ++n) {
      const auto it = seen.find(line_of(t, n));
      ASSERT_TRUE(it != seen.end()) << "lost: " << line_of(t, n);
      ASSERT_EQ(it->second, 1) << "twice: " << line_of(t, n);
      ++total;
    }
  }
  // All expected lines were found once each, so any additional key must be a fragment or a mixture
  // of lines.
  EXPECT_EQ(seen.size(), total) << "torn or foreign lines";
}

TEST_F(LogFileTest, ConcurrentWritersWithACountLimitKeepThatManyBackups) {
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  LogFile l;
  l.filename = Path("x.log");
  l.max_size = 1;
  l.max_backups = 3;
  // Lines are 10 bytes long, so 204 fit into 2048 bytes. If all 8,000 are written, they fill 39
  // files and start a 40th, far more than the three backups allowed.
  LogFilePeer::SetMegabyte(l, 2048);

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < kLines; ++n) {
        (void)l.Write(fmt::format("t{} n{:05}\n", t, n));
      }
    });
  }
  for (auto& th : threads) th.join();

  // Old backups are removed on the clean-up thread, which may still be busy after the writers have
  // been joined, so the count is polled and not read once.
  EXPECT_TRUE(testutil::WaitFor([&] { return Backups(dir_.path()).size() <= 3; }))
      << Backups(dir_.path()).size() << " backups left";
  // The newest three stay: none of them may be cut short.
  for (const auto& b : Backups(dir_.path())) {
    const std::string content = ReadFile(Path(b));
    EXPECT_TRUE(content.ends_with('\n')) << b;
  }
  // The current file is not a backup: it does not count towards the three and the clean-up must
  // leave it alone.
  EXPECT_TRUE(Exists(l.filename));
}

}  // namespace
}  // namespace tovo_mg::logfile

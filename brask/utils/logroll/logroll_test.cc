#include "brask/utils/logroll/logroll.h"

#include "base/eventually.h"
#include "test/support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace brask::utils::logroll {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr int64_t kMax = kMegabyte;  // max_size 1

// A fresh directory per test, and a fake clock set to 2024-05-01 13:45:12.345 UTC.
class LogrollTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    clock_.SetWall(std::chrono::system_clock::from_time_t(1714571112) + milliseconds(345));
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  Options Opts(bool async = false) {
    Options o;
    o.filename = Path("vopras.log");
    o.max_size = 1;
    o.async = async;
    o.report = [this](std::string_view line) {
      std::lock_guard lk(mu_);
      reports_.emplace_back(line);
    };
    return o;
  }
  std::vector<std::string> Reports() {
    std::lock_guard lk(mu_);
    return reports_;
  }
  std::set<std::string> Names() const {
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  static std::string Read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void Touch(const std::string& name, const std::string& text = "x") {
    std::ofstream(Path(name)) << text;
  }

  const test::TempDir tmp_{"logroll"};
  fs::path dir_;
  base::FakeClock clock_;
  std::mutex mu_;
  std::vector<std::string> reports_;  // guarded by mu_
};

TEST_F(LogrollTest, RotatesOnlyWhenTheWriteWouldPassTheMaximum) {
  Logger w(Opts(), clock_);
  w.Start();
  ASSERT_TRUE(w.Write(std::string(kMax - 5, 'a')).ok());
  ASSERT_TRUE(w.Write("bbbbb").ok());  // reaches the maximum exactly: same file
  EXPECT_EQ(Names(), std::set<std::string>{"vopras.log"});
  EXPECT_EQ(fs::file_size(Path("vopras.log")), static_cast<uintmax_t>(kMax));
  ASSERT_TRUE(w.Write("c").ok());  // one byte more: rotate first
  EXPECT_EQ(Names(), (std::set<std::string>{"vopras.log", "vopras-2024-05-01T13-45-12.345.log"}));
  EXPECT_EQ(Read(Path("vopras.log")), "c");
  EXPECT_EQ(fs::file_size(Path("vopras-2024-05-01T13-45-12.345.log")),
            static_cast<uintmax_t>(kMax));
}

TEST_F(LogrollTest, RotationsWithinOneMillisecondKeepEveryBackup) {
  Logger w(Opts(), clock_);
  w.Start();
  for (const char* text : {"one", "two", "three"}) {
    ASSERT_TRUE(w.Write(text).ok());
    ASSERT_TRUE(w.Rotate().ok());  // the fake clock stands still
  }
  EXPECT_EQ(Names(), (std::set<std::string>{"vopras.log", "vopras-2024-05-01T13-45-12.345.log",
                                            "vopras-2024-05-01T13-45-12.346.log",
                                            "vopras-2024-05-01T13-45-12.347.log"}));
  EXPECT_EQ(Read(Path("vopras-2024-05-01T13-45-12.345.log")), "one");
  EXPECT_EQ(Read(Path("vopras-2024-05-01T13-45-12.347.log")), "three");
}

TEST_F(LogrollTest, MaxSizeZeroMeansOneHundredMegabytes) {
  Options o = Opts();
  o.max_size = 0;
  EXPECT_EQ(Logger(o, clock_).max_bytes(), 104857600);
  o.max_size = 10;
  EXPECT_EQ(Logger(o, clock_).max_bytes(), 10485760);
}

TEST_F(LogrollTest, EntryLongerThanTheMaximumIsRefused) {
  Logger w(Opts(), clock_);
  w.Start();
  base::Status st = w.Write(std::string(kMax + 1, 'a'));
  EXPECT_EQ(st.text(), "write length 1048577 exceeds maximum file size 1048576");
  EXPECT_TRUE(Names().empty());
}

TEST_F(LogrollTest, ExistingFileIsAppendedOrRotatedAtTheFirstWrite) {
  Touch("vopras.log", "old\n");
  {
    Logger w(Opts(), clock_);
    w.Start();
    ASSERT_TRUE(w.Write("new\n").ok());
  }
  EXPECT_EQ(Read(Path("vopras.log")), "old\nnew\n");
  // Size plus the entry reaching the maximum exactly rotates before the write.
  std::ofstream(Path("vopras.log"), std::ios::trunc) << std::string(kMax - 3, 'z');
  Logger w(Opts(), clock_);
  w.Start();
  ASSERT_TRUE(w.Write("abc").ok());
  EXPECT_EQ(Read(Path("vopras.log")), "abc");
  EXPECT_TRUE(Names().count("vopras-2024-05-01T13-45-12.345.log"));
}

TEST_F(LogrollTest, NewFileKeepsModeAndOwner) {
  Touch("vopras.log", "old");
  ASSERT_EQ(::chmod(Path("vopras.log").c_str(), 0600), 0);
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  if (uid == 0) {  // as root, prove the owner is copied rather than defaulted
    uid = 4321;
    gid = 4321;
    ASSERT_EQ(::chown(Path("vopras.log").c_str(), uid, gid), 0);
  }
  Logger w(Opts(), clock_);
  w.Start();
  ASSERT_TRUE(w.Rotate().ok());
  struct stat st;
  ASSERT_EQ(::stat(Path("vopras.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(st.st_gid, gid);
  EXPECT_EQ(fs::file_size(Path("vopras.log")), 0u);
  EXPECT_EQ(Read(Path("vopras-2024-05-01T13-45-12.345.log")), "old");
}

TEST_F(LogrollTest, BackupNamesUseUtcWithMilliseconds) {
  Logger w(Opts(), clock_);
  EXPECT_EQ(w.BackupName(clock_.WallNow()), Path("vopras-2024-05-01T13-45-12.345.log"));
  Options o = Opts();
  o.filename = Path("noext");
  Logger w2(o, clock_);
  EXPECT_EQ(w2.BackupName(clock_.WallNow()), Path("noext-2024-05-01T13-45-12.345"));
}

TEST_F(LogrollTest, TimeFromName) {
  struct Case {
    const char* name;
    const char* err;  // nullptr: parses
  } cases[] = {
      {"vopras-2024-05-01T13-45-12.345.log", nullptr},
      {"other-2024-05-01T13-45-12.345.log", "mismatched prefix"},
      {"vopras-2024-05-01T13-45-12.345.txt", "mismatched extension"},
      {"vopras-2024-13-01T13-45-12.345.log", "cannot parse"},
      {"vopras-2024-04-31T13-45-12.345.log", "cannot parse"},
      {"vopras-2024-05-01 13-45-12.345.log", "cannot parse"},
      {"vopras-.log", "cannot parse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = Logger::TimeFromName(c.name, "vopras-", ".log");
    if (c.err == nullptr) {
      ASSERT_TRUE(t.ok()) << t.status().text();
      EXPECT_EQ(*t, std::chrono::system_clock::from_time_t(1714571112) + milliseconds(345));
    } else {
      ASSERT_FALSE(t.ok());
      EXPECT_NE(t.status().text().find(c.err), std::string::npos) << t.status().text();
    }
  }
}

TEST_F(LogrollTest, MaxBackupsCountsAFileAndItsGzTwinOnce) {
  // Eleven backups, one second apart, the newest with a .gz twin; plus files that are not backups.
  for (int i = 0; i < 11; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "vopras-2024-05-01T10-00-%02d.000.log", i);
    Touch(name);
  }
  Touch("vopras-2024-05-01T10-00-10.000.log.gz");
  Touch("vopras.log");
  Touch("vopras-notatime.log");
  Touch("other-2024-05-01T10-00-00.000.log");
  Touch("vopras-2024-05-01T10-00-00.000.txt");
  Options o = Opts();
  o.max_backups = 10;
  Logger w(o, clock_);
  ASSERT_TRUE(w.MillRunOnce().ok());
  auto names = Names();
  EXPECT_FALSE(names.count("vopras-2024-05-01T10-00-00.000.log"));  // the oldest goes
  for (int i = 1; i < 11; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "vopras-2024-05-01T10-00-%02d.000.log", i);
    EXPECT_TRUE(names.count(name)) << name;
  }
  EXPECT_TRUE(names.count("vopras-2024-05-01T10-00-10.000.log.gz"));
  for (const char* keep : {"vopras.log", "vopras-notatime.log", "other-2024-05-01T10-00-00.000.log",
                           "vopras-2024-05-01T10-00-00.000.txt"})
    EXPECT_TRUE(names.count(keep)) << keep;
}

TEST_F(LogrollTest, MaxAgeJudgesByTheTimeInTheName) {
  Touch("vopras-2024-04-28T13-45-12.344.log");  // older than 3 days
  Touch("vopras-2024-04-28T13-45-12.346.log");  // just inside
  Touch("vopras-2024-04-20T00-00-00.000.log.gz");
  Options o = Opts();
  o.max_age = 3;
  Logger w(o, clock_);
  ASSERT_TRUE(w.MillRunOnce().ok());
  EXPECT_EQ(Names(), std::set<std::string>{"vopras-2024-04-28T13-45-12.346.log"});
}

TEST_F(LogrollTest, CompressKeepsContentAndRemovesThePlainBackup) {
  std::string body(100000, 'q');
  Touch("vopras-2024-04-28T13-45-12.346.log", body);
  ASSERT_EQ(::chmod(Path("vopras-2024-04-28T13-45-12.346.log").c_str(), 0640), 0);
  Options o = Opts();
  o.compress = true;
  Logger w(o, clock_);
  ASSERT_TRUE(w.MillRunOnce().ok());
  EXPECT_EQ(Names(), std::set<std::string>{"vopras-2024-04-28T13-45-12.346.log.gz"});
  std::string gz = Path("vopras-2024-04-28T13-45-12.346.log.gz");
  struct stat st;
  ASSERT_EQ(::stat(gz.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  gzFile f = gzopen(gz.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::string out(200000, '\0');
  int n = gzread(f, out.data(), static_cast<unsigned>(out.size()));
  gzclose(f);
  out.resize(n > 0 ? n : 0);
  EXPECT_EQ(out, body);
}

TEST_F(LogrollTest, MillRunsAfterRotation) {
  Options o = Opts();
  o.max_backups = 1;
  const std::set<std::string> want{"vopras.log", "vopras-2024-05-01T13-45-14.345.log"};
  {
    Logger w(o, clock_);
    w.Start();
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(w.Write("x").ok());
      ASSERT_TRUE(w.Rotate().ok());
      clock_.Advance(std::chrono::seconds(1));
    }
    EXPECT_TRUE(base::Eventually([&] { return Names() == want; }));
  }  // the mill task has ended: nothing is removed after this
  EXPECT_EQ(Names(), want);
}

TEST_F(LogrollTest, AsyncRefusesPastTheCacheLimit) {
  Options o = Opts(true);
  o.cache_max_count = 100;
  o.batch_size = 1000000;
  Logger w(o, clock_);
  w.Start();
  std::string entry(30, 'e');
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(w.Write(entry).ok()) << i;  // 120 bytes after the 4th
  for (int i = 0; i < 3; ++i) EXPECT_EQ(w.Write(entry).text(), "log buf not enough");
  w.Stop();
  EXPECT_EQ(fs::file_size(Path("vopras.log")), 120u);
}

TEST_F(LogrollTest, StopWritesTheBufferInOrder) {
  Options o = Opts(true);
  o.batch_size = 1000000;
  Logger w(o, clock_);
  w.Start();
  w.Stop();
  EXPECT_TRUE(Names().empty());  // nothing buffered: nothing written, no file
  Logger w2(o, clock_);
  w2.Start();
  std::string want;
  for (int i = 0; i < 100; ++i) {
    std::string line = "line " + std::to_string(i) + "\n";
    want += line;
    ASSERT_TRUE(w2.Write(line).ok());
  }
  EXPECT_TRUE(Names().empty());  // still buffered
  w2.Stop();
  EXPECT_EQ(Read(Path("vopras.log")), want);
  // After Stop entries are buffered but not written, until the next Stop.
  ASSERT_TRUE(w2.Write("late\n").ok());
  EXPECT_EQ(Read(Path("vopras.log")), want);
  w2.Stop();
  EXPECT_EQ(Read(Path("vopras.log")), want + "late\n");
}

TEST_F(LogrollTest, AsyncFlushesOnceMoreThanBatchSizeEntriesWait) {
  Options o = Opts(true);
  o.batch_size = 2;
  Logger w(o, clock_);
  w.Start();
  ASSERT_TRUE(w.Write("a\n").ok());
  ASSERT_TRUE(w.Write("b\n").ok());
  ASSERT_TRUE(w.Write("c\n").ok());  // third entry: more than 2 wait
  base::Eventually([&] { return Read(Path("vopras.log")) == "a\nb\nc\n"; });
  EXPECT_EQ(Read(Path("vopras.log")), "a\nb\nc\n");
}

TEST_F(LogrollTest, AsyncFlushesWhenTheWashTimerFires) {
  Options o = Opts(true);
  o.batch_size = 1000000;
  o.wash = 60;
  Logger w(o, clock_);
  w.Start();
  ASSERT_TRUE(w.Write("a\n").ok());
  clock_.WaitForSleepers(1);
  clock_.Advance(std::chrono::seconds(59));
  EXPECT_FALSE(fs::exists(Path("vopras.log")));
  clock_.Advance(std::chrono::seconds(1));
  base::Eventually([&] { return Read(Path("vopras.log")) == "a\n"; });
  EXPECT_EQ(Read(Path("vopras.log")), "a\n");
}

TEST_F(LogrollTest, AsyncBatchLargerThanTheMaximumIsSplitBetweenEntries) {
  Options o = Opts(true);
  o.batch_size = 1000000;
  Logger w(o, clock_);
  w.Start();
  const std::size_t kEntry = 300000;
  std::string want;
  for (int i = 0; i < 8; ++i) {  // 2.4 MB in one batch, each entry fits a file
    std::string e(kEntry - 1, static_cast<char>('a' + i));
    e += '\n';
    want += e;
    ASSERT_TRUE(w.Write(e).ok());
  }
  std::string huge(kMax + 1, 'H');  // alone larger than a file: the only entry refused
  ASSERT_TRUE(w.Write(huge).ok());
  std::string tail = "tail\n";
  want += tail;
  ASSERT_TRUE(w.Write(tail).ok());
  w.Stop();
  EXPECT_EQ(Reports(),
            std::vector<std::string>{
                "Logger write: write length 1048577 exceeds maximum file size 1048576\n"});
  // Oldest backup first, then the current file: everything but the huge entry, in order.
  std::string got;
  std::vector<std::string> files;
  for (const auto& n : Names())
    if (n != "vopras.log") files.push_back(n);
  std::sort(files.begin(), files.end());
  files.push_back("vopras.log");
  for (const auto& f : files) {
    EXPECT_LE(fs::file_size(Path(f)), static_cast<uintmax_t>(kMax)) << f;
    got += Read(Path(f));
  }
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

TEST_F(LogrollTest, UnwritableDirectoryReportsEachFailure) {
  // A dangling symbolic link as the directory: creating it fails, even as root.
  fs::create_symlink(Path("nowhere/deeper"), Path("dangling"));
  Options o = Opts();
  o.filename = Path("dangling/vopras.log");
  Logger w(o, clock_);
  w.Start();
  for (int i = 0; i < 2; ++i) {
    base::Status st = w.Write("x\n");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.text().rfind("can't make directories for new logfile: mkdir ", 0), 0u)
        << st.text();
  }
  Options a = o;
  a.async = true;
  a.batch_size = 1000000;
  Logger aw(a, clock_);
  aw.Start();
  ASSERT_TRUE(aw.Write("x\n").ok());
  ASSERT_TRUE(aw.Write("y\n").ok());
  aw.Stop();
  ASSERT_EQ(Reports().size(), 1u);  // one line per lost batch
  EXPECT_EQ(Reports()[0].rfind("Logger write: can't make directories for new logfile: ", 0), 0u);
}

TEST_F(LogrollTest, DefaultNameIsInTmpdir) {
  const char* old = std::getenv("TMPDIR");
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", dir_.c_str(), 1);
  Options o;
  Logger w(o, clock_);
  std::string prog = program_invocation_short_name;
  EXPECT_EQ(w.filename(), dir_.string() + "/" + prog + "-logroll.log");
  ::setenv("TMPDIR", "", 1);
  EXPECT_EQ(Logger(o, clock_).filename(), "/tmp/" + prog + "-logroll.log");
  if (old) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

}  // namespace
}  // namespace brask::utils::logroll

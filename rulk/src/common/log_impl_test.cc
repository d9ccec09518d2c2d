/*
 * Drives the log class, its file object and its scope helpers against real files in a per-test
 * temporary directory, and compares whole file contents. Most logs run on a fake clock that moves
 * only when a test advances it, so time texts computed after a write still match those in the
 * file. A log is closed or flushed before its file is read, since buffered lines would otherwise
 * be missing. Tests of the process singletons use a fixture of their own, which releases them
 * before the next test starts.
 */
#include "rulk/src/common/log_impl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "test/support/temp_dir.h"
#include "test/support/like.h"

namespace rulk::common {
namespace {

namespace fs = std::filesystem;

// Direct instances of the library's log class: their own files, never the singletons.
using TestIO = Rulk_Log_IO;
using TestLog = Rulk_Log;

// A file that cannot be opened reads as an empty string, just like an empty file; tests that care
// about the difference ask fs::exists.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces any earlier content. The temporary stream is destroyed at the end of the statement, so
// the text is in the file when the function returns.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The mask can only be read by setting it, so it is 0 for a moment and then put back. It belongs
// to the whole process: a file created by another thread in between would get wider permissions.
int CurrentUmask() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return static_cast<int>(m);
}

// Each test gets a fresh directory and clock. Logs are locals of the test bodies, so they are gone
// before clock_, which they point to without owning.
class LogTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }
  // A record writing file name in the test directory, no banner, the given style.
  Log_Cfg_Rec Cfg(const std::string& name, int style = 16) const {
    // Level -1 has every bit set, so no single-bit level is filtered out unless a test narrows it.
    // Style 16 adds a line feed and no prefix, which lets tests compare exact text.
    Log_Cfg_Rec c(Path(name).c_str(), "Test Log", 0);
    c.style = style;
    c.head = false;
    c.level = -1;
    c.console_level = -1;
    return c;
  }
  // Expected text of the banner. It reads the clock when called, so it matches only if clock_ has
  // not been advanced since the log wrote its own. kind is "Created" for a new file and
  // "Continued" after a rollover.
  std::string Banner(const std::string& title, const char* kind) {
    const int pid = static_cast<int>(::getpid());
    char text[4096];
    std::snprintf(text, sizeof text,
                  "=============================================================\n"
                  "\tOstrane log file\n\tSubject :    %s\n\t%s-Time :    %s\n"
                  "\tApplication:   \n\tModule:        \n\tPID: %d (0x%04x) Version: \n"
                  "=============================================================\n",
                  title.c_str(), kind, log_time_text(clock_.WallNow(), false, false).c_str(), pid,
                  static_cast<unsigned>(pid));
    return text;
  }
  // Counterpart of Banner for the closing text: kind is "End" at close and "Continue" at the foot
  // of a file that is rolled over. The same limit on the clock applies.
  std::string Trailer(const std::string& title, const char* kind) {
    const int pid = static_cast<int>(::getpid());
    char text[4096];
    std::snprintf(text, sizeof text,
                  "=============================================================\n"
                  "\t%s %s-Time: %s\n\tPID: %d (0x%04x)\n"
                  "=============================================================\n",
                  title.c_str(), kind, log_time_text(clock_.WallNow(), false, false).c_str(), pid,
                  static_cast<unsigned>(pid));
    return text;
  }

  ::test::TempDir dir_;
  base::FakeClock clock_;
};

// The cases show the bits at work: 1 is the short time, 4 the level, 8 the thread, 16 the line
// feed, 32 the subject, and 2 with 64 the long time and the process. So 61 = 32+16+8+4+1 gives
// short time, level, thread, subject and line feed. A null subject leaves no empty brackets,
// though 126 and 61 both contain 32.
TEST_F(LogTest, LineLayoutFollowsTheStyleBits) {
  struct Case {
    const char* name;
    int style;
    int level;
    const char* subject;
    const char* text;
    const char* pattern;
  };
  const Case cases[] = {
      {"long", 126, LOG_WAN, nullptr, "abc", "[##/##/##-##:##:## ###][WAN][Px*][Tx*] abc\n"},
      {"short with subject", 61, LOG_ERR, "db", "abc", "[##:##:## ###][ERR][Tx*][db      ] abc\n"},
      {"subject cut to 8", 32, LOG_ERR, "database_x", "abc", "[database] abc"},
      {"own line feed kept", 61, LOG_INF, nullptr, "abc\n", "[##:##:## ###][INF][Tx*] abc\n"},
      {"no prefix", 16, LOG_CRT, nullptr, "abc", "abc\n"},
      {"no line feed", 4, LOG_DBG, nullptr, "abc", "[DBG] abc"},
      {"raw", 256, LOG_ERR, "db", "abc", "abc"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string name = std::string(tc.name) + ".log";
    TestLog log(clock_);
    Log_Cfg_Rec cfg = Cfg(name, tc.style);
    ASSERT_EQ(log.open(&cfg, nullptr, nullptr), 0);
    // A style argument of 0 leaves the style to the record, as the differing expected layouts
    // show.
    log.log_msg_i(tc.subject, tc.level, 0, tc.text);
    log.close();
    const std::string got = ReadFile(Path(name));
    EXPECT_TRUE(test::Like(got, tc.pattern)) << got;
  }
  // The time text itself, at the fake clock's wall time.
  const std::string t = log_time_text(clock_.WallNow(), false, false);
  // Only the milliseconds are fixed, as the fake clock stands on a whole second; the date and hour
  // depend on the local time zone.
  EXPECT_TRUE(test::Like(t, "##/##/##-##:##:## 000")) << t;
}

// Values on both sides of the bit boundaries: 3 goes up to 4 (WAN), 5 to 8 (INF) and 129 to 256
// (SPK), while 257 has no bit value left above it.
TEST(LogLevelNameTest, Table) {
  const std::pair<int, const char*> cases[] = {
      {0, "CRT"},   {1, "CRT"},   {2, "ERR"},   {3, "WAN"},   {4, "WAN"},
      {5, "INF"},   {8, "INF"},   {16, "VBS"},  {32, "DBG"},  {64, "PRF"},
      {128, "TRC"}, {129, "SPK"}, {256, "SPK"}, {257, "UNK"}, {-1, "UNK"},
  };
  for (const auto& [level, name] : cases) {
    SCOPED_TRACE(level);
    EXPECT_STREQ(log_level_name(level), name);
  }
}

// A line must pass the level set, match no exclude entry and match an include entry. Exclusion
// wins: "keep but secret" matches both lists and is dropped. Either the subject or the text may
// match, and part of a word is enough, as "net" in "network".
TEST_F(LogTest, LevelAndListFilters) {
  TestLog log(clock_);
  Log_Cfg_Rec cfg = Cfg("f.log");
  cfg.level = LOG_ERR | LOG_WAN;
  cfg.exclude = {"secret", "db"};
  cfg.include = {"keep", "net"};
  ASSERT_EQ(log.open(&cfg, nullptr, nullptr), 0);
  log.log_msg_i(nullptr, LOG_INF, 0, "keep: not in the level set");
  log.log_msg_i(nullptr, LOG_ERR, 0, "keep 1");
  log.log_msg_i(nullptr, LOG_ERR, 0, "keep but secret");
  log.log_msg_i("db", LOG_ERR, 0, "keep, subject excluded");
  log.log_msg_i("net", LOG_WAN, 0, "subject included 2");
  log.log_msg_i(nullptr, LOG_WAN, 0, "matches no include entry");
  log.log_msg_i(nullptr, LOG_WAN, 0, "over the network 3");
  log.close();
  EXPECT_EQ(ReadFile(Path("f.log")), "keep 1\nsubject included 2\nover the network 3\n");
}

TEST_F(LogTest, ConsoleOnlyOpensNoFile) {
  TestLog log(base::Clock::Real());
  Log_Cfg_Rec cfg = Cfg("console.log");
  cfg.output = LOG_OUT_CONSOLE;
  cfg.level = LOG_ERR | LOG_WAN;
  cfg.console_level = LOG_ERR;
  ASSERT_EQ(log.open(&cfg, nullptr, nullptr), 0);
  testing::internal::CaptureStdout();
  log.log_msg_i(nullptr, LOG_ERR, 0, "to the console");
  // A warning passes level (ERR and WAN) but not console_level (ERR alone), so the echo needs its
  // own filter to agree.
  log.log_msg_i(nullptr, LOG_WAN, 0, "not echoed");
  // Pushes text still held in the stdio buffer into the capture before it is read.
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  log.close();
  EXPECT_EQ(out, "to the console\n");
  EXPECT_FALSE(fs::exists(Path("console.log")));
}

TEST_F(LogTest, BannerAtOpenAndTrailerAtClose) {
  TestLog log(clock_);
  Log_Cfg_Rec cfg = Cfg("b.log");
  cfg.head = true;
  cfg.title = "Tarvel CPP SDK Logging Information";
  ASSERT_EQ(log.open(&cfg, nullptr, nullptr), 0);
  log.log_msg_i(nullptr, LOG_ERR, 0, "one");
  log.close();
  EXPECT_EQ(ReadFile(Path("b.log")),
            Banner(cfg.title, "Created") + "one\n" + Trailer(cfg.title, "End"));

  // Raw style: neither banner nor trailer, nor prefix nor line feed.
  Log_Cfg_Rec raw = Cfg("raw.log", 256);
  // The banner is switched on here, so its absence from the file can come only from style 256.
  raw.head = true;
  // The same object is opened again: close forgot the first file, and open takes a new copy of the
  // settings.
  ASSERT_EQ(log.open(&raw, nullptr, nullptr), 0);
  log.log_msg_i("subj", LOG_ERR, 0, "abc");
  log.close();
  EXPECT_EQ(ReadFile(Path("raw.log")), "abc");
}

// The file is filled to 81910 bytes; a 20-byte line would make 81930, past the maxsize of 81920,
// so the log rolls over before writing it. The line therefore lands in the new file, not in the
// backup.
TEST_F(LogTest, RolloverKeepsTheOldContentInADatedBackup) {
  TestLog log(clock_);
  Log_Cfg_Rec cfg = Cfg("qorv.log");
  cfg.head = true;
  cfg.maxsize = 81920;
  cfg.maxcount = 0;
  ASSERT_EQ(log.open(&cfg, nullptr, nullptr), 0);
  // Fills the file up to size and returns the content it should then have. The length is taken
  // from the disk, so earlier writes must be flushed already, and size must not be below it, or
  // the unsigned subtraction wraps.
  auto pad_to = [&](long long size) {
    const std::string now = ReadFile(Path("qorv.log"));
    const std::string pad(static_cast<std::size_t>(size) - now.size(), 'p');
    log.write_raw(pad.data(), pad.size());
    return now + pad;
  };
  const std::string line = "0123456789012345678";  // 20 bytes with its line feed
  const std::string before = pad_to(81910);
  // log_error rather than log_msg_i, because it flushes: the file is read below while the log is
  // still open.
  log_error(&log, "%s", line.c_str());

  // The name has a resolution of one second and the clock stands still, so the name computed here
  // is the one the rollover used.
  const std::string backup = Path("qorv_" + log_time_text(clock_.WallNow(), true, false) + ".log");
  EXPECT_TRUE(test::Like(backup, "*/qorv_####-##-##_##-##-##.log")) << backup;
  const std::string trailer = Trailer(cfg.title, "Continue");
  EXPECT_EQ(ReadFile(backup), before + trailer);
  EXPECT_EQ(ReadFile(Path("qorv.log")), Banner(cfg.title, "Continued") + line + "\n");

  // A second rollover in the same second appends to the same backup.
  const std::string second = pad_to(81910);
  log_error(&log, "%s", line.c_str());
  EXPECT_EQ(ReadFile(backup), before + trailer + second + trailer);
  log.close();
}

TEST_F(LogTest, RolloverWithOverwriteMakesNoBackup) {
  TestLog log(clock_);
  Log_Cfg_Rec cfg = Cfg("ow.log");
  cfg.maxsize = 81920;
  cfg.overwrite = true;
  ASSERT_EQ(log.open(&cfg, nullptr, nullptr), 0);
  const std::string pad(81910, 'p');
  log.write_raw(pad.data(), pad.size());
  log.log_msg_i(nullptr, LOG_ERR, 0, "0123456789012345678");
  log.close();
  EXPECT_EQ(ReadFile(Path("ow.log")), "0123456789012345678\n");
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_.path())) ++files;
  // Counting the directory entries rules out a backup under any name, not just the dated one.
  EXPECT_EQ(files, 1);
}

TEST_F(LogTest, BackupsArePrunedOldestKept) {
  fs::create_directory(Path("d"));
  for (const char* name : {"a_1.log", "a_2.log", "a_3.log", "b_1.log", "a.log"}) {
    WriteFile(Path(std::string("d/") + name), "x");
  }
  fs::create_directory(Path("d/a_dir.log"));  // not a regular file: never counted
  // The doubled slash checks that splitting the path into directory and name copes with it.
  const std::string file = Path("d//a.log");
  ASSERT_EQ(log_prune_backups(file, 0), 0);
  EXPECT_TRUE(fs::exists(Path("d/a_2.log")));
  ASSERT_EQ(log_prune_backups(file, 4), 0);  // three found: fewer than maxcount
  EXPECT_TRUE(fs::exists(Path("d/a_2.log")));
  ASSERT_EQ(log_prune_backups(file, 3), 0);
  EXPECT_TRUE(fs::exists(Path("d/a_1.log")));
  EXPECT_FALSE(fs::exists(Path("d/a_2.log")));
  EXPECT_TRUE(fs::exists(Path("d/a_3.log")));
  EXPECT_TRUE(fs::exists(Path("d/b_1.log")));
  // A single backup at maxcount 1 goes.
  fs::remove(Path("d/a_1.log"));
  ASSERT_EQ(log_prune_backups(file, 1), 0);
  EXPECT_FALSE(fs::exists(Path("d/a_3.log")));

  // Through the file object: pruned, then the content appended to the new name.
  Log_Cfg_Rec cfg(file.c_str(), nullptr, 0);
  cfg.maxcount = 1;
  WriteFile(Path("d/a_0.log"), "old");
  Log_IO_FILE io;
  // The file object takes maxcount from this record, so it must be set before backup is called.
  io.set_config(&cfg);
  // Mode 1 adds no line feed after the "x" already in a.log, hence "xcurrent" in the backup.
  ASSERT_EQ(io.open(file.c_str(), nullptr, 1), 0);
  io.write("current");
  EXPECT_EQ(io.backup(Path("d/a_9.log").c_str()), 0);
  EXPECT_FALSE(fs::exists(Path("d/a_0.log")));
  EXPECT_EQ(ReadFile(Path("d/a_9.log")), "xcurrent");
  EXPECT_EQ(io.size(), 0);
  EXPECT_EQ(io.backup(file.c_str()), 0);  // its own name: nothing copied
  io.close();
}

TEST_F(LogTest, FileOpenMakesDirectoriesAndAppends) {
  const std::string file = Path("logs/sub/x.log");
  Log_IO_FILE io;
  ASSERT_EQ(io.open(file.c_str(), nullptr, 0), 0);
  const int mask = CurrentUmask();
  struct stat st;
  ASSERT_EQ(::stat(Path("logs").c_str(), &st), 0);
  // The expected mode depends on the caller's mask: with 027, directories get 0750 and the file
  // 0640.
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~static_cast<unsigned>(mask));
  ASSERT_EQ(::stat(Path("logs/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~static_cast<unsigned>(mask));
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0664u & ~static_cast<unsigned>(mask));
  // In append mode each write goes to the current end of the file, even if something else has
  // lengthened or emptied it.
  EXPECT_NE(::fcntl(::fileno(io.handle()), F_GETFL) & O_APPEND, 0);
  io.close();

  // Mode 0 ends a file that lacks a final line feed; mode 1 leaves it.
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    const std::string p = Path("m" + std::to_string(mode) + ".log");
    WriteFile(p, "abc");
    Log_IO_FILE f;
    ASSERT_EQ(f.open(p.c_str(), nullptr, mode), 0);
    f.write("d");
    f.close();
    EXPECT_EQ(ReadFile(p), mode == 0 ? "abc\nd" : "abcd");
  }

  // Failures: the error number; a closed object does nothing.
  WriteFile(Path("plain"), "");
  Log_IO_FILE bad;
  // A regular file in the place of a directory fails for every user, root included, which a
  // permission test would not.
  EXPECT_EQ(bad.open(Path("plain/x.log").c_str(), nullptr, 0), ENOTDIR);
  EXPECT_EQ(bad.write("x"), 0);
  EXPECT_EQ(bad.size(), 0);
  EXPECT_EQ(bad.truncate(), -1);
  // 300 characters exceed the usual limit of 255 for one path component.
  EXPECT_EQ(bad.open((Path("") + std::string(300, 'n')).c_str(), nullptr, 0), ENAMETOOLONG);
}

TEST_F(LogTest, FailedOpenLeavesALogWithoutAFile) {
  WriteFile(Path("plain"), "");
  TestLog log(base::Clock::Real());
  Log_Cfg_Rec cfg = Cfg("plain/x.log");
  EXPECT_EQ(log.open(&cfg, nullptr, nullptr), ENOTDIR);
  log.log_msg_i(nullptr, LOG_ERR, 0, "lost");
  // This front-end also calls flush_file, so flushing without a file is covered as well.
  log_error(&log, "%s", "lost too");
  EXPECT_EQ(log.write_raw("x", 1), -1);
  const std::string long_name = Path(std::string(300, 'n'));
  Log_Cfg_Rec named(long_name.c_str(), nullptr, 0);
  // A failed open does not spoil the object: it can be opened again, and reports the error of the
  // new attempt.
  EXPECT_EQ(log.open(&named, nullptr, nullptr), ENAMETOOLONG);
  log.close();
}

// Both lines must fit in 81919 bytes with prefix and line feed. log_error cuts the text once while
// formatting and the log cuts again after adding the prefix; log_msg_i gets all 200000 characters
// and is cut only there. Room for the line feed has to be kept, or the two lines would run
// together.
TEST_F(LogTest, OverlongTextIsCutToTheBuffer) {
  TestLog log(clock_);
  Log_Cfg_Rec cfg = Cfg("big.log", 126);
  ASSERT_EQ(log.open(&cfg, nullptr, nullptr), 0);
  const std::string huge(200000, 'h');
  log_error(&log, "%s", huge.c_str());
  log.log_msg_i("subject", LOG_ERR, 0, huge.c_str());
  log.close();
  const std::string got = ReadFile(Path("big.log"));
  const std::size_t first = got.find('\n');
  ASSERT_NE(first, std::string::npos);
  EXPECT_LE(first + 1, kLogLineBuffer - 1);
  // Everything after the first line feed is the second line, its own line feed included.
  EXPECT_EQ(got.size() - first - 1, kLogLineBuffer - 1);  // the second line fills the buffer
  EXPECT_EQ(got.back(), '\n');
}

TEST_F(LogTest, SettingsFileIsReadAgainAfterTenSeconds) {
  // With cf_asyn set, logging a line does not look at the settings file, so the second pass
  // expects the opening values to stay in force.
  for (bool asyn : {false, true}) {
    SCOPED_TRACE(asyn);
    const std::string ini = Path("s.cfg");
    // Undoes the edit of the previous pass, which shares this file.
    WriteFile(ini, "[logger]\nlevel=2\n");
    Log_Cfg_Rec cfg = Cfg(asyn ? "a.log" : "s.log");
    ASSERT_EQ(cfg.parse_log_cfg("logger", ini.c_str()), 0);
    // Set after the parse, so these two hold whatever the parse does to the record.
    cfg.head = false;
    cfg.cf_asyn = asyn;
    TestLog log(clock_);
    ASSERT_EQ(log.open(&cfg, nullptr, nullptr), 0);
    log.log_msg_i(nullptr, LOG_DBG, 0, "dropped 1");

    WriteFile(ini, "[logger]\nlevel=debug\nstyle=4\nperfthres=7\nflush=1\noutput=3\n");
    // Moves the modification time clearly away from the recorded one; a rewrite within the same
    // second could otherwise look unchanged.
    struct timeval tv[2] = {{cfg.config_mtime + 100, 0}, {cfg.config_mtime + 100, 0}};
    ASSERT_EQ(::utimes(ini.c_str(), tv), 0);
    log.log_msg_i(nullptr, LOG_DBG, 0, "dropped 2");  // not yet 10 s since the last check
    clock_.Advance(std::chrono::seconds(11));
    testing::internal::CaptureStdout();
    log.log_msg_i(nullptr, LOG_DBG, 0, "taken");
    const std::string out = testing::internal::GetCapturedStdout();
    // "debug" stands for the set up to that level: 1+2+4+8+16+32 = 63. The console level follows,
    // though the file does not name it.
    EXPECT_EQ(log.level(), asyn ? 2 : 63);
    EXPECT_EQ(log.console_level(), asyn ? 2 : 63);
    EXPECT_EQ(log.perfthres(), asyn ? 0 : 7);
    EXPECT_EQ(log.flush_each_line(), !asyn);
    // The new style 4 applies to the very line that triggered the re-read: level prefix, no line
    // feed. Output 3 sends it to both console and file.
    EXPECT_EQ(out, asyn ? "" : "[DBG] taken");
    log.close();
    EXPECT_EQ(ReadFile(Path(asyn ? "a.log" : "s.log")), asyn ? "" : "[DBG] taken");
  }
}

class SingletonTest : public LogTest {
 protected:
  // The singletons are statics and outlive a test. One left over would make the next create return
  // 0 and go on using a file in a directory of an earlier test. This runs while dir_ still exists.
  void TearDown() override {
    while (Rulk_Log::instance() != nullptr) Rulk_Log::release_log_singleton();
    while (Tarvel_Log::instance() != nullptr) Tarvel_Log::release_log_singleton();
  }
};

TEST_F(SingletonTest, OncePerTokenAndTwoFiles) {
  log_error(Rulk_Log::instance(), "%s", "no log yet");  // does nothing
  Log_Cfg_Rec first = Cfg("qorv.log");
  ASSERT_EQ(Rulk_Log::create_log_singleton(first), 0);
  Log_Cfg_Rec second = Cfg("other.log");
  // Returns 0 without counting another owner, so a single release is enough to close the log.
  EXPECT_EQ(Rulk_Log::create_log_singleton(second), 0);
  EXPECT_EQ(Rulk_Log::instance()->cfg().file, Path("qorv.log"));
  ASSERT_EQ(Tarvel_Log::create_log_singleton(Cfg("libTarvel.log")), 0);

  log_error(Rulk_Log::instance(), "HbaseThrift::handle | %s", "one");
  log_warning(Tarvel_Log::instance(), "TarvelInit | %d", 2);
  // Errors and warnings are flushed at once: readable while the logs are open.
  EXPECT_EQ(ReadFile(Path("qorv.log")), "HbaseThrift::handle | one\n");
  EXPECT_EQ(ReadFile(Path("libTarvel.log")), "TarvelInit | 2\n");
  EXPECT_FALSE(fs::exists(Path("other.log")));

  Tarvel_Log* held = Tarvel_Log::instance();  // a thread that read the pointer before the release
  EXPECT_EQ(Tarvel_Log::release_log_singleton(), 0);
  EXPECT_EQ(Tarvel_Log::instance(), nullptr);
  // retire set the output to 0, so the front-end returns before it formats anything.
  log_error(held, "%s", "after the release: dropped");
  // Goes round the front-end's check, so the log itself must drop the line: its level set is 0 and
  // its file is gone.
  held->log_msg_i(nullptr, LOG_ERR, 0, "dropped too");
  EXPECT_EQ(ReadFile(Path("libTarvel.log")), "TarvelInit | 2\n");
  ASSERT_EQ(Tarvel_Log::create_log_singleton(Cfg("again.log")), 0);  // a later start
  EXPECT_EQ(Tarvel_Log::instance()->cfg().file, Path("again.log"));
}

// Leaves by an early return, an exception or the normal end; the scope's destructor writes the
// leave line in each case.
int Traced(bool early, bool do_throw) {
  trace_scope<Rulk_Log> scope("Traced");
  if (early) return 1;
  if (do_throw) throw std::runtime_error("x");
  return 0;
}

TEST_F(SingletonTest, TraceScopeOnEveryWayOut) {
  Traced(true, false);  // no singleton: nothing, no crash
  ASSERT_EQ(Rulk_Log::create_log_singleton(Cfg("t.log")), 0);
  Traced(true, false);
  Traced(false, false);
  EXPECT_THROW(Traced(false, true), std::runtime_error);
  // Trace lines are not flushed by their front-end, so the file would otherwise be read too early.
  Rulk_Log::instance()->flush_file();
  const std::string once = "Traced | enter.\nTraced | leave.\n";
  EXPECT_EQ(ReadFile(Path("t.log")), once + once + once);
}

// The scopes are timed on the fake clock, while the singleton itself runs on the real one; style
// 16 writes no time, so the expected text stays exact.
TEST_F(SingletonTest, PerfScopePastItsThresholds) {
  Log_Cfg_Rec cfg = Cfg("p.log");
  cfg.perfthres = 1;
  ASSERT_EQ(Rulk_Log::create_log_singleton(cfg), 0);
  std::int64_t ns = 0;
  {
    // A threshold of 0 turns the level line off, leaving perfthres to decide: 1.234 ms is over 1,
    // so one line is written. The empty detail leaves two spaces in it.
    perf_scope<Rulk_Log> p("rulk_get", "", LOG_PRF, 0, &ns, clock_);
    clock_.Advance(std::chrono::microseconds(1234));
  }
  EXPECT_EQ(ns, 1234000);
  {
    perf_scope<Rulk_Log> p("rulk_put", "", LOG_PRF, 0, nullptr, clock_);
    clock_.Advance(std::chrono::microseconds(900));  // under perfthres
  }
  {
    // 3 ms exceeds both the scope's own threshold of 2 and perfthres of 1, so the same line is
    // written twice, once at the error level and once by log_perf.
    perf_scope<Rulk_Log> p("own", "detail", LOG_ERR, 2, &ns, clock_);
    clock_.Advance(std::chrono::milliseconds(3));
    p.stop();
    clock_.Advance(std::chrono::milliseconds(100));  // after stop: not counted
  }
  EXPECT_EQ(ns, 3000000);
  Rulk_Log::instance()->flush_file();
  EXPECT_EQ(ReadFile(Path("p.log")),
            "rulk_get  1.234 msec.\nown detail 3.000 msec.\nown detail 3.000 msec.\n");
}

}  // namespace
}  // namespace rulk::common

/*
 * Drives the file logger through its public calls and checks the text that reaches the file,
 * stdout or stderr. The fixture gives each test a log path below a temporary directory, a helper
 * that builds a synchronous logger, and a reader that splits the file into entries. Synchronous
 * logging lets a test read the file right after the call, while buffered entries need a stop
 * first. Time and process id differ between runs, so the time is cut out or matched by pattern and
 * the id is taken from the running process.
 */
#include "brask/utils/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "brask/utils/std_logger.h"
#include "test/support/like.h"
#include "test/support/temp_dir.h"

namespace brask::utils {
namespace {

namespace fs = std::filesystem;

// A file that does not exist gives an empty string, so Entries() then returns no lines instead of
// failing.
std::string ReadFile(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The newline that ends the last entry adds no empty element: "a\nb\n" gives two lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream ss(text);
  std::string l;
  while (std::getline(ss, l)) out.push_back(l);
  return out;
}

using test::Like;

// The entry without its "ts" member, whose value changes from run to run.
std::string NoTs(const std::string& line) {
  // The searched text is 7 characters long, so at + 7 is the first character of the time and the
  // next quote closes it. The cut runs from the comma through that quote, which leaves the comma
  // before "msg" in place.
  auto at = line.find(",\"ts\":\"");
  if (at == std::string::npos) return line;
  auto end = line.find('"', at + 7);
  return line.substr(0, at) + line.substr(end + 1);
}

class LoggerTest : public testing::Test {
 protected:
  // The "logs" directory is only named here, not created, so the logger has to make it on its
  // first write.
  void SetUp() override {
    dir_ = fs::path(tmp_.path()) / "logs";
    file_ = (dir_ / "brask.log").string();
    pid_ = std::to_string(::getpid());
  }
  std::shared_ptr<Logger> Sync(const std::string& level, bool caller = false) {
    auto log = NewLocalLog(SetLevel(level), SetFileName(file_), SetAsync(false), SetCaller(caller));
    // A fatal assertion cannot be used in a function that returns a value, so a failure is
    // recorded here and the caller gets a null pointer.
    EXPECT_TRUE(log.ok()) << log.status().text();
    return log.ok() ? *log : nullptr;
  }
  std::vector<std::string> Entries() { return Lines(ReadFile(file_)); }

  const test::TempDir tmp_{"logger"};
  fs::path dir_;
  std::string file_;
  std::string pid_;
};

TEST_F(LoggerTest, LevelNames) {
  for (const char* ok : {"debug", "info", "warn", "error", "none", "WARN", "Info", "DEBUG"}) {
    SCOPED_TRACE(ok);
    EXPECT_TRUE(NewLocalLog(SetLevel(ok), SetFileName(file_)).ok());
  }
  // A level must match a whole name apart from its case: "info " with a trailing space is refused,
  // and an empty level fails in the same way as no level at all.
  for (const char* bad : {"warning", "", "fatal", "info "}) {
    SCOPED_TRACE(bad);
    auto log = NewLocalLog(SetLevel(bad), SetFileName(file_));
    ASSERT_FALSE(log.ok());
    EXPECT_EQ(log.status().text(), "params is illegal");
  }
  auto none = NewLocalLog(SetFileName(file_));  // no level at all
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.status().text(), "params is illegal");
}

TEST_F(LoggerTest, LevelFilter) {
  struct Case {
    const char* level;
    std::vector<std::string> want;
  } cases[] = {
      {"debug", {"debug", "info", "warn", "error"}},
      {"info", {"info", "warn", "error"}},
      {"WARN", {"warn", "error"}},
      {"error", {"error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    // Every case writes to the same path, so the old file has to go first or its entries would be
    // counted again.
    fs::remove_all(dir_);
    auto log = Sync(c.level);
    log->Debugf("m");
    log->Infof("m");
    log->Warnf("m");
    log->Errorf("m");
    std::vector<std::string> got;
    for (const auto& l : Entries()) {
      ASSERT_EQ(l.rfind("{\"level\":\"", 0), 0u) << l;
      // The level starts at offset 10, right after {"level":". For "warn" the closing quote is at
      // 14, so 14 - 10 = 4 characters are taken.
      got.push_back(l.substr(10, l.find('"', 10) - 10));
    }
    EXPECT_EQ(got, c.want);
  }
}

// Start and Closeout are called too, because at other levels Start writes an entry of its own;
// with "none" even that must not bring the file into being.
TEST_F(LoggerTest, LevelNoneNeverCreatesTheFile) {
  for (bool async : {false, true}) {
    auto log = NewLocalLog(SetLevel("none"), SetFileName(file_), SetAsync(async));
    ASSERT_TRUE(log.ok());
    (*log)->Errorf("x");
    (*log)->Errorw("x", "k", 1, "lone");
    (*log)->Start("s");
    (*log)->Closeout();
    EXPECT_FALSE(fs::exists(file_));
  }
}

TEST_F(LoggerTest, LineFormat) {
  auto log = Sync("debug");
  log->Infow("hello", {{"hdl", "h1"}, {"errNum", 5}});
  auto lines = Entries();
  ASSERT_EQ(lines.size(), 1u);
  // The time ends in Z or in a signed offset of four digits, depending on the time zone of the
  // machine, so each of the three forms is accepted.
  const char* head = R"({"level":"info","ts":"####-##-##T##:##:##.###)";
  const char* tail = R"(","msg":"hello","pid":*,"hdl":"h1","errNum":5})";
  EXPECT_TRUE(Like(lines[0], std::string(head) + "Z" + tail) ||
              Like(lines[0], std::string(head) + "+####" + tail) ||
              Like(lines[0], std::string(head) + "-####" + tail))
      << lines[0];
  EXPECT_EQ(NoTs(lines[0]),
            R"({"level":"info","msg":"hello","pid":)" + pid_ + R"(,"hdl":"h1","errNum":5})");
}

TEST_F(LoggerTest, TimeFormat) {
  // The 7 milliseconds show that the fraction is padded to three digits, giving .007.
  auto t = std::chrono::system_clock::from_time_t(1714571112) + std::chrono::milliseconds(7);
  const char* old = std::getenv("TZ");
  // The value is copied because a later setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  // POSIX zone strings count hours west of UTC as positive. "CST-8" is therefore east and prints
  // +0800, and "NST+3:30" is west and prints -0330.
  struct Case {
    const char* tz;
    const char* want;
  } cases[] = {{"UTC0", "2024-05-01T13:45:12.007Z"},
               {"CST-8", "2024-05-01T21:45:12.007+0800"},
               {"NST+3:30", "2024-05-01T10:15:12.007-0330"}};
  for (const auto& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    EXPECT_EQ(FormatLogTime(t), c.want);
  }
  // The zone belongs to the whole process, so it is put back for the tests that run later; a
  // variable that was unset is unset again, not left empty.
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST_F(LoggerTest, CallerNamesTheCallingCode) {
  auto with = Sync("info", true);
  // This is the line of the first call below. The checks use line, line + 1 and line + 2, so the
  // three calls must stay on consecutive lines directly after this one.
  int line = __LINE__ + 1;
  with->Infof("here");
  with->Infow("pairs", "k", 1);
  with->Infow("list", {{"k", 1}});
  auto lines = Entries();
  ASSERT_EQ(lines.size(), 3u);
  // Just the last directory and the file name are expected, and the caller must stand directly
  // before "msg".
  std::string want = "\"caller\":\"utils/logger_test.cc:" + std::to_string(line) + "\",\"msg\"";
  EXPECT_NE(lines[0].find(want), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("\"caller\":\"utils/logger_test.cc:" + std::to_string(line + 1)),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find("logger_test.cc:" + std::to_string(line + 2)), std::string::npos);
  fs::remove_all(dir_);
  auto without = Sync("info", false);
  without->Infof("here");
  EXPECT_EQ(Entries()[0].find("caller"), std::string::npos);
}

TEST_F(LoggerTest, FormattedMessages) {
  auto log = Sync("info");
  // With no values the percent sign is not read as a verb, so "100%d done" comes out unchanged.
  log->Infof("100%d done");           // no values: the template as is
  log->Infof("", "a", 1, 2.5, true);  // no template: values run together
  log->Infof("n=%d s=%s v=%v", 3, "x", std::vector<int>{1, 2});
  log->Printf("via %v", "Printf");
  // A status passed as a value is printed as its text.
  log->Warnf("%v", base::Status("boom"));
  auto lines = Entries();
  ASSERT_EQ(lines.size(), 5u);
  const char* want[] = {R"("msg":"100%d done")", R"("msg":"a12.5true")",
                        R"("msg":"n=3 s=x v=[1 2]")", R"("level":"info","msg":"via Printf")",
                        R"("msg":"boom")"};
  for (int i = 0; i < 5; ++i)
    EXPECT_NE(NoTs(lines[i]).find(want[i]), std::string::npos) << lines[i];
}

// Each pair pins the output form of one kind of value. A duration becomes seconds (1500 ms is
// 1.5), a byte vector becomes base64, NaN becomes a quoted text because JSON has no such number,
// and a status without an error prints as "<nil>" while a null pointer gives a bare null.
TEST_F(LoggerTest, PairValuesByKind) {
  auto log = Sync("info");
  std::vector<uint8_t> bytes = {'h', 'i', '!'};
  std::string owned = "text";
  log->Infow("kinds", {{"s", owned},
                       {"i", -7},
                       {"u", 7u},
                       {"f", 0.5},
                       {"big", 1e21},
                       {"nan", std::nan("")},
                       {"b", false},
                       {"d", std::chrono::milliseconds(1500)},
                       {"err", base::Status("bad thing")},
                       {"noerr", base::Status()},
                       {"raw", bytes},
                       {"list", std::vector<std::string>{"a", "b"}},
                       {"null", nullptr}});
  auto lines = Entries();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(NoTs(lines[0]),
            R"({"level":"info","msg":"kinds","pid":)" + pid_ +
                R"(,"s":"text","i":-7,"u":7,"f":0.5,"big":1000000000000000000000,"nan":"NaN",)"
                R"("b":false,"d":1.5,"err":"bad thing","noerr":"<nil>","raw":"aGkh",)"
                R"("list":"[a b]","null":null})");
}

TEST_F(LoggerTest, TextsAreEscaped) {
  auto log = Sync("info");
  log->Infow("q\"b\\n\nt\tc\x01", "bad\xff utf8", "\xe4\xb8\xad");
  auto lines = Entries();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("msg":"q\"b\\n\nt\tc\u0001")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("bad\ufffd utf8":"中")"), std::string::npos) << lines[0];
}

TEST_F(LoggerTest, OddAndNonTextKeysAreReportedFirst) {
  auto log = Sync("info");
  log->Infow("entry", "k1", 1, "k2");
  // The reported positions count arguments, not pairs: 5 is argument 0 and 6.5 is argument 4. The
  // pair with the text key between them still reaches the entry itself.
  log->Infow("entry2", 5, "v", "k", true, 6.5, "w");
  auto lines = Entries();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(NoTs(lines[0]), R"({"level":"dpanic","msg":"Ignored key without a value.","pid":)" +
                                pid_ + R"(,"ignored":"k2"})");
  EXPECT_EQ(NoTs(lines[1]), R"({"level":"info","msg":"entry","pid":)" + pid_ + R"(,"k1":1})");
  EXPECT_EQ(
      NoTs(lines[2]),
      R"({"level":"dpanic","msg":"Ignored key-value pairs with non-string keys.","pid":)" + pid_ +
          R"(,"invalid":[{"position":0,"key":5,"value":"v"},{"position":4,"key":6.5,"value":"w"}]})");
  EXPECT_EQ(NoTs(lines[3]), R"({"level":"info","msg":"entry2","pid":)" + pid_ + R"(,"k":true})");
}

TEST_F(LoggerTest, StartWritesItsFixedErrorEntry) {
  auto log = Sync("info");
  // Neither the message nor the pair appears in the output, which is the same whatever is passed.
  log->Start("ignored", "k", 1);
  EXPECT_EQ(NoTs(Entries().at(0)),
            R"({"level":"error","msg":" Ostrane log file start","pid":)" + pid_ + "}");
}

TEST_F(LoggerTest, CloseoutWritesTheBufferAndLaterLinesStayOut) {
  auto log = NewLocalLog(SetLevel("info"), SetFileName(file_));  // asynchronous by default
  ASSERT_TRUE(log.ok());
  std::vector<std::string> printed;
  // Closeout announces itself through the standard logger, so that output is collected here
  // instead of being printed.
  loggerStd().SetOutput([&](std::string_view l) { printed.emplace_back(l); });
  for (int i = 0; i < 5; ++i) (*log)->Infof("line %d", i);
  (*log)->Closeout();
  // The callback refers to the local vector, so it must be removed before the test returns.
  loggerStd().SetOutput(nullptr);
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_TRUE(Like(printed[0], "####/##/## ##:##:## about to close logroll.\n")) << printed[0];
  auto lines = Entries();
  ASSERT_EQ(lines.size(), 5u);
  for (int i = 0; i < 5; ++i)
    EXPECT_NE(lines[i].find("\"msg\":\"line " + std::to_string(i) + "\""), std::string::npos);
  (*log)->Infof("after");
  // After the stop nothing moves entries from memory to the file, so "after" is accepted but stays
  // buffered until the next stop.
  EXPECT_EQ(Entries().size(), 5u);
  StopLocalLog(**log);  // a second stop writes only what came since, without a message
  EXPECT_EQ(Entries().size(), 6u);
}

TEST_F(LoggerTest, LostWritesAreReportedNotReturned) {
  fs::create_directories(dir_);
  // The link points below a directory that does not exist, so making the log directory fails
  // whatever rights the user has. Creating the logger still succeeds, because the file is opened
  // on the first write.
  fs::create_symlink(dir_ / "nowhere" / "deeper", dir_ / "dangling");
  std::string bad = (dir_ / "dangling" / "brask.log").string();

  auto sync = NewLocalLog(SetLevel("info"), SetFileName(bad), SetAsync(false));
  ASSERT_TRUE(sync.ok());
  testing::internal::CaptureStderr();
  (*sync)->Infof("one");
  (*sync)->Errorw("two", "k", 1);
  std::string err = testing::internal::GetCapturedStderr();
  auto lines = Lines(err);
  ASSERT_EQ(lines.size(), 2u) << err;  // one line per lost write
  for (const auto& l : lines)
    EXPECT_NE(l.find(" write error: can't make directories for new logfile: "), std::string::npos)
        << l;

  auto async = NewLocalLog(SetLevel("info"), SetFileName(bad));
  ASSERT_TRUE(async.ok());
  (*async)->Infof("one");
  (*async)->Infof("two");
  // Both entries are still buffered at this point and the stop writes them as one batch, so the
  // capture has to begin before it.
  testing::internal::CaptureStdout();
  StopLocalLog(**async);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(Lines(out).size(), 1u) << out;  // one line per lost batch
  EXPECT_EQ(out.rfind("Logger write: can't make directories for new logfile: ", 0), 0u) << out;
}

TEST_F(LoggerTest, LogImplForwardsToTheLogger) {
  auto log = Sync("debug");
  customLogImpl impl = NewLogImpl(log);
  impl.Infof("a %d", 1);
  impl.Debug("b", 2);
  // Debug takes no template: its values are joined without a space, so "b" and 2 give "b2".
  impl.Error("c");
  auto lines = Entries();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(R"("level":"info","ts")"), std::string::npos);
  EXPECT_NE(lines[0].find(R"("msg":"a 1")"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("msg":"b2")"), std::string::npos);
  EXPECT_NE(lines[2].find(R"("level":"error")"), std::string::npos);
}

}  // namespace
}  // namespace brask::utils

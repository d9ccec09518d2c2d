/*
 * Checks the line format, the restart of the log file, concurrent writers and the fallback to
 * standard error. The tests of the file log through NewDefaultLogger in a temporary working
 * directory, read the file back with LogText, cut it with Lines and verify lines with Parse. The
 * last test gives a defaultLogger an in-memory writer instead, so that its whole output can be
 * compared as one string.
 */
#include "pelkin/log/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "test/support/in_dir.h"
#include "test/support/temp_dir.h"

namespace pelkin::log {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// "a\nb" gives "a" and "b<no line feed>": the marker makes a line that was cut short visible in a
// comparison.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(text.substr(start) + "<no line feed>");
      break;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// A parsed line "pelkingo  ---- YYYY/MM/DD HH:MM:SS.uuuuuu log_test.cc:<line>: <text>".
struct Parsed {
  bool ok = false;
  std::string line, text;
};

// Matches the header character by character, where d in shape means one digit; the file name in it
// must therefore contain no letter d. When the header ends in "log_test.cc:88: hi", line becomes
// "88" and text "hi". A mismatch returns early with ok still false.
Parsed Parse(const std::string& l) {
  const std::string prefix = "pelkingo  ---- ";
  const std::string shape = "dddd/dd/dd dd:dd:dd.dddddd log_test.cc:";
  Parsed p;
  // The length check keeps the index in the loop below inside l.
  if (l.compare(0, prefix.size(), prefix) != 0 || l.size() < prefix.size() + shape.size()) return p;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char c = l[prefix.size() + i];
    if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(c)) : c != shape[i]) return p;
  }
  std::size_t pos = prefix.size() + shape.size();
  const std::size_t colon = l.find(": ", pos);
  if (colon == std::string::npos || colon == pos) return p;
  p.line = l.substr(pos, colon - pos);
  for (char c : p.line)
    if (!isdigit(static_cast<unsigned char>(c))) return p;
  p.text = l.substr(colon + 2);
  p.ok = true;
  return p;
}

// Runs each test in a fresh working directory, as "pelkingo.log" is relative to it.
class DefaultLoggerTest : public ::testing::Test {
 protected:
  // DefaultStd() outlives the test, so later lines must not go on to a file in this test's
  // directory.
  void TearDown() override { SetOutput(StderrWriter()); }
  std::string LogText() { return ReadAll(dir_.path() + "/pelkingo.log"); }

  ::test::InTempDir dir_;
};

TEST_F(DefaultLoggerTest, LineHasPrefixTimeShortFileLineAndText) {
  auto log = NewDefaultLogger();
  const int line = __LINE__ + 1;  // the line of the call below
  log->Infof("a %v b %d", "x", 5);
  // Its own line feed ends the line; a second one would show up as a fourth entry below.
  log->Errorf("no level word\n");
  log->Debugf("%v", std::vector<int>{1, 2});
  auto lines = Lines(LogText());
  ASSERT_EQ(lines.size(), 3u);
  Parsed m = Parse(lines[0]);
  ASSERT_TRUE(m.ok) << lines[0];
  EXPECT_EQ(m.line, std::to_string(line));
  EXPECT_EQ(m.text, "a x b 5");
  m = Parse(lines[1]);
  ASSERT_TRUE(m.ok) << lines[1];
  EXPECT_EQ(m.text, "no level word");
  m = Parse(lines[2]);
  ASSERT_TRUE(m.ok) << lines[2];
  EXPECT_EQ(m.text, "[1 2]");
  EXPECT_EQ(std::string("pelkingo  ---- ").size(), 15u);

  NewDefaultLogger();  // truncates again
  EXPECT_EQ(LogText(), "");
}

TEST_F(DefaultLoggerTest, FileRestartsWithTheLineAfterTwoMebibytes) {
  auto log = NewDefaultLogger();
  const std::string filler(1000, 'f');
  const std::string path = dir_.path() + "/pelkingo.log";
  struct stat st {};
  std::size_t lines = 0;
  // Each line takes 1060 bytes (15 for the prefix, 39 up to the colon after the file name, 3 for
  // the line number, 2 for the separator, 1000 of filler and the line feed), so the loop ends
  // after 1979 lines, at 2097740 bytes.
  do {
    log->Printf("%s", filler);
    ++lines;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
  } while (st.st_size < 2097152);
  const std::string before = LogText();
  ASSERT_EQ(Lines(before).size(), lines);  // nothing restarted yet and no line cut
  for (const auto& l : Lines(before)) ASSERT_TRUE(Parse(l).ok) << l.substr(0, 80);

  // The byte count is past the limit by now, so this call empties the file before it writes its
  // line.
  log->Printf("first of the new file");
  auto after = Lines(LogText());
  ASSERT_EQ(after.size(), 1u);
  Parsed m = Parse(after[0]);
  ASSERT_TRUE(m.ok) << after[0];
  EXPECT_EQ(m.text, "first of the new file");
}

TEST_F(DefaultLoggerTest, ConcurrentLinesNeverInterleave) {
  auto log = NewDefaultLogger();
  constexpr int kThreads = 6, kLines = 3000;  // about 2.6 MB: crosses one restart
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string body(120, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) log->Infof("%d %s", t, body);
    });
  }
  for (auto& th : threads) th.join();
  auto lines = Lines(LogText());
  ASSERT_FALSE(lines.empty());
  ASSERT_LT(lines.size(), static_cast<std::size_t>(kThreads * kLines));  // the file restarted
  for (const auto& l : lines) {
    Parsed m = Parse(l);
    ASSERT_TRUE(m.ok) << l.substr(0, 200);
    const std::string& text = m.text;
    // One digit, a blank and 120 letters.
    ASSERT_EQ(text.size(), 122u) << text;
    // The digit tells the letter: a text starting with 2 must hold only c after the blank, so
    // bytes from another thread would show.
    EXPECT_EQ(text.substr(2), std::string(120, static_cast<char>('a' + (text[0] - '0'))));
  }
}

TEST_F(DefaultLoggerTest, UncreatableFileLeavesLoggingOnStandardError) {
  ASSERT_EQ(mkdir("pelkingo.log", 0755), 0);  // even root cannot open a directory for writing
  ::testing::internal::CaptureStderr();
  auto log = NewDefaultLogger();
  log->Infof("still %s", "here");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("create log err \xEF\xBC\x9A open pelkingo.log: Is a directory\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("pelkingo  ---- "), std::string::npos) << err;
  EXPECT_NE(err.find("still here\n"), std::string::npos) << err;
}

TEST(LineWriterTest, PrintSeparatesOnlyNonTextOperands) {
  struct Capture : Writer {
    base::Status Write(std::string_view b) override {
      text.append(b);
      return base::OkStatus();
    }
    std::string text;
  };
  auto out = std::make_shared<Capture>();
  // Flags 0 leave the prefix as the whole header, so no time of day gets into the expected text.
  defaultLogger w("p ", 0, out);
  ASSERT_TRUE(w.Print({"a", 1, 2, "b", true}).ok());
  ASSERT_TRUE(w.Println({"a", 1, "b"}).ok());
  w.SetFlags(Lshortfile);
  EXPECT_EQ(w.Flags(), Lshortfile);
  ASSERT_TRUE(w.Output(nullptr, "x").ok());
  EXPECT_EQ(out->text, "p a1 2btrue\np a 1 b\np ???:0: x\n");
}

}  // namespace
}  // namespace pelkin::log

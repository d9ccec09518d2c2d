/*
 * Checks the logger's exact output bytes through its C interface: banner, line prefixes,
 * filtering, rotation, the in-memory ring, hex dumps and handed-over lines. The clock is replaced
 * by g_now, so expected text can be compared whole instead of matched by pattern. The fixture
 * gives each test a fresh temporary work directory and closes whatever loggers the test leaves
 * open. A typical test opens a logger, sets the module filter, registers modules, empties the ring
 * to discard the banner, prints, and then compares what Ring or Slurp returns. The order matters:
 * the filter has to be set before the modules register, and a ring read empties the ring.
 */
#include "luac_framework/lib/common/logger/logger.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "luac_framework/lib/portable/zarvo/zarvo_file.h"
#include "luac_framework/lib/portable/zarvo/zarvo_memory.h"
#include "luac_framework/lib/portable/zarvo/zarvo_sys.h"
#include "test/support/temp_dir.h"

// The logger's clock, driven by the tests (linked with --wrap=ZarvoSys_GetLocalTime).
static ZarvoSysTime g_now = {2026, 12, 16, 3, 18, 33, 29, 7};
// The linker's --wrap option sends calls to ZarvoSys_GetLocalTime here. C linkage is required,
// since a mangled name would not match the symbol the linker looks for.
extern "C" void __wrap_ZarvoSys_GetLocalTime(ZarvoSysTime* t) {
  if (t != nullptr) *t = g_now;
}

namespace {

namespace fs = std::filesystem;

const char kRule[] = "============================================================";
// 156 bytes in all: two rules of 60 characters and a time line of 30, each followed by CR LF. The
// rotation limits below are chosen around this size.
const std::string kBanner =
    std::string(kRule) + "\r\nTime  2026/12/16 18:33:29 007 \r\n" + kRule + "\r\n";
// 25 characters. A style 0 line with a 100-character message is therefore 25 + 1 + 100 + 2 = 128
// bytes, the unit used in the rotation and ring tests.
const char kStamp[] = "[2026/12/16 18:33:29 007]";

std::string Slurp(const fs::path& p) {
  // Binary mode keeps CR LF as written, so the line ends are compared too. A file that cannot be
  // opened reads as an empty string.
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The ring's content (emptied).
std::string Ring(logger* log) {
  uint32_t len = 0;
  char* data = logger_Read(log, &len);
  if (data == nullptr) return {};
  // The length comes from the logger, so the copy does not depend on a terminating zero.
  std::string out(data, len);
  // The buffer belongs to the memory layer and has to go back through it.
  ZarvoMemory_Free(data);
  return out;
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    root_ = tmp_.path();
    // A plain log name such as "t.log" resolves to the "helvor" directory below this work
    // directory, which is why work_ points there.
    ZarvoFsetworkdir(root_.c_str());
    work_ = root_ / "helvor";
    // Resets the clock, which all tests in the process share, to the time spelled out in kBanner
    // and kStamp.
    g_now = {2026, 12, 16, 3, 18, 33, 29, 7};
  }
  // Runs before the fixture's members are destroyed, so the loggers are closed while tmp_ still
  // exists.
  void TearDown() override {
    for (logger* l : open_) logger_Close(l);
  }
  logger* Open(uint32_t output, uint32_t level, uint32_t style, uint32_t max_size = 1 << 20,
               int overwrite = 1, const char* file = "t.log") {
    // The flush argument is 1 so that Slurp can see a line as soon as the print returns, with the
    // logger still open.
    logger* l = logger_Open(file, output, level, style, 1, max_size, overwrite);
    EXPECT_NE(l, nullptr);
    open_.push_back(l);
    return l;
  }
  void Close(logger* l) {
    logger_Close(l);
    // Forgetting the pointer keeps TearDown from closing the same logger a second time.
    std::erase(open_, l);
  }
  ::test::TempDir tmp_{"logger"};
  fs::path root_, work_;
  std::vector<logger*> open_;
};

TEST_F(LoggerTest, BannerAndLineStyles) {
  logger* l = Open(LOGGER_OUTPUT_FILE | LOGGER_OUTPUT_RING, 0xff, 0);
  logger_SetModuleFilter(l, "all");
  const int m = logger_RegisterModule(l, "LMOD");
  EXPECT_EQ(m, 1);
  logger_Print(l, LOGGER_LEVEL_INF, m, "a/b.c", 7, "text %d", 5);
  // Style 0 still gives the time and the message, and the ring holds the banner as well as the
  // line.
  EXPECT_EQ(Ring(l), kBanner + kStamp + " text 5\r\n");
  EXPECT_EQ(Slurp(work_ / "t.log"), kBanner + kStamp + " text 5\r\n");

  // Style 153 is 0x99: time, level, module and message. In the second case the base name starts
  // after the last slash or backslash and is cut to "source_fil", and 12 is padded to four columns
  // before the space that precedes the message. The third case fixes the placeholder printed for a
  // NULL source name, padded to ten like a real one.
  const struct {
    uint32_t style;
    const char* file;
    const char* want;  // after the time stamp
  } cases[] = {
      {153, "x.c", "[INF] LMOD       text"},
      {0x81 | 0x20 | 0x40, "dir/sub\\source_file_name.c", " source_fil 12   text"},
      {0x81 | 0x20, nullptr, " unkown     text"},
      {0x81 | 0x10 | 0x08, "x.c", "[INF] LMOD       text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.style);
    logger* s = Open(LOGGER_OUTPUT_RING, 0xff, c.style, 1 << 20, 1, "s.log");
    logger_SetModuleFilter(s, "all");
    const int mod = logger_RegisterModule(s, "LMOD");
    // Drops the banner, so that the next read holds just the line under test.
    Ring(s);
    logger_Print(s, LOGGER_LEVEL_INF, mod, c.file, 12, "text");
    EXPECT_EQ(Ring(s), std::string(kStamp) + c.want + "\r\n");
    Close(s);
  }
  // Process and thread ids.
  logger* ids = Open(LOGGER_OUTPUT_RING, 0xff, 0x06, 1 << 20, 1, "i.log");
  logger_SetModuleFilter(ids, "all");
  logger_RegisterModule(ids, "LMOD");
  Ring(ids);
  logger_Print(ids, LOGGER_LEVEL_ERR, 1, nullptr, 0, "x");
  const std::string line = Ring(ids);
  // The ids differ from run to run, so only their place and brackets are checked: process first,
  // then thread.
  EXPECT_EQ(line.rfind(std::string(kStamp) + "[Px", 0), 0u) << line;
  EXPECT_NE(line.find("][Tx"), std::string::npos) << line;
}

TEST_F(LoggerTest, LevelsModulesAndLongLines) {
  // Level mask 0 still logs ERR and INF.
  logger* l = Open(LOGGER_OUTPUT_RING, 0, 0);
  logger_SetModuleFilter(l, "LMOD|Other");
  const int lmod = logger_RegisterModule(l, "LMOD");
  const int off = logger_RegisterModule(l, "Quiet");
  const int other = logger_RegisterModule(l, "Other");
  EXPECT_EQ(std::vector<int>({lmod, off, other}), std::vector<int>({1, 2, 3}));
  Ring(l);
  // The loop passes both ends of the level range: -1 and 7 are no levels and must be dropped. With
  // mask 0, only 0 (ERR) and 3 (INF) come through.
  for (int level = -1; level <= 7; ++level) logger_Print(l, level, lmod, nullptr, 0, "%d", level);
  logger_Print(l, LOGGER_LEVEL_ERR, off, nullptr, 0, "quiet");
  logger_Print(l, LOGGER_LEVEL_ERR, other, nullptr, 0, "other");
  // Index 0 is what a failed registration returns and 257 is one past the largest index; both are
  // dropped even at ERR.
  logger_Print(l, LOGGER_LEVEL_ERR, 0, nullptr, 0, "none");
  logger_Print(l, LOGGER_LEVEL_ERR, 257, nullptr, 0, "none");
  EXPECT_EQ(Ring(l), std::string(kStamp) + " 0\r\n" + kStamp + " 3\r\n" + kStamp + " other\r\n");
  // A line of the framework's own errors is written whatever the filter, with its module's
  // name; the level still applies, and a module index outside 1 to 256 stays dropped.
  logger* named = Open(LOGGER_OUTPUT_RING, 0, LOGGER_STYLE_MODULE, 1 << 20, 1, "n.log");
  logger_SetModuleFilter(named, "LMOD");
  logger_RegisterModule(named, "LMOD");
  const int engines = logger_RegisterModule(named, "LENGINE");
  Ring(named);
  logger_Print(named, LOGGER_LEVEL_ERR, engines, nullptr, 0, "filtered");
  EXPECT_EQ(Ring(named), "");
  // The flag is combined with a real index, so the name column can still show LENGINE.
  logger_Print(named, LOGGER_LEVEL_ERR, engines | LOGGER_MODULE_ANY_FILTER, nullptr, 0, "given up");
  logger_Print(named, LOGGER_LEVEL_DBG, engines | LOGGER_MODULE_ANY_FILTER, nullptr, 0, "dbg");
  logger_Print(named, LOGGER_LEVEL_ERR, 300 | LOGGER_MODULE_ANY_FILTER, nullptr, 0, "none");
  EXPECT_EQ(Ring(named), std::string(kStamp) + " LENGINE    given up\r\n");

  // An overlong message: 1023 characters, then CR LF.
  logger_Print(l, LOGGER_LEVEL_ERR, lmod, nullptr, 0, "%s", std::string(5000, 'x').c_str());
  const std::string ring = Ring(l);
  // The limit of 1023 covers the prefix too: 26 characters of stamp and space leave room for 997
  // of the 5000 x's.
  ASSERT_EQ(ring.size(), 1025u);
  EXPECT_EQ(ring.substr(1023), "\r\n");

  // Registration stops at 256; the 257th is 0 and its lines are lost.
  logger* all = Open(LOGGER_OUTPUT_RING, 0xff, 0, 1 << 20, 1, "all.log");
  logger_SetModuleFilter(all, "all");
  int last = 0;
  for (int i = 0; i < 256; ++i)
    last = logger_RegisterModule(all, ("m" + std::to_string(i)).c_str());
  EXPECT_EQ(last, 256);
  EXPECT_EQ(logger_RegisterModule(all, "late"), 0);
  EXPECT_EQ(logger_RegisterModule(all, nullptr), 0);
  EXPECT_EQ(logger_RegisterModule(nullptr, "x"), 0);
  Ring(all);
  logger_Print(all, LOGGER_LEVEL_ERR, 0, nullptr, 0, "lost");
  // Index 256 is the last valid one, so this guards the upper bound against an off-by-one.
  logger_Print(all, LOGGER_LEVEL_ERR, 256, nullptr, 0, "kept");
  EXPECT_EQ(Ring(all), std::string(kStamp) + " kept\r\n");

  // Output 0 and a NULL logger log nothing.
  logger* none = Open(0, 0xff, 0, 1 << 20, 1, "none.log");
  logger_SetModuleFilter(none, "all");
  logger_RegisterModule(none, "LMOD");
  logger_Print(none, LOGGER_LEVEL_ERR, 1, nullptr, 0, "x");
  logger_Print(nullptr, LOGGER_LEVEL_ERR, 1, nullptr, 0, "x");
  // Without the file bit, opening and printing must not even create the file.
  EXPECT_FALSE(fs::exists(work_ / "none.log"));
  EXPECT_EQ(logger_Read(none, nullptr), nullptr);
  EXPECT_EQ(logger_Open(nullptr, 1, 0, 0, 0, 0, 0), nullptr);
}

TEST_F(LoggerTest, RotationRestartsOrKeepsDatedFiles) {
  const std::string line = std::string(kStamp) + " " + std::string(100, 'a') + "\r\n";
  // Overwrite 1: past the maximum the file starts again empty.
  logger* l = Open(LOGGER_OUTPUT_FILE, 0xff, 0, 400, 1);
  logger_SetModuleFilter(l, "all");
  logger_RegisterModule(l, "LMOD");
  // The banner is 156 bytes and each line 128: the second line passes 400 bytes.
  for (int i = 0; i < 2; ++i) {
    logger_Print(l, LOGGER_LEVEL_ERR, 1, nullptr, 0, "%s", std::string(100, 'a').c_str());
  }
  // 156 + 128 = 284 bytes stay below 400, and the second line makes 412. The check comes after the
  // write, so the line that passes the limit is discarded with the rest.
  EXPECT_EQ(Slurp(work_ / "t.log"), "");
  logger_Print(l, LOGGER_LEVEL_ERR, 1, nullptr, 0, "%s", std::string(100, 'a').c_str());
  // The restarted file has no banner; it begins directly with the next line.
  EXPECT_EQ(Slurp(work_ / "t.log"), line);
  Close(l);

  // Overwrite 0: kept as "<file>.YYYYMMDD_hhmmss", a second one in the same second ".1".
  logger* k = Open(LOGGER_OUTPUT_FILE, 0xff, 0, 200, 0, "k.log");
  logger_SetModuleFilter(k, "all");
  logger_RegisterModule(k, "LMOD");
  logger_Print(k, LOGGER_LEVEL_ERR, 1, nullptr, 0, "%s", std::string(100, 'a').c_str());
  // 284 bytes already exceed the limit of 200, so the first print moves the file away, banner
  // included.
  EXPECT_EQ(Slurp(work_ / "k.log.20261216_183329"), kBanner + line);
  for (int i = 0; i < 2; ++i) {
    logger_Print(k, LOGGER_LEVEL_ERR, 1, nullptr, 0, "%s", std::string(100, 'a').c_str());
  }
  // The new file takes two lines, 128 and then 256 bytes, before it passes 200. The clock has not
  // moved, so the dated name is taken and the suffix is needed.
  EXPECT_EQ(Slurp(work_ / "k.log.20261216_183329.1"), line + line);
  EXPECT_EQ(Slurp(work_ / "k.log"), "");
  // The earlier dated file must not have been overwritten.
  EXPECT_EQ(Slurp(work_ / "k.log.20261216_183329"), kBanner + line);
  Close(k);

  // Maximum 0 is the default 10 MiB, not "empty after every line".
  logger* z = Open(LOGGER_OUTPUT_FILE, 0xff, 0, 0, 1, "z.log");
  logger_SetModuleFilter(z, "all");
  logger_RegisterModule(z, "LMOD");
  logger_Print(z, LOGGER_LEVEL_ERR, 1, nullptr, 0, "%s", std::string(100, 'a').c_str());
  EXPECT_EQ(Slurp(work_ / "z.log"), kBanner + line);
}

TEST_F(LoggerTest, RingDropsItsOldest2048BytesWhenFull) {
  logger* l = Open(LOGGER_OUTPUT_RING, 0xff, 0, 4096);
  logger_SetModuleFilter(l, "all");
  logger_RegisterModule(l, "LMOD");
  EXPECT_EQ(Ring(l), kBanner);
  EXPECT_EQ(Ring(l), "");
  // 32 lines of 128 bytes fill the 4096 bytes; the 33rd drops the oldest 2048 first.
  std::string all;
  for (int i = 0; i < 34; ++i) {
    char c = static_cast<char>('A' + i % 26);
    logger_Print(l, LOGGER_LEVEL_ERR, 1, nullptr, 0, "%s", std::string(100, c).c_str());
    all += std::string(kStamp) + " " + std::string(100, c) + "\r\n";
  }
  const std::string ring = Ring(l);
  EXPECT_EQ(ring, all.substr(2048));
}

TEST_F(LoggerTest, HexDumpOnlyAtDebug) {
  logger* l = Open(LOGGER_OUTPUT_RING, 1u << LOGGER_LEVEL_DBG, 0);
  Ring(l);
  // 19 bytes: one full row of 16 and a short row of 3, with two unprintable bytes that must appear
  // as dots.
  const std::string data = "0123456789abcdef\x01\xffZ";
  logger_Dump(l, data.data(), static_cast<uint32_t>(data.size()));
  // The offset column is decimal (000016), the short row is padded so that its text column lines
  // up, and dump rows carry no time stamp.
  EXPECT_EQ(Ring(l),
            "000000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66    01234567 89abcdef \r\n"
            "000016  01 ff 5a                                            ..Z\r\n");
  logger* quiet =
      Open(LOGGER_OUTPUT_RING, 0x7f & ~(1u << LOGGER_LEVEL_DBG), 0, 1 << 20, 1, "q.log");
  Ring(quiet);
  logger_Dump(quiet, data.data(), static_cast<uint32_t>(data.size()));
  logger_Dump(l, nullptr, 4);
  logger_Dump(l, data.data(), 0);
  EXPECT_EQ(Ring(quiet), "");
  EXPECT_EQ(Ring(l), "");
}

// A line handed over is written by whoever writes next (a print, a flush, a ring read, the
// close), before that writer's own line, and never by the thread that hands it over; at most 64
// wait.
TEST_F(LoggerTest, HandedLinesAreWrittenByTheNextWriter) {
  logger* l = Open(LOGGER_OUTPUT_FILE | LOGGER_OUTPUT_RING, 0xff, 0);
  const int m = logger_RegisterModule(l, "LENGINE");  // off: no filter names it
  Ring(l);
  const fs::path file = work_ / "t.log";
  logger_Hand(l, LOGGER_LEVEL_ERR, m | LOGGER_MODULE_ANY_FILTER, nullptr, 0, "given up %d", 1);
  logger_Hand(l, LOGGER_LEVEL_ERR, m, nullptr, 0, "filtered out");
  // Nothing has written since the two lines were handed over, so the file still holds the banner
  // alone.
  EXPECT_EQ(Slurp(file), kBanner);
  logger_Print(l, LOGGER_LEVEL_ERR, m | LOGGER_MODULE_ANY_FILTER, nullptr, 0, "next");
  const std::string both = std::string(kStamp) + " given up 1\r\n" + kStamp + " next\r\n";
  EXPECT_EQ(Slurp(file), kBanner + both);
  // The line handed over without the flag was dropped by the module filter and never shows up.
  EXPECT_EQ(Ring(l), both);

  logger_Hand(l, LOGGER_LEVEL_ERR, m | LOGGER_MODULE_ANY_FILTER, nullptr, 0, "at the flush");
  logger_Flush(l);
  EXPECT_EQ(Slurp(file), kBanner + both + kStamp + " at the flush\r\n");
  Ring(l);

  for (int i = 0; i < 70; ++i) {
    logger_Hand(l, LOGGER_LEVEL_ERR, m | LOGGER_MODULE_ANY_FILTER, nullptr, 0, "line %d", i);
  }
  const std::string ring = Ring(l);
  EXPECT_NE(ring.find(" line 63\r\n"), std::string::npos);
  EXPECT_EQ(ring.find(" line 64\r\n"), std::string::npos);
  EXPECT_EQ(ring.rfind(std::string(kStamp) + " line 0\r\n", 0), 0u);

  logger_Hand(l, LOGGER_LEVEL_ERR, m | LOGGER_MODULE_ANY_FILTER, nullptr, 0, "at the close");
  Close(l);
  // Read after the close, because the close is what writes the last line handed over.
  const std::string all = Slurp(file);
  EXPECT_TRUE(all.ends_with(std::string(kStamp) + " at the close\r\n")) << all;
}

}  // namespace
